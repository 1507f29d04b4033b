// ombrel-peer-worker: a loopback stand-in of the remote worker service.
//
// Serves the worker's whole HTTP contract on 127.0.0.1: embeddings from
// hashed character trigrams, reranking by the same vectors, an in-memory
// vector index, an object store in a folder, signed fetch links checked with
// the app token, editor-token checks on writes, the latest and seed database
// copies from given files, and a request log of one JSON line per request
// (never a token's value). HTTPS with --tls-cert/--tls-key; with --client-ca
// it asks for a client certificate, checks it against that CA and records
// its subject (--require-client-cert refuses connections without one).
//
// Test hooks: --fail PATH:STATUS[:FROM[:TO]] answers STATUS from the FROM-th
// call of PATH on (default 1) up to the TO-th (default: every later one);
// --stall PATH:MS[:COUNT] waits MS milliseconds before answering PATH (only
// its first COUNT calls when COUNT is given) and says "stalling PATH" on
// standard error as each stalled call begins; --hold PATH:FILE[:FROM[:TO]]
// holds those calls of PATH until the file FILE exists (see
// peers/common/peer_http.h); --list-stuck-cursor TEXT
// answers every /r2/list with its first page, truncated, and the cursor TEXT
// ("-" leaves the member out); --cut PATH:BYTES announces a database copy's
// whole length and closes the connection after BYTES of it.

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/common/peer_http.h"
#include "peers/worker/worker_state.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Settings from the command line. has_app_token and has_editor_token record that a token option
// was given, separately from its text. hooks collects the --fail, --stall and --hold rules.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string port_file;
  std::string tls_cert, tls_key, client_ca;
  bool require_client_cert = false;
  std::string data_dir;
  std::string app_token;
  bool has_app_token = false;
  std::string editor_token;
  bool has_editor_token = false;
  std::string latest_db, seed_db;
  std::string request_log;
  // Most keys one /r2/list page returns; --list-page-size changes it.
  std::size_t list_page_size = 1000;
  std::optional<std::string> list_stuck_cursor;
  peer::Hooks hooks;
  std::map<std::string, std::size_t> cut;   // path -> bytes sent before the connection drops
};

// Everything the handlers share. Handlers are plain functions, so they reach it through g_peer,
// which main points at a static instance before any route is added.
struct Peer {
  Options opt;
  peer::VectorIndex index;
  std::unique_ptr<peer::ObjectStore> objects;
  peer::RequestLog log;
};

Peer* g_peer = nullptr;

using peer::detail;
using peer::reply;

// What a request's log line says besides method, path and status.
struct Note {
  // ordered_json keeps the members in the order the handler sets them when the log line is
  // written.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

// Writes the request's line to the request log. When a client certificate subject was recorded, it
// is also printed to standard error with the method and path.
void write_log(const httplib::Request& req, const httplib::Response& res, const Note& note) {
  g_peer->log.write(req, res, note.extra);
  std::string subject = peer::client_subject(req);
  if (!subject.empty()) std::fprintf(stderr, "%s %s client certificate: %s\n", req.method.c_str(),
                                     req.path.c_str(), subject.c_str());
}

// Records and checks X-Editor-Token of a write; false when refused. The
// HTTP library drops a header with an empty value, so "absent" in the log
// also stands for an empty token, which is checked as the empty text.
bool editor_ok(const httplib::Request& req, httplib::Response& res, Note& note) {
  bool present = req.has_header("X-Editor-Token");
  // Without a configured token, writes always pass; the log only notes whether the header came.
  if (!g_peer->opt.has_editor_token) {
    note.extra["editor_token"] = present ? "unchecked" : "absent";
    return true;
  }
  if (!peer::same_secret(req.get_header_value("X-Editor-Token"), g_peer->opt.editor_token)) {
    note.extra["editor_token"] = present ? "refused" : "absent";
    detail(res, 403, "Invalid editor token");
    return false;
  }
  note.extra["editor_token"] = "ok";
  return true;
}

// JSON that parses but is not an object, such as an array, is refused with 400 just like text that
// is not JSON.
bool parse_body(const httplib::Request& req, httplib::Response& res, json* body) {
  *body = json::parse(req.body, nullptr, false);
  if (body->is_discarded() || !body->is_object()) {
    detail(res, 400, "Body must be a JSON object");
    return false;
  }
  return true;
}

// Clears out first. On failure out may hold a partial vector, which no caller uses. An empty array
// is accepted as an empty vector.
bool read_vector(const json& v, peer::Vector* out) {
  if (!v.is_array()) return false;
  out->clear();
  for (const json& x : v) {
    if (!x.is_number()) return false;
    out->push_back(x.get<double>());
  }
  return true;
}

// Appends without clearing, so callers pass a fresh vector.
bool string_list(const json& v, std::vector<std::string>* out) {
  if (!v.is_array()) return false;
  for (const json& x : v) {
    if (!x.is_string()) return false;
    out->push_back(x.get<std::string>());
  }
  return true;
}

// One route: hooks, editor check, handler, log line.
using Handler = std::function<void(const httplib::Request&, httplib::Response&, Note&)>;

// Every route runs the hooks first. When hooks.apply reports it has answered, neither the editor
// check nor the handler runs. A log line is written in every case, including refusals. Any method
// other than "GET" registers as POST.
void route(httplib::Server& svr, const std::string& method, const std::string& path, bool editor,
           Handler handler) {
  auto wrapped = [path, editor, handler](const httplib::Request& req, httplib::Response& res) {
    Note note;
    if (!g_peer->opt.hooks.apply(path, res) && (!editor || editor_ok(req, res, note))) {
      handler(req, res, note);
    }
    write_log(req, res, note);
  };
  if (method == "GET") svr.Get(path, wrapped);
  else svr.Post(path, wrapped);
}

// Counts and input_type go into the note before the checks, so even a refused call's log line
// shows them. Validation runs in a fixed order: the texts list, then input_type, then the 96-text
// limit.
void embed(const httplib::Request& req, httplib::Response& res, Note& note) {
  json body;
  if (!parse_body(req, res, &body)) return;
  std::vector<std::string> texts;
  if (!body.contains("texts") || !string_list(body["texts"], &texts)) {
    return detail(res, 422, "texts must be a list of strings");
  }
  note.extra["texts"] = texts.size();
  std::string type = body.value("input_type", "");
  note.extra["input_type"] = type;
  if (type != "search_document" && type != "search_query") {
    return detail(res, 422, "input_type must be search_document or search_query");
  }
  if (texts.size() > 96) return detail(res, 422, "at most 96 texts");
  json out = json::array();
  for (const auto& t : texts) out.push_back(peer::embed(t));
  reply(res, 200, json{{"embeddings", out}});
}

// Each document is scored by cosine similarity to the query's embedding. stable_sort keeps input
// order among equal scores, so documents 0 and 2 with the same score list as 0 before 2.
void rerank(const httplib::Request& req, httplib::Response& res, Note& note) {
  json body;
  if (!parse_body(req, res, &body)) return;
  std::vector<std::string> docs;
  if (!body.contains("query") || !body["query"].is_string() || !body.contains("documents") ||
      !string_list(body["documents"], &docs)) {
    return detail(res, 422, "query and documents are required");
  }
  note.extra["documents"] = docs.size();
  peer::Vector q = peer::embed(body["query"].get<std::string>());
  std::vector<std::pair<size_t, double>> scored;
  for (size_t i = 0; i < docs.size(); ++i) scored.emplace_back(i, peer::cosine(q, peer::embed(docs[i])));
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  json results = json::array();
  for (const auto& [i, s] : scored) results.push_back({{"index", i}, {"relevance_score", s}});
  reply(res, 200, json{{"results", results}});
}

// All points are checked before any is stored, so one bad point in a batch of ten leaves the index
// unchanged.
void upsert(const httplib::Request& req, httplib::Response& res, Note& note) {
  json body;
  if (!parse_body(req, res, &body)) return;
  if (!body.contains("points") || !body["points"].is_array()) {
    return detail(res, 422, "points must be a list");
  }
  std::vector<std::pair<std::int64_t, peer::Point>> points;
  for (const json& p : body["points"]) {
    peer::Point point;
    if (!p.is_object() || !p.contains("id") || !p["id"].is_number_integer() ||
        !p.contains("vector") || !read_vector(p["vector"], &point.vector) ||
        !p.contains("payload") || !p["payload"].is_object()) {
      return detail(res, 422, "each point needs an integer id, a vector and a payload");
    }
    point.payload = p["payload"];
    points.emplace_back(p["id"].get<std::int64_t>(), std::move(point));
  }
  note.extra["points"] = points.size();
  for (auto& [id, point] : points) g_peer->index.upsert(id, std::move(point));
  reply(res, 200, json{{"status", "ok"}, {"upserted", points.size()}});
}

// Every id must be an integer before any is removed. The reply's count comes from the index
// itself, and the log keeps both the count and the full id list.
void remove_points(const httplib::Request& req, httplib::Response& res, Note& note) {
  json body;
  if (!parse_body(req, res, &body)) return;
  std::vector<std::int64_t> ids;
  if (!body.contains("ids") || !body["ids"].is_array()) return detail(res, 422, "ids must be a list");
  for (const json& id : body["ids"]) {
    if (!id.is_number_integer()) return detail(res, 422, "ids must be integers");
    ids.push_back(id.get<std::int64_t>());
  }
  note.extra["ids"] = ids.size();
  note.extra["id_list"] = ids;
  reply(res, 200, json{{"status", "ok"}, {"deleted", g_peer->index.remove(ids)}});
}

// limit defaults to 20 when missing or not an integer. Each hit's payload is looked up again by
// id.
void search(const httplib::Request& req, httplib::Response& res, Note& note) {
  json body;
  if (!parse_body(req, res, &body)) return;
  peer::Vector q;
  if (!body.contains("vector") || !read_vector(body["vector"], &q)) {
    return detail(res, 422, "vector must be a list of numbers");
  }
  int limit = body.contains("limit") && body["limit"].is_number_integer() ? body["limit"].get<int>() : 20;
  note.extra["limit"] = limit;
  json results = json::array();
  for (const auto& [id, score] : g_peer->index.search(q, limit)) {
    results.push_back({{"id", id}, {"score", score}, {"payload", g_peer->index.payload_of(id)}});
  }
  reply(res, 200, json{{"results", results}});
}

// The "key" member of a JSON body, checked; empty after a refusal.
std::string body_key(const json& body, const char* name, httplib::Response& res) {
  if (!body.contains(name) || !body[name].is_string() || !peer::valid_key(body[name])) {
    detail(res, 422, std::string(name) + " must be a valid object key");
    return "";
  }
  return body[name].get<std::string>();
}

// The object is the raw request body, keyed by the X-Object-Key header. A missing X-Content-Type
// is stored as application/octet-stream, and a failed write to the folder answers 500.
void upload(const httplib::Request& req, httplib::Response& res, Note& note) {
  std::string key = req.get_header_value("X-Object-Key");
  note.extra["key"] = key;
  note.extra["bytes"] = req.body.size();
  if (!peer::valid_key(key)) return detail(res, 422, "X-Object-Key must be a valid object key");
  std::string type = req.get_header_value("X-Content-Type");
  note.extra["content_type"] = type;
  if (!g_peer->objects->put(key, req.body, type.empty() ? "application/octet-stream" : type)) {
    return detail(res, 500, "could not store the object");
  }
  reply(res, 200, json{{"status", "ok"}, {"key", key}, {"size", req.body.size()}});
}

// Both keys are checked before copying. A failed copy is reported as a missing source with 404.
void copy(const httplib::Request& req, httplib::Response& res, Note& note) {
  json body;
  if (!parse_body(req, res, &body)) return;
  std::string src = body_key(body, "src_key", res);
  if (src.empty()) return;
  std::string dst = body_key(body, "dst_key", res);
  if (dst.empty()) return;
  note.extra["src_key"] = src;
  note.extra["dst_key"] = dst;
  if (!g_peer->objects->copy(src, dst)) return detail(res, 404, "Object not found");
  reply(res, 200, json{{"status", "ok"}});
}

// Answers ok whatever the store did, so deleting a key that is not there still succeeds.
void remove_object(const httplib::Request& req, httplib::Response& res, Note& note) {
  json body;
  if (!parse_body(req, res, &body)) return;
  std::string key = body_key(body, "key", res);
  if (key.empty()) return;
  note.extra["key"] = key;
  g_peer->objects->remove(key);
  reply(res, 200, json{{"status", "ok"}});
}

// Checks the 1000-key limit, then every key, and only then deletes, so one bad key deletes
// nothing.
void remove_batch(const httplib::Request& req, httplib::Response& res, Note& note) {
  json body;
  if (!parse_body(req, res, &body)) return;
  std::vector<std::string> keys;
  if (!body.contains("keys") || !string_list(body["keys"], &keys)) {
    return detail(res, 422, "keys must be a list of strings");
  }
  note.extra["keys"] = keys.size();
  if (keys.size() > 1000) return detail(res, 422, "at most 1000 keys");
  for (const auto& k : keys) {
    if (!peer::valid_key(k)) return detail(res, 422, "keys must be valid object keys");
  }
  for (const auto& k : keys) g_peer->objects->remove(k);
  reply(res, 200, json{{"status", "ok"}, {"deleted", keys.size()}});
}

void exists(const httplib::Request& req, httplib::Response& res, Note& note) {
  json body;
  if (!parse_body(req, res, &body)) return;
  std::string key = body_key(body, "key", res);
  if (key.empty()) return;
  note.extra["key"] = key;
  reply(res, 200, json{{"exists", g_peer->objects->exists(key)}});
}

// With --list-stuck-cursor, every call gets the first page marked truncated and the fixed cursor,
// whatever cursor it sent. Otherwise the next cursor is the last key of a truncated page, to be
// sent back on the next call, and null on the final page.
void list(const httplib::Request& req, httplib::Response& res, Note& note) {
  json body;
  if (!parse_body(req, res, &body)) return;
  std::string prefix = body.contains("prefix") && body["prefix"].is_string() ? body["prefix"].get<std::string>() : "";
  std::string cursor = body.contains("cursor") && body["cursor"].is_string() ? body["cursor"].get<std::string>() : "";
  // The raw members, or null when absent, are logged so a test can see exactly what the client
  // sent.
  note.extra["prefix"] = body.contains("prefix") ? body["prefix"] : json(nullptr);
  note.extra["cursor"] = body.contains("cursor") ? body["cursor"] : json(nullptr);
  bool truncated = false;
  if (const auto& stuck = g_peer->opt.list_stuck_cursor) {
    json page = {{"objects", g_peer->objects->list(prefix, "", g_peer->opt.list_page_size, &truncated)},
                 {"truncated", true}};
    if (*stuck != "-") page["cursor"] = *stuck;
    return reply(res, 200, page);
  }
  std::vector<std::string> keys = g_peer->objects->list(prefix, cursor, g_peer->opt.list_page_size, &truncated);
  json next = truncated && !keys.empty() ? json(keys.back()) : json(nullptr);
  reply(res, 200, json{{"objects", keys}, {"truncated", truncated}, {"cursor", next}});
}

// Checks run in order: link shape, signature, expiry. Limiting expires to 18 decimal digits keeps
// stoll within a 64-bit range.
void fetch(const httplib::Request& req, httplib::Response& res, Note& note) {
  std::string key = req.get_param_value("key");
  std::string expires = req.get_param_value("expires");
  std::string sig = req.get_param_value("sig");
  note.extra["key"] = key;
  if (!peer::valid_key(key) || expires.empty() ||
      expires.find_first_not_of("0123456789") != std::string::npos || expires.size() > 18) {
    note.extra["link"] = "malformed";
    return detail(res, 403, "Invalid link");
  }
  if (!peer::same_secret(sig, peer::link_signature(g_peer->opt.app_token, key, expires))) {
    note.extra["link"] = "bad signature";
    return detail(res, 403, "Invalid signature");
  }
  // The comparison is strict, so a link whose expires equals the current second is still accepted.
  if (std::stoll(expires) < static_cast<long long>(std::time(nullptr))) {
    note.extra["link"] = "expired";
    return detail(res, 403, "Link expired");
  }
  note.extra["link"] = "ok";
  std::string bytes, type;
  if (!g_peer->objects->get(key, &bytes, &type)) return detail(res, 404, "Object not found");
  res.status = 200;
  res.set_content(bytes, type.c_str());
}

// The app token is checked only when one was configured. A missing or non-regular file answers
// 404.
void database(const std::string& file, const httplib::Request& req, httplib::Response& res,
              Note& note) {
  if (g_peer->opt.has_app_token &&
      !peer::same_secret(req.get_header_value("X-App-Token"), g_peer->opt.app_token)) {
    note.extra["app_token"] = "refused";
    return detail(res, 403, "Invalid app token");
  }
  std::error_code ec;
  if (file.empty() || !fs::is_regular_file(file, ec)) return detail(res, 404, "No database copy");
  size_t size = fs::file_size(file, ec);
  // The stream lives in a shared_ptr so it stays open across the provider's later calls.
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  // --cut: the whole length is announced, the connection dropped after
  // `limit` bytes.
  size_t limit = size;
  auto cut = g_peer->opt.cut.find(req.path);
  if (cut != g_peer->opt.cut.end()) limit = std::min(size, cut->second);
  res.status = 200;
  // Each call sends at most 64 KiB from the requested offset. Returning false drops the
  // connection. With size 1000 and a cut of 300, 300 bytes go out, then the next call at offset
  // 300 fails and the client is left 700 bytes short.
  res.set_content_provider(size, "application/octet-stream",
                           [in, limit](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset >= limit) return false;
                             length = std::min(length, limit - offset);
                             std::string buf(std::min<size_t>(length, 1 << 16), '\0');
                             in->seekg(static_cast<std::streamoff>(offset));
                             in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                             std::streamsize n = in->gcount();
                             return n > 0 && sink.write(buf.data(), static_cast<size_t>(n));
                           });
}

// Checks the token itself instead of through editor_ok, so the log says "ok" even when no token is
// configured.
void editor_ping(const httplib::Request& req, httplib::Response& res, Note& note) {
  std::string token = req.get_header_value("X-Editor-Token");
  bool ok = !g_peer->opt.has_editor_token || peer::same_secret(token, g_peer->opt.editor_token);
  note.extra["editor_token"] = ok ? "ok" : "refused";
  if (!ok) return detail(res, 403, "Invalid editor token");
  reply(res, 200, json{{"status", "ok"}});
}

// The editor flag is true only for the routes that change the index or the store.
void add_routes(httplib::Server& svr) {
  route(svr, "POST", "/embed", false, embed);
  route(svr, "POST", "/rerank", false, rerank);
  route(svr, "POST", "/qdrant/upsert", true, upsert);
  route(svr, "POST", "/qdrant/delete", true, remove_points);
  route(svr, "POST", "/qdrant/search", false, search);
  route(svr, "POST", "/r2/upload", true, upload);
  route(svr, "POST", "/r2/copy", true, copy);
  route(svr, "POST", "/r2/delete", true, remove_object);
  route(svr, "POST", "/r2/delete-batch", true, remove_batch);
  route(svr, "POST", "/r2/exists", false, exists);
  route(svr, "POST", "/r2/list", false, list);
  route(svr, "GET", "/r2/fetch", false, fetch);
  route(svr, "GET", "/db/latest", false, [](auto& req, auto& res, Note& note) {
    database(g_peer->opt.latest_db, req, res, note);
  });
  route(svr, "GET", "/db/seed", false, [](auto& req, auto& res, Note& note) {
    database(g_peer->opt.seed_db, req, res, note);
  });
  route(svr, "GET", "/editor/ping", false, editor_ping);
  // An exception thrown by a handler becomes a plain-text 500 instead of ending the connection
  // without an answer.
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal error\n", "text/plain");
  });
  // Bodies up to 512 MiB are accepted, enough for large uploads.
  svr.set_payload_max_length(512u << 20);
}

// Every option except --require-client-cert takes the next argument as its value. Numbers go
// through stoi or stoul.
bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--require-client-cert") { o->require_client_cert = true; continue; }
    if (!value(&v)) { std::fprintf(stderr, "missing value for %s\n", a.c_str()); return false; }
    if (a == "--host") o->host = v;
    else if (a == "--port") o->port = std::stoi(v);
    else if (a == "--port-file") o->port_file = v;
    else if (a == "--tls-cert") o->tls_cert = v;
    else if (a == "--tls-key") o->tls_key = v;
    else if (a == "--client-ca") o->client_ca = v;
    else if (a == "--data-dir") o->data_dir = v;
    else if (a == "--app-token") { o->app_token = v; o->has_app_token = true; }
    else if (a == "--editor-token") { o->editor_token = v; o->has_editor_token = true; }
    else if (a == "--latest-db") o->latest_db = v;
    else if (a == "--seed-db") o->seed_db = v;
    else if (a == "--request-log") o->request_log = v;
    else if (a == "--list-page-size") o->list_page_size = std::stoul(v);
    else if (a == "--list-stuck-cursor") o->list_stuck_cursor = v;
    else if (a == "--cut") {
      // rfind splits at the last colon, so "/db/latest:300" cuts that path after 300 bytes. A
      // leading colon, meaning an empty path, is refused.
      size_t colon = v.rfind(':');
      if (colon == std::string::npos || colon == 0) return false;
      o->cut[v.substr(0, colon)] = std::stoul(v.substr(colon + 1));
    }
    else if (a == "--fail" || a == "--stall" || a == "--hold") {
      if (!o->hooks.add(a, v)) return false;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return false;
    }
  }
  // The object store needs a folder, so running without --data-dir exits with status 2.
  if (o->data_dir.empty()) {
    std::fprintf(stderr, "--data-dir is required\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Static storage keeps the state alive for the server's whole run, and g_peer is set before any
  // route can use it.
  static Peer state;
  g_peer = &state;
  if (!parse_options(argc, argv, &state.opt)) return 2;
  const Options& o = state.opt;
  state.objects = std::make_unique<peer::ObjectStore>(o.data_dir);
  state.log.open(o.request_log);

  // A device without a certificate still gets in unless
  // --require-client-cert, but a presented one must chain to the CA.
  std::unique_ptr<httplib::Server> svr =
      peer::make_server(o.tls_cert, o.tls_key, o.client_ca, o.require_client_cert);
  // make_server reports a failed TLS set-up, such as an unreadable certificate or key, through
  // is_valid; the program exits with status 1.
  if (!svr->is_valid()) {
    std::fprintf(stderr, "ombrel-peer-worker: TLS set-up failed\n");
    return 1;
  }
  add_routes(*svr);
  // The last argument tells listen_announced whether the server speaks HTTPS.
  return peer::listen_announced(*svr, "ombrel-peer-worker", o.host, o.port, o.port_file,
                                !o.tls_cert.empty());
}
