// The loopback worker peer's own contract, which other tests and a local
// full run rely on: database copies behind the app token, the editor check,
// reranking, refused object keys, plain HTTP and client-certificate checks.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ombrel/core/device.h"
#include "ombrel/core/json_text.h"
#include "ombrel/core/outside_call.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/worker_peer.h"

namespace ombrel {
namespace {

using test::WorkerPeer;
using test::WorkerPeerOptions;

// Sends a GET with any tokens in secret_headers and the same 60-second timeout as post_json below.
OutsideResponse get(const std::string& url, const HeaderList& secrets = {}) {
  OutsideRequest req;
  req.url = url;
  req.secret_headers = secrets;
  req.timeout_seconds = 60;
  return outside_call(req);
}

// POSTs `body` serialized by json_text with a JSON content type; tokens go in secret_headers, as
// in get.
OutsideResponse post_json(const std::string& url, const Json& body, const HeaderList& secrets = {}) {
  OutsideRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.secret_headers = secrets;
  req.body = json_text(body);
  req.timeout_seconds = 60;
  return outside_call(req);
}

TEST(WorkerPeerContractTest, DatabaseCopiesNeedTheAppToken) {
  test::TempDir files;
  // The file is 300000 bytes of one letter, so the expected content-length below is the decimal
  // text of exactly that size.
  std::string latest(300000, 'L');
  test::write_file(files.file("latest.db"), latest);
  test::write_file(files.file("seed.db"), "seed");
  WorkerPeerOptions options;
  options.extra_args = {"--latest-db", files.file("latest.db"), "--seed-db", files.file("seed.db")};
  WorkerPeer peer(options);
  ASSERT_TRUE(peer.started());

  std::string streamed;
  OutsideRequest req;
  req.url = peer.base_url() + "/db/latest";
  req.secret_headers = {{"X-App-Token", "app-secret"}};
  // The body is collected through this callback, and the joined pieces, not res.body, are compared
  // with the file.
  req.on_body = [&streamed](std::string_view bytes) {
    streamed.append(bytes);
    return true;
  };
  OutsideResponse res = outside_call(req);
  ASSERT_TRUE(res.ok()) << res.error_text;
  EXPECT_EQ(latest, streamed);
  // The reply must carry the file's full size as its content-length, looked up by its lower-case
  // name.
  EXPECT_EQ("300000", res.headers["content-length"]);

  EXPECT_EQ("seed", get(peer.base_url() + "/db/seed", {{"X-App-Token", "app-secret"}}).body);
  // A wrong token and, on the next line, no token at all are both refused with 403 rather than
  // 404.
  EXPECT_EQ(403, get(peer.base_url() + "/db/seed", {{"X-App-Token", "guess"}}).status);
  EXPECT_EQ(403, get(peer.base_url() + "/db/seed").status);
}

TEST(WorkerPeerContractTest, MissingDatabaseCopyIs404) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  // No --latest-db was given, so with the right token the missing copy answers 404, not the 403 of
  // a bad token.
  EXPECT_EQ(404, get(peer.base_url() + "/db/latest", {{"X-App-Token", "app-secret"}}).status);
}

TEST(WorkerPeerContractTest, EditorPingChecksTheCandidate) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  EXPECT_EQ(200, get(peer.base_url() + "/editor/ping", {{"X-Editor-Token", "editor-secret"}}).status);
  EXPECT_EQ(403, get(peer.base_url() + "/editor/ping", {{"X-Editor-Token", "other"}}).status);
  EXPECT_EQ(403, get(peer.base_url() + "/editor/ping", {{"X-Editor-Token", ""}}).status);
}

TEST(WorkerPeerContractTest, RerankOrdersDocumentsByCloseness) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  OutsideResponse res = post_json(
      peer.base_url() + "/rerank",
      Json{{"query", "the river ganga"},
           {"documents", {"a mountain pass", "the river ganga flows", "stone temple"}}});
  ASSERT_TRUE(res.ok()) << res.error_text;
  Json results = Json::parse(res.body)["results"];
  ASSERT_EQ(3u, results.size());
  // Only the document at index 1 repeats the whole query, so it must rank first; only the top two
  // scores are compared, so the rest may come in any order.
  EXPECT_EQ(1, results[0]["index"]);
  EXPECT_GE(results[0]["relevance_score"].get<double>(), results[1]["relevance_score"].get<double>());
}

TEST(WorkerPeerContractTest, RequestsOutsideTheContractAreRefused) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  struct Case { const char* path; Json body; int status; };
  const HeaderList editor = {{"X-Editor-Token", "editor-secret"}};
  // Each case must be refused with its status: an unknown input_type, 97 texts, keys that climb
  // out with .. or start at /, a copy from a missing source (404), 1001 keys in one batch, and a
  // point whose id is "x".
  const Case cases[] = {
      {"/embed", Json{{"texts", Json::array({"a"})}, {"input_type", "other"}}, 422},
      {"/embed", Json{{"texts", std::vector<std::string>(97, "a")}, {"input_type", "search_query"}}, 422},
      {"/r2/delete", Json{{"key", "../outside"}}, 422},
      {"/r2/delete", Json{{"key", "/etc/passwd"}}, 422},
      {"/r2/copy", Json{{"src_key", "documents/none"}, {"dst_key", "documents/x"}}, 404},
      {"/r2/delete-batch", Json{{"keys", std::vector<std::string>(1001, "k")}}, 422},
      {"/qdrant/upsert", Json{{"points", Json::array({Json{{"id", "x"}}})}}, 422},
  };
  for (const Case& c : cases) {
    // The editor token is valid in every case, so each refusal comes from the body; the message
    // shows the path and the first 80 characters of the body.
    EXPECT_EQ(c.status, post_json(peer.base_url() + c.path, c.body, editor).status)
        << c.path << " " << c.body.dump().substr(0, 80);
  }
  OutsideRequest upload;
  upload.method = "POST";
  upload.url = peer.base_url() + "/r2/upload";
  // Uploads name their key in the X-Object-Key header instead of the body, so the same .. check
  // must hold there.
  upload.headers = {{"X-Object-Key", "a/../../b"}};
  upload.secret_headers = editor;
  upload.body = "x";
  EXPECT_EQ(422, outside_call(upload).status);
}

TEST(WorkerPeerContractTest, PlainHttpForQuickTests) {
  WorkerPeerOptions options;
  options.tls = false;
  WorkerPeer peer(options);
  ASSERT_TRUE(peer.started());
  // rfind from position 0 returns 0 only when the URL starts with the plain-HTTP loopback prefix.
  EXPECT_EQ(0u, peer.base_url().rfind("http://127.0.0.1:", 0));
  OutsideResponse res = post_json(peer.base_url() + "/r2/exists", Json{{"key", "a"}});
  ASSERT_TRUE(res.ok()) << res.error_text;
  // The body is matched as exact text, so the peer must answer compact JSON with no spaces.
  EXPECT_EQ("{\"exists\":false}", res.body);
}

TEST(WorkerPeerContractTest, ClientCertificateOfAnotherCaIsRefused) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  test::TempDir other_dir;
  test::TestPki other = test::make_test_pki(other_dir.str());
  auto [key, csr] = test::make_key_and_csr("intruder");
  OutsideRequest req;
  req.method = "POST";
  req.url = peer.base_url() + "/r2/exists";
  req.body = "{\"key\": \"a\"}";
  // A second, unrelated PKI made just for this test issues the certificate, so the peer must
  // reject it.
  req.tls.client_cert_pem = test::issue_client_cert(other, csr, 3, -60, 3600);
  req.tls.client_key_pem = key;
  OutsideResponse res = outside_call(req);
  // The call must fail at the transport, not with an HTTP status; the status is printed only to
  // explain a failure.
  EXPECT_NE(OutsideError::kNone, res.error) << "status " << res.status;
  // An empty request log shows that the connection was cut before any request reached the peer.
  EXPECT_TRUE(peer.requests().empty());
}

TEST(WorkerPeerContractTest, RequiredClientCertificate) {
  WorkerPeerOptions options;
  options.extra_args = {"--require-client-cert"};
  WorkerPeer peer(options);
  ASSERT_TRUE(peer.started());
  OutsideResponse res = post_json(peer.base_url() + "/r2/exists", Json{{"key", "a"}});
  EXPECT_NE(OutsideError::kNone, res.error) << "accepted without a certificate";
  // The device is registered only after the call without a certificate has failed; the next call
  // then uses the TLS settings from get_ssl_context and must succeed.
  peer.register_device("reader@example.org");
  OutsideRequest req;
  req.method = "POST";
  req.url = peer.base_url() + "/r2/exists";
  req.body = "{\"key\": \"a\"}";
  req.tls = get_ssl_context();
  EXPECT_TRUE(outside_call(req).ok());
}

}  // namespace
}  // namespace ombrel
