// The loopback database server's own contract over TLS, which the settings,
// registration and sync tests and a local full run rely on: the token and
// certificate gates (401 against 403), certificates for allowed addresses,
// the allow-list, the chain of versions and patches, hostile scripts and
// broken uploads refused with nothing changed, a restart, and the hooks.

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ombrel/core/device.h"
#include "ombrel/core/json_text.h"
#include "ombrel/core/outside_call.h"
#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "tests/support/dbserver_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace ombrel {
namespace {

using test::DbServerPeer;
using test::DbServerPeerOptions;

// kToken carries the token the peer accepts at its first gate; kEditor adds the editor token,
// which the editor routes and the write routes also demand. The rows in
// TokenIs401AndCertificateIs403 show which routes need which.
const HeaderList kToken = {{"X-Token", "db-secret"}};
const HeaderList kEditor = {{"X-Token", "db-secret"}, {"X-Editor-Token", "editor-secret"}};

// Ask describes one request to the peer. Its defaults cover the common case: a GET with only the
// token, no body, no client certificate and a 60-second limit, so each test sets only the fields
// that differ.
struct Ask {
  std::string method = "GET";
  std::string path;
  HeaderList secrets = kToken;
  std::string body;
  std::string content_type;
  HeaderList headers;
  TlsSetting tls;
  double timeout = 60;
};

// Turns an Ask into an OutsideRequest aimed at the peer's base URL and sends it through
// outside_call. The tokens travel as secret headers, kept apart from plain headers such as
// X-From-Version.
OutsideResponse ask(const DbServerPeer& peer, const Ask& a) {
  OutsideRequest req;
  req.method = a.method;
  req.url = peer.base_url() + a.path;
  req.secret_headers = a.secrets;
  req.headers = a.headers;
  // Content-Type is added only when one is given, so a GET goes out without it.
  if (!a.content_type.empty()) req.headers.push_back({"Content-Type", a.content_type});
  req.body = a.body;
  req.tls = a.tls;
  req.timeout_seconds = a.timeout;
  return outside_call(req);
}

// The third argument false makes parsing non-throwing, so a body that is not JSON, such as raw
// database bytes or patch text, gives a discarded value instead of an exception.
Json body_of(const OutsideResponse& res) { return Json::parse(res.body, nullptr, false); }

// Yields an empty string unless the body is a JSON object with a string "detail". A mismatch
// against an expected detail then fails as a plain comparison instead of throwing.
std::string detail_of(const OutsideResponse& res) {
  Json j = body_of(res);
  return j.is_object() && j.contains("detail") && j["detail"].is_string()
             ? j["detail"].get<std::string>()
             : "";
}

// A device certificate from the peer for `email` (which must be allowed).
TlsSetting device_tls(const DbServerPeer& peer, const std::string& email) {
  // The CSR is made in the email's name and sent with the same email in the body. The peer answers
  // 400 when the two differ and 403 when the address is not allowed. On failure the EXPECT records
  // it, and the returned setting holds an empty certificate.
  KeyAndCsr made = generate_key_and_csr(email);
  Ask a;
  a.method = "POST";
  a.path = "/auth/request-cert";
  a.content_type = "application/json";
  a.body = json_text(Json{{"csr_pem", made.csr_pem}, {"email", email}});
  OutsideResponse res = ask(peer, a);
  EXPECT_EQ(200, res.status) << res.body;
  // Only the CSR went to the peer; the signed certificate is paired here with the private key
  // generated locally.
  TlsSetting tls;
  tls.client_cert_pem = body_of(res).value("cert_pem", "");
  tls.client_key_pem = made.key_pem;
  return tls;
}

// A small library database file: the migrated schema with one document.
std::string library_file(const test::TempDir& dir, const std::string& title) {
  // Each title gets its own file, so "First" and "Third" give two separate libraries in the same
  // directory.
  std::string path = dir.file("library-" + title + ".db");
  // Migrating a new path creates the schema, so the docs table exists for the insert below.
  service::_migrate_db(path, nullptr);
  Database db = service::get_db(path);
  // ?1 binds the title and ?2 binds the title plus ".html". For "First" that is rel_path
  // "First.html", in the root folder ''.
  db.run("INSERT INTO docs (folder_path, title, body, rel_path) VALUES ('', ?1, 'text', ?2)", title,
         title + ".html");
  // The row must be committed before the handover copy is written, or the copy could lack it.
  db.commit();
  // The library is in write-ahead-log mode: hand on a self-contained copy.
  service::write_handover_copy(path, path + ".copy");
  // These bytes are what upload sends as the whole database and what latest is later compared
  // against.
  return test::read_file(path + ".copy");
}

// The titles of the docs in a database given as bytes.
std::string titles_of(const test::TempDir& dir, const std::string& bytes) {
  // Every call reuses the same probe path, so the old file is removed first and write_file leaves
  // exactly these bytes.
  std::string path = dir.file("probe.db");
  std::filesystem::remove(path);
  test::write_file(path, bytes);
  Database db(path);
  // group_concat over the id-ordered subquery fixes the order. Docs with ids 1 and 2 titled First
  // and Second give "First,Second".
  Statement st = db.prepare("SELECT group_concat(title, ',') FROM (SELECT title FROM docs ORDER BY id)");
  // The aggregate always returns a single row; over an empty docs table its value is SQL NULL.
  st.step();
  return st.get_text(0);
}

// The fixture wraps the peer's routes for the tests below and keeps one temp directory per test.
// write and its callers send both tokens plus X-From-Version, which the peer checks against its
// current version and answers with 409 on a mismatch.
class DbServerPeerTest : public ::testing::Test {
 protected:
  // An editor's write to the peer with X-From-Version `from`; returns the reply.
  OutsideResponse write(const DbServerPeer& peer, const char* method, const char* path,
                        const char* content_type, const std::string& body, const TlsSetting& tls,
                        const std::string& from) {
    Ask a;
    a.method = method;
    a.path = path;
    // Writes need the editor token as well as the token; the no_editor request in
    // PatchChainAndVersionConflict gets 403 without it.
    a.secrets = kEditor;
    a.headers = {{"X-From-Version", from}};
    a.content_type = content_type;
    a.body = body;
    a.tls = tls;
    return ask(peer, a);
  }

  // Uploads `bytes` as the whole database; returns the reply.
  OutsideResponse upload(const DbServerPeer& peer, const std::string& bytes, const TlsSetting& tls,
                         const std::string& from = "0") {
    // The default "0" suits the first upload to an empty peer, whose status reports version 0
    // before any upload.
    return write(peer, "PUT", "/db/latest", "application/octet-stream", bytes, tls, from);
  }

  OutsideResponse patch(const DbServerPeer& peer, const std::string& script, const TlsSetting& tls,
                        const std::string& from) {
    // The peer runs the script on its current database. On success the version rises by one, from
    // 1 to 2 in PatchChainAndVersionConflict.
    return write(peer, "POST", "/db/apply-patch", "text/plain", script, tls, from);
  }

  // The EXPECT marks a non-200 reply, but the parsed body is returned all the same.
  Json status(const DbServerPeer& peer, const TlsSetting& tls) {
    Ask a;
    a.path = "/db/status";
    a.tls = tls;
    OutsideResponse res = ask(peer, a);
    EXPECT_EQ(200, res.status) << res.body;
    return body_of(res);
  }

  // Returns the current database bytes. Callers compare them with EXPECT_TRUE(a == b), which on
  // failure prints no binary data.
  std::string latest(const DbServerPeer& peer, const TlsSetting& tls) {
    Ask a;
    a.path = "/db/latest";
    a.tls = tls;
    OutsideResponse res = ask(peer, a);
    EXPECT_EQ(200, res.status);
    return res.body;
  }

  // Holds library files, the probe database and certificate files; each test gets its own fixture
  // instance and so its own directory.
  test::TempDir files_;
};

// The token gate is checked before the certificate gate: a wrong or missing token is 401 even when
// a valid certificate is presented.
TEST_F(DbServerPeerTest, TokenIs401AndCertificateIs403) {
  DbServerPeerOptions options;
  options.allow = {"reader@example.org"};
  DbServerPeer peer(options);
  ASSERT_TRUE(peer.started());
  TlsSetting tls = device_tls(peer, "reader@example.org");

  // with_cert decides whether the reader's certificate goes with the request. An empty detail
  // means the reply's detail is not checked.
  struct Case {
    const char* what;
    std::string path;
    HeaderList secrets;
    bool with_cert;
    long status;
    const char* detail;
  };
  const Case cases[] = {
      {"no token", "/db/status", {}, true, 401, "Invalid token"},
      {"wrong token", "/db/status", {{"X-Token", "guess"}}, true, 401, "Invalid token"},
      {"no certificate", "/db/status", kToken, false, 403, "Device certificate refused"},
      {"token and certificate", "/db/status", kToken, true, 200, ""},
      {"patch info without certificate", "/db/patch-info/0", kToken, false, 403,
       "Device certificate refused"},
      {"latest without certificate", "/db/latest", kToken, false, 403,
       "Device certificate refused"},
      {"editor ping needs no token", "/auth/editor-ping", {{"X-Editor-Token", "editor-secret"}},
       false, 200, ""},
      {"editor ping, wrong editor token", "/auth/editor-ping", {{"X-Editor-Token", "x"}}, false,
       403, "Invalid editor token"},
      {"editor ping, no editor token", "/auth/editor-ping", {}, false, 403,
       "Invalid editor token"},
      {"allow-list, no token", "/auth/admin/emails", {{"X-Editor-Token", "editor-secret"}}, false,
       401, "Invalid token"},
      {"allow-list, wrong editor token", "/auth/admin/emails",
       {{"X-Token", "db-secret"}, {"X-Editor-Token", "x"}}, false, 403, "Invalid editor token"},
      {"allow-list", "/auth/admin/emails", kEditor, false, 200, ""},
  };
  for (const Case& c : cases) {
    Ask a;
    a.path = c.path;
    a.secrets = c.secrets;
    if (c.with_cert) a.tls = tls;
    OutsideResponse res = ask(peer, a);
    EXPECT_EQ(c.status, res.status) << c.what << ": " << res.body;
    // Tests that the C string is non-empty; the 200 rows give "" and skip the detail check.
    if (*c.detail != '\0') {
      EXPECT_EQ(c.detail, detail_of(res)) << c.what;
    }
  }
  // The log names the presented certificate and never a token's value.
  std::vector<Json> log = peer.requests_to("/db/status");
  // Four rows target /db/status, in table order: no token, wrong token, no certificate, then token
  // and certificate. So log[3] is the accepted call and log[2] the one sent without a certificate.
  ASSERT_EQ(4u, log.size());
  EXPECT_EQ("reader@example.org", log[3]["client_email"]);
  EXPECT_NE(std::string::npos,
            log[3]["client_subject"].get<std::string>().find("CN=reader@example.org"));
  // Without a certificate the subject is logged as JSON null, not as an empty string.
  EXPECT_EQ(Json(nullptr), log[2]["client_subject"]);
  // Every logged request, on every route, is searched for both token values.
  for (const Json& line : peer.requests()) {
    EXPECT_EQ(std::string::npos, line.dump().find("db-secret"));
    EXPECT_EQ(std::string::npos, line.dump().find("editor-secret"));
  }
}

TEST_F(DbServerPeerTest, CertificatesOnlyForAllowedAddresses) {
  DbServerPeerOptions options;
  // The allow entry is padded and mixed-case on purpose, to show how the peer normalises the
  // addresses it lists.
  options.allow = {"  User@Example.ORG "};
  DbServerPeer peer(options);
  ASSERT_TRUE(peer.started());

  // The CSR's email and the body's email are separate parameters, so a mismatch between them can
  // be sent.
  auto request = [&](const std::string& csr_email, const std::string& body_email) {
    Ask a;
    a.method = "POST";
    a.path = "/auth/request-cert";
    a.content_type = "application/json";
    a.body = json_text(
        Json{{"csr_pem", generate_key_and_csr(csr_email).csr_pem}, {"email", body_email}});
    return ask(peer, a);
  };
  OutsideResponse refused = request("stranger@example.org", "stranger@example.org");
  EXPECT_EQ(403, refused.status);
  EXPECT_EQ("Email not approved", detail_of(refused));
  EXPECT_EQ(400, request("user@example.org", "other@example.org").status) << "CN must be the email";

  // The listed address matches trimmed and case-blind, and may register twice.
  OutsideResponse first = request("user@example.org", "user@example.org");
  ASSERT_EQ(200, first.status) << first.body;
  OutsideResponse second = request("USER@example.org", "USER@example.org");
  ASSERT_EQ(200, second.status) << second.body;
  // cert_info_at reads from a path, so the two certificates are written in turn to the same file.
  std::string path = files_.file("issued.crt");
  test::write_file(path, body_of(first)["cert_pem"].get<std::string>());
  DeviceCertInfo a = cert_info_at(path);
  test::write_file(path, body_of(second)["cert_pem"].get<std::string>());
  DeviceCertInfo b = cert_info_at(path);
  // Each certificate keeps the case its request used; only the allow-list check ignores case.
  EXPECT_EQ("user@example.org", a.email);
  EXPECT_EQ("USER@example.org", b.email);
  // Registering one address twice yields two distinct serials.
  EXPECT_NE(a.serial, b.serial);

  // A request whose signature does not verify.
  std::string csr = generate_key_and_csr("user@example.org").csr_pem;
  // Changes one character of the last base64 line, which encodes the end of the DER and so the
  // signature. A character that is 'A' becomes 'B' and any other becomes 'A', so the text always
  // changes.
  size_t at = csr.find("-----END") - 10;
  csr[at] = csr[at] == 'A' ? 'B' : 'A';
  Ask tampered;
  tampered.method = "POST";
  tampered.path = "/auth/request-cert";
  tampered.content_type = "application/json";
  tampered.body = json_text(Json{{"csr_pem", csr}, {"email", "user@example.org"}});
  EXPECT_EQ(400, ask(peer, tampered).status);

  Ask list;
  list.path = "/auth/admin/emails";
  list.secrets = kEditor;
  Json emails = body_of(ask(peer, list))["emails"];
  // Both registrations count against one entry, stored trimmed and lower-case and marked used.
  ASSERT_EQ(1u, emails.size());
  EXPECT_EQ("user@example.org", emails[0]["email"]);
  EXPECT_EQ(true, emails[0]["used"]);
  EXPECT_EQ(20u, emails[0]["used_at"].get<std::string>().size());
}

TEST_F(DbServerPeerTest, AllowListChangesAndRevocation) {
  DbServerPeerOptions options;
  options.allow = {"reader@example.org"};
  DbServerPeer peer(options);
  ASSERT_TRUE(peer.started());
  TlsSetting tls = device_tls(peer, "reader@example.org");

  auto admin = [&](const std::string& method, const std::string& path, const Json& body) {
    Ask a;
    a.method = method;
    a.path = path;
    a.secrets = kEditor;
    a.content_type = "application/json";
    a.body = json_text(body);
    return ask(peer, a);
  };
  // The second add differs only in case and does not add a row; the list afterwards shows its
  // label "two".
  EXPECT_EQ(200, admin("POST", "/auth/admin/add-email", Json{{"email", "New@Example.org"}, {"label", "one"}}).status);
  EXPECT_EQ(200, admin("POST", "/auth/admin/add-email", Json{{"email", "new@example.org"}, {"label", "two"}}).status);
  Ask list;
  list.path = "/auth/admin/emails";
  list.secrets = kEditor;
  Json emails = body_of(ask(peer, list))["emails"];
  ASSERT_EQ(2u, emails.size()) << "a listed address is not added twice";
  EXPECT_EQ("two", emails[1]["label"]);
  // A newly added address stays unused, with a null used_at, until a certificate is issued for it.
  EXPECT_EQ(false, emails[1]["used"]);
  EXPECT_EQ(Json(nullptr), emails[1]["used_at"]);

  // Removing an address that is not listed gives 404.
  OutsideResponse unknown = admin("DELETE", "/auth/admin/remove-email", Json{{"email", "nobody@example.org"}});
  EXPECT_EQ(404, unknown.status);
  Ask with_cert;
  with_cert.path = "/db/status";
  with_cert.tls = tls;
  // The reader's certificate works before its address is removed.
  EXPECT_EQ(200, ask(peer, with_cert).status);
  // Removal matches case-blind, and it also refuses certificates already issued, not only future
  // requests.
  EXPECT_EQ(200, admin("DELETE", "/auth/admin/remove-email", Json{{"email", "READER@example.org"}}).status);
  OutsideResponse revoked = ask(peer, with_cert);
  EXPECT_EQ(403, revoked.status);
  EXPECT_EQ("Device certificate refused", detail_of(revoked));
}

TEST_F(DbServerPeerTest, PatchChainAndVersionConflict) {
  DbServerPeerOptions options;
  options.allow = {"editor@example.org"};
  DbServerPeer peer(options);
  ASSERT_TRUE(peer.started());
  TlsSetting tls = device_tls(peer, "editor@example.org");

  // A fresh peer has no database and reports version 0. A patch is then refused with 409 even
  // though its from-version "0" matches.
  Json empty = status(peer, tls);
  EXPECT_EQ(false, empty["exists"]);
  EXPECT_EQ(0, empty["version"]);
  EXPECT_EQ(409, patch(peer, "SELECT 1;", tls, "0").status) << "nothing to patch yet";

  std::string first = library_file(files_, "First");
  // The first whole upload takes the peer from version 0 to 1.
  OutsideResponse up = upload(peer, first, tls);
  ASSERT_EQ(200, up.status) << up.body;
  EXPECT_EQ(1, body_of(up)["version"]);
  Json s1 = status(peer, tls);
  EXPECT_EQ(true, s1["exists"]);
  // The reported size is the byte length of the stored file, which equals the upload.
  EXPECT_EQ(static_cast<long long>(first.size()), s1["size"].get<long long>());
  EXPECT_TRUE(first == latest(peer, tls));

  const std::string script =
      "BEGIN;\nINSERT OR REPLACE INTO docs (id, folder_path, title, body, rel_path) VALUES "
      "(2, '', 'Second', 'more text', 'Second.html');\nCOMMIT;\n";
  // Sent from version 1, the current one, so the script runs and yields version 2.
  OutsideResponse applied = patch(peer, script, tls, "1");
  ASSERT_EQ(200, applied.status) << applied.body;
  EXPECT_EQ(2, body_of(applied)["version"]);
  EXPECT_FALSE(body_of(applied)["uploadedAt"].get<std::string>().empty());
  EXPECT_EQ("First,Second", titles_of(files_, latest(peer, tls)));

  // From "1" while the peer is at 2 gives 409, and the detail names the server's version.
  OutsideResponse conflict = patch(peer, "SELECT 1;", tls, "1");
  EXPECT_EQ(409, conflict.status);
  EXPECT_EQ("Version conflict: server is at v2", detail_of(conflict));
  // This request has the token and the certificate but no editor token, so it is refused with 403.
  Ask no_editor;
  no_editor.method = "POST";
  no_editor.path = "/db/apply-patch";
  no_editor.headers = {{"X-From-Version", "2"}};
  no_editor.body = "SELECT 1;";
  no_editor.tls = tls;
  EXPECT_EQ(403, ask(peer, no_editor).status);

  Ask info;
  info.path = "/db/patch-info/1";
  info.tls = tls;
  // Asking from version 1 lists one patch, 1 to 2. Its total size equals the script's byte length.
  Json chain = body_of(ask(peer, info));
  EXPECT_EQ(true, chain["patches_available"]);
  EXPECT_EQ(false, chain["up_to_date"]);
  EXPECT_EQ(1, chain["patch_count"]);
  EXPECT_EQ(static_cast<long long>(script.size()), chain["total_patch_size"].get<long long>());
  EXPECT_EQ(Json::parse(R"([{"from": 1, "to": 2}])"), chain["patches"]);
  // From the current version the chain reports up to date.
  info.path = "/db/patch-info/2";
  EXPECT_EQ(true, body_of(ask(peer, info))["up_to_date"]);
  Ask text;
  // /db/patch/1 returns the script that led from 1 to 2 verbatim. No patch yet leads on from 2, so
  // that path is 404.
  text.path = "/db/patch/1";
  text.tls = tls;
  EXPECT_EQ(script, ask(peer, text).body);
  text.path = "/db/patch/2";
  EXPECT_EQ(404, ask(peer, text).status);

  // A whole upload starts a new chain: the old patch leads nowhere now.
  ASSERT_EQ(200, upload(peer, library_file(files_, "Third"), tls, "2").status);
  // After the whole upload took the peer to v3, asking from 1 finds no patches and a count of 0.
  info.path = "/db/patch-info/1";
  Json after = body_of(ask(peer, info));
  EXPECT_EQ(false, after["patches_available"]);
  EXPECT_EQ(0, after["patch_count"]);
  EXPECT_EQ(3, status(peer, tls)["version"]);
}

TEST_F(DbServerPeerTest, HostileScriptsLeaveTheChainUnchanged) {
  DbServerPeerOptions options;
  options.allow = {"editor@example.org"};
  DbServerPeer peer(options);
  ASSERT_TRUE(peer.started());
  TlsSetting tls = device_tls(peer, "editor@example.org");
  ASSERT_EQ(200, upload(peer, library_file(files_, "First"), tls).status);
  const std::string before = latest(peer, tls);

  // Each script either reaches outside the docs data or fails half-way through. The fourth deletes
  // every doc before hitting a table that does not exist.
  const char* const scripts[] = {
      "BEGIN;\nATTACH DATABASE '/tmp/ombrel-evil.db' AS evil;\nCOMMIT;\n",
      "BEGIN;\nINSERT OR REPLACE INTO settings (key, value) VALUES ('db_version', '99');\nCOMMIT;\n",
      "BEGIN;\nCREATE TRIGGER evil AFTER INSERT ON docs BEGIN DELETE FROM docs; END;\nCOMMIT;\n",
      "BEGIN;\nDELETE FROM docs;\nSELECT * FROM missing_table;\nCOMMIT;\n",
  };
  for (const char* script : scripts) {
    // All are sent from version 1, the current one, so each 400 comes from the script itself, not
    // from a version conflict.
    OutsideResponse res = patch(peer, script, tls, "1");
    EXPECT_EQ(400, res.status) << script;
    // rfind with position 0 returns 0 only when the detail starts with the prefix.
    EXPECT_EQ(0u, detail_of(res).rfind("Patch failed: ", 0)) << res.body;
  }
  EXPECT_EQ(1, status(peer, tls)["version"]);
  // Byte-equal to before, so the fourth script's DELETE did not survive its failure.
  EXPECT_TRUE(before == latest(peer, tls));
  Ask info;
  info.path = "/db/patch-info/1";
  info.tls = tls;
  EXPECT_EQ(true, body_of(ask(peer, info))["up_to_date"]);
  // The ATTACH in the first script did not create its file.
  EXPECT_FALSE(std::filesystem::exists("/tmp/ombrel-evil.db"));
}

TEST_F(DbServerPeerTest, OnlyWholeDatabaseFilesAreTaken) {
  DbServerPeerOptions options;
  options.allow = {"editor@example.org"};
  DbServerPeer peer(options);
  ASSERT_TRUE(peer.started());
  TlsSetting tls = device_tls(peer, "editor@example.org");
  const std::string whole = library_file(files_, "First");
  ASSERT_EQ(200, upload(peer, whole, tls).status);

  std::string damaged = whole;
  damaged.replace(4096, 200, std::string(200, '\xAB'));  // the header of page 2
  struct Case { const char* what; std::string bytes; };
  // Even a file cut exactly at a page boundary, so made of whole pages, is refused.
  const Case cases[] = {
      {"not SQLite", std::string(8192, 'x')},
      {"empty", ""},
      {"cut inside a page", whole.substr(0, whole.size() - 100)},
      {"cut at a page boundary", whole.substr(0, whole.size() - 4096)},
      {"damaged page", damaged},
  };
  for (const Case& c : cases) {
    OutsideResponse res = upload(peer, c.bytes, tls, "1");
    EXPECT_EQ(400, res.status) << c.what << ": " << res.body;
  }

  // An upload whose connection is cut before the announced length.
  std::string cert = files_.file("device.crt"), key = files_.file("device.key");
  test::write_file(cert, tls.client_cert_pem);
  test::write_file(key, tls.client_key_pem);
  // The port is parsed from the text after the last ':' of the base URL.
  httplib::SSLClient client("127.0.0.1", std::stoi(peer.base_url().substr(peer.base_url().rfind(':') + 1)),
                            cert, key);
  client.set_ca_cert_path(peer.pki().ca_cert_path.c_str());
  client.enable_server_certificate_verification(true);
  httplib::Headers headers = {{"X-Token", "db-secret"}, {"X-Editor-Token", "editor-secret"},
                              {"X-From-Version", "1"}};
  const std::string other = library_file(files_, "Other");
  // Announces other.size() bytes. The provider writes half of them at offset 0 and returns false
  // on its next call, so the transfer ends short.
  auto res = client.Put("/db/latest", headers, other.size(),
                        [&other](size_t offset, size_t, httplib::DataSink& sink) {
                          if (offset > 0) return false;  // give up half-way
                          sink.write(other.data(), other.size() / 2);
                          return true;
                        },
                        "application/octet-stream");
  // Passes on a transport error as well as on any non-200 status.
  EXPECT_FALSE(res && res->status == 200);

  EXPECT_EQ(1, status(peer, tls)["version"]);
  EXPECT_TRUE(whole == latest(peer, tls));
  // Only v1.db remains, so neither the refused uploads nor the cut one left a file.
  for (const auto& entry : std::filesystem::directory_iterator(peer.data_dir() + "/db")) {
    EXPECT_EQ("v1.db", entry.path().filename().string()) << "no upload left behind";
  }
}

TEST_F(DbServerPeerTest, StateSurvivesARestart) {
  DbServerPeerOptions options;
  options.allow = {"editor@example.org"};
  DbServerPeer peer(options);
  ASSERT_TRUE(peer.started());
  TlsSetting tls = device_tls(peer, "editor@example.org");
  ASSERT_EQ(200, upload(peer, library_file(files_, "First"), tls).status);
  // Unlike the script in PatchChainAndVersionConflict, this one has no BEGIN and COMMIT.
  const std::string script = "INSERT INTO works (id, title) VALUES (1, 'Gita');";
  ASSERT_EQ(200, patch(peer, script, tls, "1").status);
  const std::string before = latest(peer, tls);
  Json before_status = status(peer, tls);

  // The restart keeps the data directory, and the checks below compare state across it.
  ASSERT_TRUE(peer.restart());
  Json after_status = status(peer, tls);
  // Version, size and the other status fields come back identical.
  EXPECT_EQ(before_status, after_status);
  EXPECT_TRUE(before == latest(peer, tls));
  Ask text;
  text.path = "/db/patch/1";
  text.tls = tls;
  EXPECT_EQ(script, ask(peer, text).body);
  Ask list;
  list.path = "/auth/admin/emails";
  list.secrets = kEditor;
  Json emails = body_of(ask(peer, list))["emails"];
  ASSERT_EQ(1u, emails.size());
  EXPECT_EQ(true, emails[0]["used"]);

  // Serials go on from where they were.
  std::string path = files_.file("a.crt");
  test::write_file(path, tls.client_cert_pem);
  std::string first_serial = cert_info_at(path).serial;
  // Serials are compared as decimal numbers through stoll, so they must be decimal text.
  test::write_file(path, device_tls(peer, "editor@example.org").client_cert_pem);
  EXPECT_GT(std::stoll(cert_info_at(path).serial), std::stoll(first_serial));
}

TEST_F(DbServerPeerTest, Hooks) {
  DbServerPeerOptions options;
  options.allow = {"editor@example.org"};
  DbServerPeer peer(options);
  ASSERT_TRUE(peer.started());
  TlsSetting tls = device_tls(peer, "editor@example.org");
  const std::string whole = library_file(files_, "First");
  ASSERT_EQ(200, upload(peer, whole, tls).status);
  // The database is uploaded before this restart, and the restart keeps it. The checks below show
  // each hook: /db/status answers once, then fails twice with 500; the first ping is delayed at
  // least 300 ms; the second is held until the release file exists; /db/latest is cut after 5000
  // bytes.
  ASSERT_TRUE(peer.restart({"--fail", "/db/status:500:2", "--stall", "/auth/editor-ping:300:1",
                            "--hold", "/auth/editor-ping:" + files_.file("release") + ":2:2",
                            "--cut", "/db/latest:5000"}));

  Ask s;
  s.path = "/db/status";
  s.tls = tls;
  EXPECT_EQ(200, ask(peer, s).status);
  EXPECT_EQ(500, ask(peer, s).status);
  EXPECT_EQ(500, ask(peer, s).status);

  Ask ping;
  ping.path = "/auth/editor-ping";
  ping.secrets = {{"X-Editor-Token", "editor-secret"}};
  // The first call is stalled, the second held until the release file is
  // made, the third neither.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(200, ask(peer, ping).status);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300)) << "not stalled";
  // A 1-second limit makes the held second call end as kTimeout instead of waiting for its
  // release.
  ping.timeout = 1;
  EXPECT_EQ(OutsideError::kTimeout, ask(peer, ping).error) << "held past the wait";
  // Creating the release file frees the held ping.
  test::write_file(files_.file("release"), "");
  ping.timeout = 60;
  // The third ping is neither stalled nor held and answers at once.
  EXPECT_EQ(200, ask(peer, ping).status);

  Ask cut;
  cut.path = "/db/latest";
  cut.tls = tls;
  OutsideResponse res = ask(peer, cut);
  EXPECT_EQ(OutsideError::kTransfer, res.error);
  // The header still announces the whole file while only 5000 bytes arrive, and those bytes are
  // the file's first 5000.
  EXPECT_EQ(std::to_string(whole.size()), res.headers["content-length"]);
  EXPECT_EQ(5000u, res.body.size());
  EXPECT_TRUE(whole.substr(0, 5000) == res.body);
}

}  // namespace
}  // namespace ombrel
