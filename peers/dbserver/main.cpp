// ombrel-peer-dbserver: a loopback stand-in of the database server.
//
// Keeps the shared library database as numbered versions with the patches
// between them, checks the editor token, issues device certificates for
// addresses on its allow-list and keeps that list, all in --data-dir across
// restarts (dbserver_store.h). HTTPS with --tls-cert/--tls-key; client
// certificates are asked for and checked against --ca-cert, which with
// --ca-key also signs the certificates it issues (--cert-days, default 365).
//
// Rules:
// - Every route but /auth/editor-ping needs X-Token = --token (when given):
//   401 {"detail": "Invalid token"} otherwise.
// - /db/* needs a client certificate whose common name is on the allow-list:
//   403 {"detail": "Device certificate refused"} otherwise.
// - Writes (/db/apply-patch, PUT /db/latest) and /auth/admin/* need
//   X-Editor-Token = --editor-token (when given): 403 otherwise.
// - POST /db/apply-patch with an X-From-Version other than the current
//   version: 409 "Version conflict: server is at vN". The script runs on a
//   copy in the script sandbox; one that fails or is refused answers 400 and
//   changes nothing.
// - PUT /db/latest takes only a whole SQLite file (length, header,
//   quick_check), else 400; it starts a new chain of patches.
// - POST /auth/request-cert checks the request's signature, that its common
//   name equals `email`, and that the address (trimmed, case-blind) is on
//   the allow-list (403 "Email not approved"); it then signs and marks the
//   address used. A used address may register again.
//
// Request log (--request-log): one JSON line per request with method, path,
// status, the client certificate's subject and what the checks found; never
// a header's value.
//
// Test hooks: --fail PATH:STATUS[:FROM[:TO]], --stall PATH:MS[:COUNT] and
// --hold PATH:FILE[:FROM[:TO]] as for the worker peer
// (peers/common/peer_http.h); --cut PATH:BYTES announces the whole length of
// PATH's reply but closes the connection after BYTES bytes; --bad-cert KIND
// hands out a faulty certificate (other-key, other-name, not-pem). PATH is
// the request path as sent (/db/patch/3, not a template).

#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/common/peer_http.h"
#include "peers/dbserver/cert_authority.h"
#include "peers/dbserver/dbserver_store.h"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string port_file;
  std::string tls_cert, tls_key;
  std::string ca_cert, ca_key;
  std::string data_dir;
  std::string token;
  bool has_token = false;
  std::string editor_token;
  bool has_editor_token = false;
  std::vector<std::string> allow;
  int cert_days = 365;
  std::string request_log;
  peer::Hooks hooks;  // --fail, --stall and --hold
  std::map<std::string, long long> cut;
  peer::BadCert bad_cert = peer::BadCert::kNone;
};

struct Server {
  Options opt;
  peer::DbServerStore store;
  peer::CertAuthority ca;
  peer::RequestLog log;
};

Server* g = nullptr;

using peer::detail;
using peer::reply;

// The common name of the presented client certificate (TLS has checked its
// chain); empty without one.
std::string client_common_name(const httplib::Request& req) {
  X509* cert = req.ssl != nullptr ? SSL_get1_peer_certificate(req.ssl) : nullptr;
  if (cert == nullptr) return "";
  std::string name = peer::certificate_common_name(cert);
  X509_free(cert);
  return name;
}

// What one request's log line says besides method, path and status.
struct Note {
  Json extra = Json::object();
  long long cut = -1;  // bytes of the reply to send before closing; -1: all
};

// How a header's check went, for the log: "ok", "refused", "absent" or
// "unchecked" (no secret configured).
std::string check_secret(const httplib::Request& req, const char* header, bool configured,
                         const std::string& secret) {
  bool present = req.has_header(header);
  if (!configured) return present ? "unchecked" : "absent";
  if (!present) return "absent";
  return peer::same_secret(req.get_header_value(header), secret) ? "ok" : "refused";
}

// What a route demands before its handler runs.
enum class Gate {
  kNone,         // /auth/editor-ping: no X-Token
  kToken,        // X-Token
  kDevice,       // X-Token and an allowed client certificate
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&, Note&,
                                   const httplib::ContentReader*)>;

// Replaces a whole reply body by one that announces its full length but
// stops after `limit` bytes, which closes the connection.
void cut_body(httplib::Response& res, long long limit) {
  if (limit < 0 || res.body.empty() || static_cast<size_t>(limit) >= res.body.size()) return;
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  size_t cut = static_cast<size_t>(limit);
  res.set_content_provider(body->size(), type.c_str(),
                           [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset >= cut) return false;
                             sink.write(body->data() + offset, std::min(length, cut - offset));
                             return true;
                           });
}

// Runs the gates, the hooks and the handler of one request, then logs it.
void serve(const httplib::Request& req, httplib::Response& res, Gate gate, bool editor,
           const Handler& handler, const httplib::ContentReader* reader) {
  Note note;
  auto cut = g->opt.cut.find(req.path);
  if (cut != g->opt.cut.end()) note.cut = cut->second;
  bool answered = g->opt.hooks.apply(req.path, res);
  if (!answered) {
    std::string token = check_secret(req, "X-Token", g->opt.has_token, g->opt.token);
    note.extra["x_token"] = token;
    if (gate != Gate::kNone && (token == "refused" || (g->opt.has_token && token == "absent"))) {
      detail(res, 401, "Invalid token");
      answered = true;
    }
  }
  if (!answered && gate == Gate::kDevice) {
    const std::string email = client_common_name(req);
    note.extra["client_email"] = email.empty() ? Json(nullptr) : Json(email);
    if (email.empty() || !g->store.is_allowed(email)) {
      detail(res, 403, "Device certificate refused");
      answered = true;
    }
  }
  if (!answered && editor) {
    std::string check =
        check_secret(req, "X-Editor-Token", g->opt.has_editor_token, g->opt.editor_token);
    note.extra["editor_token"] = check;
    if (check == "refused" || (g->opt.has_editor_token && check == "absent")) {
      detail(res, 403, "Invalid editor token");
      answered = true;
    }
  }
  if (answered) {
    // An upload refused before its body was read: read and drop the body,
    // so the connection stays in step.
    if (reader != nullptr) (*reader)([](const char*, size_t) { return true; });
  } else {
    handler(req, res, note, reader);
  }
  if (res.status == 200) cut_body(res, note.cut);
  g->log.write(req, res, note.extra);
}

void route(httplib::Server& svr, const std::string& method, const std::string& pattern, Gate gate,
           bool editor, Handler handler) {
  if (method == "PUT") {
    svr.Put(pattern, [gate, editor, handler](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& reader) {
      serve(req, res, gate, editor, handler, &reader);
    });
    return;
  }
  auto wrapped = [gate, editor, handler](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, gate, editor, handler, nullptr);
  };
  if (method == "GET") svr.Get(pattern, wrapped);
  else if (method == "POST") svr.Post(pattern, wrapped);
  else svr.Delete(pattern, wrapped);
}

bool parse_version(const std::string& text, long long* out) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *out = std::stoll(text);
  return true;
}

Json status_json(const peer::DbStatus& s) {
  Json out = Json::object();
  out["exists"] = s.exists;
  out["version"] = s.version;
  out["size"] = s.size;
  out["uploadedAt"] = s.exists ? Json(s.uploaded_at) : Json(nullptr);
  return out;
}

Json change_reply(const peer::DbStatus& s) {
  return Json{{"version", s.version}, {"uploadedAt", s.uploaded_at}};
}

// Answers a failed change of the database.
void change_failed(httplib::Response& res, peer::ChangeResult result, const std::string& error) {
  switch (result) {
    case peer::ChangeResult::kConflict:
      return detail(res, 409, "Version conflict: server is at v" +
                                  std::to_string(g->store.status().version));
    case peer::ChangeResult::kNoDatabase:
      return detail(res, 409, "No database on server yet: upload one first");
    case peer::ChangeResult::kRefused:
      return detail(res, 400, error);
    default:
      return detail(res, 500, error);
  }
}

void db_status(const httplib::Request&, httplib::Response& res, Note&, const httplib::ContentReader*) {
  reply(res, 200, status_json(g->store.status()));
}

void patch_info(const httplib::Request& req, httplib::Response& res, Note& note,
                const httplib::ContentReader*) {
  long long from = 0;
  if (!parse_version(req.matches[1], &from)) return detail(res, 400, "Version must be a whole number");
  note.extra["from"] = from;
  reply(res, 200, g->store.patch_info(from));
}

void patch(const httplib::Request& req, httplib::Response& res, Note& note,
           const httplib::ContentReader*) {
  long long from = 0;
  if (!parse_version(req.matches[1], &from)) return detail(res, 400, "Version must be a whole number");
  note.extra["from"] = from;
  std::string text;
  if (!g->store.patch_text(from, &text)) {
    return detail(res, 404, "No patch from v" + std::to_string(from));
  }
  res.status = 200;
  res.set_content(text, "text/plain; charset=utf-8");
}

bool from_version(const httplib::Request& req, httplib::Response& res, Note& note, long long* out) {
  std::string text = req.get_header_value("X-From-Version");
  note.extra["from_version"] = req.has_header("X-From-Version") ? Json(text) : Json(nullptr);
  if (!parse_version(text, out)) {
    detail(res, 400, "X-From-Version must be a whole number");
    return false;
  }
  return true;
}

void apply_patch(const httplib::Request& req, httplib::Response& res, Note& note,
                 const httplib::ContentReader*) {
  note.extra["bytes"] = req.body.size();
  long long from = 0;
  if (!from_version(req, res, note, &from)) return;
  peer::DbStatus after;
  std::string error;
  peer::ChangeResult result = g->store.apply_patch(from, req.body, &after, &error);
  if (result != peer::ChangeResult::kOk) {
    if (result == peer::ChangeResult::kRefused) error = "Patch failed: " + error;
    return change_failed(res, result, error);
  }
  reply(res, 200, change_reply(after));
}

void upload_latest(const httplib::Request& req, httplib::Response& res, Note& note,
                   const httplib::ContentReader* reader) {
  long long from = 0;
  bool version_ok = from_version(req, res, note, &from);
  const std::string path = g->store.upload_path();
  size_t received = 0;
  bool write_ok = true;
  bool whole;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    whole = (*reader)([&](const char* data, size_t n) {
      received += n;
      if (write_ok && !out.write(data, static_cast<std::streamsize>(n))) write_ok = false;
      return true;
    });
    out.close();
    write_ok = write_ok && !out.fail();
  }
  note.extra["bytes"] = received;
  if (!version_ok) {
    fs::remove(path);
    return;
  }
  if (!whole || (req.has_header("Content-Length") &&
                 std::to_string(received) != req.get_header_value("Content-Length"))) {
    fs::remove(path);
    return detail(res, 400, "Upload incomplete");
  }
  if (!write_ok) {
    fs::remove(path);
    return detail(res, 500, "cannot store the upload");
  }
  peer::DbStatus after;
  std::string error;
  peer::ChangeResult result = g->store.install_upload(path, &after, &error);
  if (result != peer::ChangeResult::kOk) return change_failed(res, result, error);
  reply(res, 200, change_reply(after));
}

void download_latest(const httplib::Request&, httplib::Response& res, Note& note,
                     const httplib::ContentReader*) {
  std::string path = g->store.latest_path();
  auto in = std::make_shared<std::ifstream>();
  if (!path.empty()) in->open(path, std::ios::binary);
  if (path.empty() || !*in) return detail(res, 404, "No database on server yet");
  in->seekg(0, std::ios::end);
  size_t size = static_cast<size_t>(in->tellg());
  size_t limit = note.cut >= 0 ? static_cast<size_t>(note.cut) : size;
  note.cut = -1;  // applied here, on the stream
  res.status = 200;
  res.set_content_provider(size, "application/octet-stream",
                           [in, limit](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset >= limit) return false;
                             std::string buf(std::min({length, limit - offset, size_t{1} << 16}), '\0');
                             in->seekg(static_cast<std::streamoff>(offset));
                             in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                             std::streamsize n = in->gcount();
                             return n > 0 && sink.write(buf.data(), static_cast<size_t>(n));
                           });
}

bool parse_body(const httplib::Request& req, httplib::Response& res, Json* body) {
  *body = Json::parse(req.body, nullptr, false);
  if (body->is_discarded() || !body->is_object()) {
    detail(res, 400, "Body must be a JSON object");
    return false;
  }
  return true;
}

bool text_member(const Json& body, const char* name, std::string* out) {
  if (!body.contains(name) || !body[name].is_string()) return false;
  *out = body[name].get<std::string>();
  return true;
}

void request_cert(const httplib::Request& req, httplib::Response& res, Note& note,
                  const httplib::ContentReader*) {
  Json body;
  if (!parse_body(req, res, &body)) return;
  std::string csr_pem, email;
  if (!text_member(body, "csr_pem", &csr_pem) || !text_member(body, "email", &email)) {
    return detail(res, 400, "csr_pem and email are required");
  }
  note.extra["email"] = email;
  peer::CsrInfo csr;
  std::string error;
  if (!peer::read_csr(csr_pem, &csr, &error)) return detail(res, 400, error);
  note.extra["csr_subject"] = csr.subject;
  if (csr.common_name != email) return detail(res, 400, "Common name must equal email");
  if (!g->store.is_allowed(email)) return detail(res, 403, "Email not approved");
  long long serial = g->store.issue_serial(email);
  if (serial < 0) return detail(res, 500, "cannot record the certificate");
  note.extra["serial"] = serial;
  reply(res, 200, Json{{"cert_pem", g->ca.issue(csr_pem, serial, g->opt.cert_days, g->opt.bad_cert)}});
}

void editor_ping(const httplib::Request& req, httplib::Response& res, Note& note,
                 const httplib::ContentReader*) {
  std::string check = check_secret(req, "X-Editor-Token", g->opt.has_editor_token, g->opt.editor_token);
  note.extra["editor_token"] = check;
  if (check == "refused" || (g->opt.has_editor_token && check == "absent")) {
    return detail(res, 403, "Invalid editor token");
  }
  reply(res, 200, Json{{"status", "ok"}});
}

void list_emails(const httplib::Request&, httplib::Response& res, Note&, const httplib::ContentReader*) {
  Json emails = Json::array();
  for (const peer::AllowEntry& e : g->store.allow_list()) {
    emails.push_back(Json{{"email", e.email},
                          {"label", e.label},
                          {"used", e.used},
                          {"used_at", e.used ? Json(e.used_at) : Json(nullptr)}});
  }
  reply(res, 200, Json{{"emails", emails}});
}

void add_email(const httplib::Request& req, httplib::Response& res, Note& note,
               const httplib::ContentReader*) {
  Json body;
  if (!parse_body(req, res, &body)) return;
  note.extra["body"] = body;
  std::string email, label;
  if (!text_member(body, "email", &email) || peer::normalise_email(email).empty()) {
    return detail(res, 400, "email is required");
  }
  if (body.contains("label") && !text_member(body, "label", &label)) {
    return detail(res, 400, "label must be a string");
  }
  std::string error;
  if (!g->store.add_email(email, label, &error)) return detail(res, 500, error);
  reply(res, 200, Json{{"ok", true}, {"email", peer::normalise_email(email)}});
}

void remove_email(const httplib::Request& req, httplib::Response& res, Note& note,
                  const httplib::ContentReader*) {
  Json body;
  if (!parse_body(req, res, &body)) return;
  note.extra["body"] = body;
  std::string email;
  if (!text_member(body, "email", &email)) return detail(res, 400, "email is required");
  std::string error;
  if (!g->store.remove_email(email, &error)) {
    if (!error.empty()) return detail(res, 500, error);
    return detail(res, 404, "Email not found");
  }
  reply(res, 200, Json{{"ok", true}, {"email", peer::normalise_email(email)}});
}

void add_routes(httplib::Server& svr) {
  route(svr, "GET", "/db/status", Gate::kDevice, false, db_status);
  route(svr, "GET", R"(/db/patch-info/([^/]+))", Gate::kDevice, false, patch_info);
  route(svr, "GET", R"(/db/patch/([^/]+))", Gate::kDevice, false, patch);
  route(svr, "POST", "/db/apply-patch", Gate::kDevice, true, apply_patch);
  route(svr, "PUT", "/db/latest", Gate::kDevice, true, upload_latest);
  route(svr, "GET", "/db/latest", Gate::kDevice, false, download_latest);
  route(svr, "POST", "/auth/request-cert", Gate::kToken, false, request_cert);
  route(svr, "GET", "/auth/editor-ping", Gate::kNone, false, editor_ping);
  route(svr, "GET", "/auth/admin/emails", Gate::kToken, true, list_emails);
  route(svr, "POST", "/auth/admin/add-email", Gate::kToken, true, add_email);
  route(svr, "DELETE", "/auth/admin/remove-email", Gate::kToken, true, remove_email);
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal error\n", "text/plain");
  });
  svr.set_payload_max_length(512u << 20);
}

bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string v;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", a.c_str());
      return false;
    }
    v = argv[++i];
    try {
      if (a == "--host") o->host = v;
      else if (a == "--port") o->port = std::stoi(v);
      else if (a == "--port-file") o->port_file = v;
      else if (a == "--tls-cert") o->tls_cert = v;
      else if (a == "--tls-key") o->tls_key = v;
      else if (a == "--ca-cert") o->ca_cert = v;
      else if (a == "--ca-key") o->ca_key = v;
      else if (a == "--data-dir") o->data_dir = v;
      else if (a == "--token") { o->token = v; o->has_token = true; }
      else if (a == "--editor-token") { o->editor_token = v; o->has_editor_token = true; }
      else if (a == "--allow") o->allow.push_back(v);
      else if (a == "--cert-days") o->cert_days = std::stoi(v);
      else if (a == "--request-log") o->request_log = v;
      else if (a == "--bad-cert") {
        if (v == "other-key") o->bad_cert = peer::BadCert::kOtherKey;
        else if (v == "other-name") o->bad_cert = peer::BadCert::kOtherName;
        else if (v == "not-pem") o->bad_cert = peer::BadCert::kNotPem;
        else return false;
      } else if (a == "--fail" || a == "--stall" || a == "--hold") {
        if (!o->hooks.add(a, v)) return false;
      } else if (a == "--cut") {
        size_t c = v.rfind(':');
        if (c == std::string::npos || c == 0) return false;
        o->cut[v.substr(0, c)] = std::stoll(v.substr(c + 1));
      } else {
        std::fprintf(stderr, "unknown option %s\n", a.c_str());
        return false;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "bad value for %s\n", a.c_str());
      return false;
    }
  }
  if (o->data_dir.empty() || o->ca_cert.empty() || o->ca_key.empty()) {
    std::fprintf(stderr, "--data-dir, --ca-cert and --ca-key are required\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  static Server state;
  g = &state;
  if (!parse_options(argc, argv, &state.opt)) return 2;
  const Options& o = state.opt;
  std::string error;
  if (!state.store.open(o.data_dir, &error) || !state.ca.load(o.ca_cert, o.ca_key, &error)) {
    std::fprintf(stderr, "ombrel-peer-dbserver: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& email : o.allow) {
    if (!state.store.is_allowed(email) && !state.store.add_email(email, "", &error)) {
      std::fprintf(stderr, "ombrel-peer-dbserver: %s\n", error.c_str());
      return 1;
    }
  }
  state.log.open(o.request_log);

  // Devices are asked for a certificate, and one that is presented must
  // chain to the CA; devices without one still get in (registration needs
  // none).
  std::unique_ptr<httplib::Server> svr = peer::make_server(o.tls_cert, o.tls_key, o.ca_cert, false);
  if (!svr->is_valid()) {
    std::fprintf(stderr, "ombrel-peer-dbserver: TLS set-up failed\n");
    return 1;
  }
  add_routes(*svr);
  return peer::listen_announced(*svr, "ombrel-peer-dbserver", o.host, o.port, o.port_file,
                                !o.tls_cert.empty());
}
