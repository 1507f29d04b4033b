// Device registration and the allow-list routes over HTTP against the
// loopback database server: the address as the request names it, the
// certificate presented afterwards, refused, revoked and expired devices,
// unreadable and faulty certificates, a failing key store (the earlier pair
// stays whole), and allow-list bodies and replies passed on unchanged.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ombrel/core/config.h"
#include "ombrel/core/device.h"
#include "ombrel/core/key_store.h"
#include "ombrel/core/outside_call.h"
#include "tests/support/api_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/dbserver_peer.h"

namespace ombrel::testing {
namespace {

namespace fs = std::filesystem;
using test::DbServerPeer;
using test::DbServerPeerOptions;

// Each test builds its own peer, with a single address on its allow list, and its own harness.
// peer_ is declared first, so it is built before api_ and destroyed after it.
class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest() : peer_(peer_options()) {}

  static DbServerPeerOptions peer_options() {
    DbServerPeerOptions options;
    options.allow = {"user@example.org"};
    return options;
  }

  // The Result can be empty when no reply arrives, which is why the tests check it with
  // ASSERT_TRUE before reading status or body.
  httplib::Result post(const std::string& path, const std::string& body) {
    return api_.client().Post(path, body, "application/json");
  }
  httplib::Result register_as(const std::string& email) {
    return post("/api/auth/register", json_text(Json{{"email", email}}));
  }
  Json auth_status() { return body_json(api_.client().Get("/api/auth/status")); }

  // The stored pair, as text: certificate file and key.
  std::string pair() {
    std::string cert = fs::exists(cert_path()) ? read_file(cert_path()) : "<no certificate>";
    std::optional<std::string> key = key_store_get();
    return cert + "|" + (key ? *key : "<no key>");
  }

  // The whole snapshot is copied, edited and installed again. Tests undo a change by calling this
  // again with the value they saved.
  void set_config(const std::function<void(ConfigValues&)>& change) {
    ConfigValues v = *config().snapshot();
    change(v);
    config().replace_for_testing(v);
  }

  // Calls the peer directly with the editor's headers.
  OutsideResponse direct(const std::string& method, const std::string& path, const std::string& body) {
    OutsideRequest req;
    req.method = method;
    req.url = peer_.base_url() + path;
    req.secret_headers = {{"X-Token", "db-secret"}, {"X-Editor-Token", "editor-secret"}};
    if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    return outside_call(req);
  }

  DbServerPeer peer_;
  ApiHarness api_;
};

TEST_F(RegistrationTest, AddressIsTrimmedLowerCasedAndTheCertificatePresented) {
  ASSERT_TRUE(peer_.started());
  EXPECT_EQ(Json::parse(R"({"registered": false})"), auth_status());

  // The address has surrounding spaces and mixed case. The reply, the peer's record and the status
  // all expect the trimmed, lower-cased form.
  auto res = register_as("  User@Example.ORG ");
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status) << res->body;
  Json reply = body_json(res);
  std::vector<std::string> members;
  for (auto& [k, v] : reply.items()) members.push_back(k);
  // The comparison checks the order of the reply's keys, not just which keys are present.
  EXPECT_EQ((std::vector<std::string>{"ok", "email", "cert_expires", "serial"}), members);
  EXPECT_EQ(true, reply["ok"]);
  EXPECT_EQ("user@example.org", reply["email"]);
  // Only the length of cert_expires is checked: ten characters.
  EXPECT_EQ(10u, reply["cert_expires"].get<std::string>().size());

  std::vector<Json> requests = peer_.requests_to("/auth/request-cert");
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("user@example.org", requests[0]["email"]);
  // A null client_subject means the certificate request arrived without a client certificate.
  EXPECT_EQ(Json(nullptr), requests[0]["client_subject"]) << "no certificate on the request";
  const std::string subject = requests[0]["csr_subject"];
  EXPECT_NE(std::string::npos, subject.find("CN=user@example.org"));
  EXPECT_NE(std::string::npos, subject.find("O=Kestrane Ombrel"));
  EXPECT_EQ("ok", requests[0]["x_token"]);

  Json status = auth_status();
  EXPECT_EQ(true, status["registered"]);
  EXPECT_EQ(reply["serial"], status["serial"]);
  EXPECT_EQ("user@example.org", status["email"]);
  // Exactly one status check reached the peer after registration, and it carried the newly issued
  // certificate.
  std::vector<Json> checks = peer_.requests_to("/db/status");
  ASSERT_EQ(1u, checks.size());
  EXPECT_EQ("user@example.org", checks[0]["client_email"]) << "the new certificate is presented";
  EXPECT_EQ(200, checks[0]["status"]);

  // A second registration replaces the pair; a device already registered
  // still asks without its certificate.
  const std::string first = pair();
  ASSERT_EQ(200, register_as("user@example.org")->status);
  EXPECT_NE(first, pair());
  // Index 1 is the second certificate request, the one made while the device was already
  // registered.
  EXPECT_EQ(Json(nullptr), peer_.requests_to("/auth/request-cert")[1]["client_subject"]);
}

TEST_F(RegistrationTest, RefusedAddressKeepsTheEarlierPair) {
  ASSERT_TRUE(peer_.started());
  auto none = register_as("stranger@example.org");
  ASSERT_TRUE(none);
  EXPECT_EQ(403, none->status);
  EXPECT_EQ(Json::parse(R"({"detail": "Email not approved"})"), body_json(none));
  // The first refusal happens before any registration, so nothing at all may be stored.
  EXPECT_EQ("<no certificate>|<no key>", pair());

  ASSERT_EQ(200, register_as("user@example.org")->status);
  const std::string before = pair();
  EXPECT_EQ(403, register_as("stranger@example.org")->status);
  EXPECT_EQ(before, pair());
}

TEST_F(RegistrationTest, StatusOfRevokedExpiredUnreadableAndUnreachable) {
  ASSERT_TRUE(peer_.started());
  ASSERT_EQ(200, register_as("user@example.org")->status);
  Json registered = auth_status();
  ASSERT_EQ(true, registered["registered"]);

  // The server no longer accepts the certificate.
  ASSERT_EQ(200, direct("DELETE", "/auth/admin/remove-email", R"({"email": "user@example.org"})").status);
  EXPECT_EQ(Json::parse(R"({"registered": false, "revoked": true})"), auth_status());

  // Unreachable server: the local judgement stands.
  std::string url = config().db_server_url();
  set_config([](ConfigValues& v) {
    v.db_server_url = "https://127.0.0.1:" + std::to_string(test::free_loopback_port());
  });
  EXPECT_EQ(registered, auth_status());
  set_config([&url](ConfigValues& v) { v.db_server_url = url; });

  // An unreadable certificate file: registered, with nothing to describe.
  test::write_file(cert_path(), "garbage\n");
  EXPECT_EQ(Json::parse(R"({"registered": true})"), auth_status());

  // Expired: not registered, and the server is not asked.
  peer_.register_device("user@example.org", -60);
  // The count of status checks is taken before and after the call; equal counts show that an
  // expired certificate is judged locally.
  size_t asked = peer_.requests_to("/db/status").size();
  EXPECT_EQ(Json::parse(R"({"registered": false})"), auth_status());
  EXPECT_EQ(asked, peer_.requests_to("/db/status").size());
}

TEST_F(RegistrationTest, FaultyCertificatesAndAFailingKeyStoreKeepThePair) {
  ASSERT_TRUE(peer_.started());
  ASSERT_EQ(200, register_as("user@example.org")->status);
  const std::string before = pair();

  // The peer is restarted once for each bad-certificate mode. Every mode must give 500 and leave
  // the stored pair exactly as it was.
  for (const char* kind : {"other-key", "other-name", "not-pem"}) {
    ASSERT_TRUE(peer_.restart({"--bad-cert", kind}));
    auto res = register_as("user@example.org");
    ASSERT_TRUE(res);
    EXPECT_EQ(500, res->status) << kind;
    EXPECT_EQ(before, pair()) << kind;
  }

  ASSERT_TRUE(peer_.restart());
  set_key_store_writes_fail_for_testing(true);
  auto res = register_as("user@example.org");
  // The failure switch is turned off straight after the call, before any assertion, so a failed
  // check cannot leave later tests with a failing key store.
  set_key_store_writes_fail_for_testing(false);
  ASSERT_TRUE(res);
  EXPECT_EQ(500, res->status);
  // The page can show why.
  EXPECT_EQ(R"({"detail": "the key store is not available"})", res->body);
  EXPECT_EQ(before, pair());
  // No pending certificate file may be left next to the stored one.
  EXPECT_FALSE(fs::exists(cert_path() + ".pending"));
  EXPECT_EQ(true, auth_status()["registered"]);
}

TEST_F(RegistrationTest, AddressAndConfigurationChecks) {
  ASSERT_TRUE(peer_.started());
  struct Case { std::string email; int status; const char* detail; };
  // The cases are: empty, whitespace only, a 60-character local part, a line break followed by
  // more text, and a non-ASCII character in the local part.
  const Case cases[] = {
      {"", 400, "Email required"},
      {" \t ", 400, "Email required"},
      {std::string(60, 'a') + "@example.org", 400, "Invalid email address"},
      {"user@example.org\nX=1", 400, "Invalid email address"},
      {"user\u2028@example.org", 400, "Invalid email address"},
  };
  for (const Case& c : cases) {
    auto res = register_as(c.email);
    ASSERT_TRUE(res);
    EXPECT_EQ(c.status, res->status) << c.email;
    EXPECT_EQ(c.detail, body_json(res)["detail"]) << c.email;
  }
  // None of the refused addresses produced a certificate request to the peer.
  EXPECT_TRUE(peer_.requests_to("/auth/request-cert").empty());
  // A body with no email field gives 422, which is different from the 400 for an email that is
  // present but blank.
  EXPECT_EQ(422, post("/api/auth/register", "{}")->status);

  std::string token = config().db_server_token();
  // With an empty token the route gives 503 and names both settings. The token is then restored,
  // but the URL is pointed at a port with no listener.
  set_config([](ConfigValues& v) { v.db_server_token = ""; });
  auto unconfigured = register_as("user@example.org");
  EXPECT_EQ(503, unconfigured->status);
  EXPECT_EQ("DB server not configured (OMBREL_DB_SERVER_URL / OMBREL_DB_SERVER_TOKEN)",
            body_json(unconfigured)["detail"]);
  set_config([&token](ConfigValues& v) {
    v.db_server_token = token;
    v.db_server_url = "https://127.0.0.1:" + std::to_string(test::free_loopback_port());
  });
  auto unreachable = register_as("user@example.org");
  EXPECT_EQ(503, unreachable->status);
  // rfind with position 0 returns 0 only when the detail begins with that text, so this is a
  // starts-with check.
  EXPECT_EQ(0u, body_json(unreachable)["detail"].get<std::string>().rfind("Could not reach auth server: ", 0));
  EXPECT_EQ("<no certificate>|<no key>", pair());
}

TEST_F(RegistrationTest, AllowListIsPassedThroughUnchanged) {
  ASSERT_TRUE(peer_.started());

  // No editor token: refused here, and the server is never called.
  std::string token = config().editor_token();
  set_config([](ConfigValues& v) { v.editor_token = ""; });
  auto list = api_.client().Get("/api/admin/emails");
  auto add = post("/api/admin/add-email", R"({"email": "a@example.org"})");
  auto remove = api_.client().Delete("/api/admin/remove-email", R"({"email": "a@example.org"})",
                                     "application/json");
  // All three admin routes give 403, and the loop below confirms that no /auth/admin/ request
  // reached the peer.
  for (const auto* res : {&list, &add, &remove}) {
    ASSERT_TRUE(*res);
    EXPECT_EQ(403, (*res)->status);
    EXPECT_EQ("Editor token not configured", body_json(*res)["detail"]);
  }
  for (const Json& r : peer_.requests()) {
    EXPECT_EQ(std::string::npos, r["path"].get<std::string>().find("/auth/admin/")) << r;
  }
  set_config([&token](ConfigValues& v) { v.editor_token = token; });

  // Bodies go out as received; replies come back byte for byte.
  auto added = post("/api/admin/add-email", R"({"email": "  Mixed@Case.ORG ", "label": "Reader"})");
  ASSERT_TRUE(added);
  EXPECT_EQ(200, added->status) << added->body;
  auto bare = post("/api/admin/add-email", R"({"email": "second@example.org"})");
  ASSERT_EQ(200, bare->status);
  std::vector<Json> adds = peer_.requests_to("/auth/admin/add-email");
  ASSERT_EQ(2u, adds.size());
  EXPECT_EQ(Json::parse(R"({"email": "  Mixed@Case.ORG ", "label": "Reader"})"), adds[0]["body"]);
  // The second body was posted without a label, yet the peer's record of it holds an empty label.
  EXPECT_EQ(Json::parse(R"({"email": "second@example.org", "label": ""})"), adds[1]["body"]);
  EXPECT_EQ("ok", adds[0]["x_token"]);
  EXPECT_EQ("ok", adds[0]["editor_token"]);
  // The same add is repeated through direct(), and its reply must equal the reply the route
  // returned.
  EXPECT_EQ(direct("POST", "/auth/admin/add-email", R"({"email": "second@example.org", "label": ""})").body,
            bare->body);

  auto listed = api_.client().Get("/api/admin/emails");
  ASSERT_TRUE(listed);
  EXPECT_EQ(200, listed->status);
  EXPECT_EQ(direct("GET", "/auth/admin/emails", "").body, listed->body);
  // The list holds three addresses: the one allowed at start and the two added. Entry 1 is the
  // mixed-case address in trimmed, lower-case form.
  Json emails = body_json(listed)["emails"];
  ASSERT_EQ(3u, emails.size());
  EXPECT_EQ("mixed@case.org", emails[1]["email"]);

  auto removed = api_.client().Delete("/api/admin/remove-email", R"({"email": " MIXED@case.org"})",
                                      "application/json");
  ASSERT_TRUE(removed);
  EXPECT_EQ(200, removed->status);
  // The remove body reaches the peer with its spacing and case intact.
  EXPECT_EQ(Json::parse(R"({"email": " MIXED@case.org"})"),
            peer_.requests_to("/auth/admin/remove-email").back()["body"]);
  auto unknown = api_.client().Delete("/api/admin/remove-email", R"({"email": "nobody@example.org"})",
                                      "application/json");
  EXPECT_EQ(500, unknown->status) << "the server's 404 is an unexpected failure here";

  // A token the server refuses fails the route.
  set_config([](ConfigValues& v) { v.editor_token = "wrong"; });
  EXPECT_EQ(500, api_.client().Get("/api/admin/emails")->status);
}

}  // namespace
}  // namespace ombrel::testing
