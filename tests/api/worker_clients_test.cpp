// The worker clients against the loopback worker peer over TLS with a test
// CA: client certificates, SSL_CERT_FILE, embedding batches, the vector
// index, the object store, signed links and the failures that surface.

#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ombrel/core/config.h"
#include "ombrel/core/device.h"
#include "ombrel/core/log.h"
#include "ombrel/core/outside_call.h"
#include "ombrel/embedding/cohere.h"
#include "ombrel/storage/qdrant.h"
#include "ombrel/storage/r2.h"
#include "tests/support/log_capture.h"
#include "tests/support/worker_peer.h"

namespace ombrel {
namespace {

using test::WorkerPeer;
using test::WorkerPeerOptions;

using test::LogCapture;

TEST(WorkerPeerTlsTest, RegisteredDevicePresentsItsCertificate) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  // The first call goes out with no device registered. The second goes out after registration and
  // presents the client certificate, whose subject carries the registered address as CN.
  EXPECT_FALSE(file_exists("documents/1.html"));  // unregistered: no certificate
  peer.register_device("reader@example.org");
  EXPECT_FALSE(file_exists("documents/1.html"));
  // Both calls reach the worker; only the second carries a client subject.
  std::vector<Json> log = peer.requests_to("/r2/exists");
  ASSERT_EQ(2u, log.size());
  EXPECT_TRUE(log[0]["client_subject"].is_null());
  EXPECT_EQ("O=Kestrane Ombrel,CN=reader@example.org", log[1]["client_subject"]);
}

TEST(WorkerPeerTlsTest, ExpiredCertificateIsNotPresented) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  // Registers with an already-expired certificate, as the test name states; the call still goes
  // through, but it presents no certificate.
  peer.register_device("reader@example.org", -60);
  EXPECT_FALSE(file_exists("x"));
  EXPECT_TRUE(peer.requests_to("/r2/exists").at(0)["client_subject"].is_null());
}

TEST(WorkerPeerTlsTest, UnloadableCertificateFailsTheCall) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  peer.register_device("reader@example.org");
  // The certificate file is overwritten while the key stays. The call then fails with kTls before
  // any request is sent.
  std::ofstream(cert_path()) << "not a certificate\n";  // the key is still stored
  try {
    file_exists("x");
    FAIL() << "the call went ahead";
  } catch (const OutsideCallError& e) {
    EXPECT_EQ(OutsideError::kTls, e.error()) << e.what();
  }
  EXPECT_TRUE(peer.requests().empty()) << "nothing was sent";
}

TEST(WorkerPeerTlsTest, ServerIsVerifiedAgainstSslCertFileOnly) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  // The system bundle does not hold the test CA.
  setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  try {
    file_exists("x");
    FAIL() << "a server outside SSL_CERT_FILE was trusted";
  } catch (const OutsideCallError& e) {
    EXPECT_EQ(OutsideError::kTls, e.error()) << e.what();
  }
  // Pointing SSL_CERT_FILE at the test CA makes the same call succeed, so server trust follows
  // this variable.
  setenv("SSL_CERT_FILE", peer.pki().ca_cert_path.c_str(), 1);
  EXPECT_FALSE(file_exists("x"));
}

TEST(EmbedTextsTest, NinetySevenTextsMakeTwoCallsInOrder) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  LogCapture log;
  std::vector<std::string> texts;
  for (int i = 0; i < 97; ++i) texts.push_back("passage number " + std::to_string(i));
  std::vector<Embedding> vectors = embed_texts(texts);
  ASSERT_EQ(97u, vectors.size());
  // Input order is kept: the last text's vector is the one a lone call gives.
  EXPECT_EQ(embed_texts({texts[96]}, "search_query")[0], vectors[96]);
  EXPECT_NE(vectors[0], vectors[96]);

  std::vector<Json> calls = peer.requests_to("/embed");
  // Three /embed requests in all: the two batches for 97 texts (96 + 1), then the single query
  // call made just above.
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(96, calls[0]["texts"]);
  EXPECT_EQ(1, calls[1]["texts"]);
  EXPECT_EQ("search_document", calls[0]["input_type"]);
  EXPECT_EQ("search_query", calls[2]["input_type"]);

  // Each batch's start line comes before its done line, and batch 2 starts only after batch 1 is
  // done, so the batches run one after another.
  std::string text = log.text();
  size_t first = text.find("INFO ombrel.cohere: embed batch 1/2 (96 texts)");
  size_t first_done = text.find("INFO ombrel.cohere: embed batch 1/2 done (");
  size_t second = text.find("INFO ombrel.cohere: embed batch 2/2 (1 texts)");
  size_t second_done = text.find("INFO ombrel.cohere: embed batch 2/2 done (");
  ASSERT_NE(std::string::npos, first) << text;
  ASSERT_NE(std::string::npos, second_done) << text;
  EXPECT_LT(first, first_done);
  EXPECT_LT(first_done, second);
  EXPECT_LT(second, second_done);
}

TEST(EmbedTextsTest, EmptyListMakesNoRequest) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  // An empty input returns at once, with no request to the worker.
  EXPECT_TRUE(embed_texts({}).empty());
  EXPECT_TRUE(peer.requests().empty());
}

TEST(EmbedTextsTest, FailedSecondBatchFailsTheCall) {
  WorkerPeerOptions options;
  // Tells the worker peer to answer the second /embed request with status 500.
  options.extra_args = {"--fail", "/embed:500:2"};
  WorkerPeer peer(options);
  ASSERT_TRUE(peer.started());
  LogCapture log;
  std::vector<std::string> texts(200, "text");
  try {
    // With 96 texts per batch, 200 texts make three batches (96, 96, 8). The second fails, so the
    // 500 status is thrown and the third is never sent.
    embed_texts(texts);
    FAIL() << "no failure";
  } catch (const OutsideCallError& e) {
    EXPECT_EQ(500, e.status());
  }
  EXPECT_EQ(2u, peer.requests_to("/embed").size()) << "the third batch is not sent";
  EXPECT_NE(std::string::npos, log.text().find("ERROR ombrel.cohere: embed batch 2/3 FAILED after "))
      << log.text();
}

TEST(EmbedTextsTest, MissingWorkerUrlIsRefused) {
  WorkerPeer peer;
  ConfigValues values = *config().snapshot();
  // Replaces the configuration with an empty worker URL for this test.
  values.worker_url = "";
  config().replace_for_testing(values);
  try {
    embed_texts({"x"});
    FAIL() << "no failure";
  } catch (const OutsideCallError& e) {
    EXPECT_STREQ("OMBREL_WORKER_URL must be set to use embeddings.", e.what());
  }
  // An empty list still returns empty and never checks the URL.
  EXPECT_TRUE(embed_texts({}).empty());
  // Other calls then go to a URL without scheme or host and fail unsent.
  try {
    file_exists("x");
    FAIL() << "no failure";
  } catch (const OutsideCallError& e) {
    EXPECT_EQ(OutsideError::kRefusedUrl, e.error());
  }
}

TEST(VectorIndexTest, UpsertSearchDeleteRoundTrip) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  std::vector<std::string> texts = {"the river flows to the sea", "a mountain of stone",
                                    "sacred verses of the dawn"};
  std::vector<Embedding> vectors = embed_texts(texts);
  std::vector<ChunkPoint> points;
  for (int i = 0; i < 3; ++i) {
    // Point ids are 100 + i. The third point gets std::nullopt as its last field.
    points.push_back(ChunkPoint{100 + i, vectors[i], 7, i,
                                i == 2 ? std::nullopt : std::optional<std::string>("en")});
  }
  upsert_chunks(points);
  std::vector<SearchHit> hits =
      search_chunks(embed_texts({"a mountain of stone"}, "search_query")[0], 2);
  ASSERT_EQ(2u, hits.size());
  EXPECT_EQ(101, hits[0].id);
  EXPECT_NEAR(1.0, hits[0].score, 1e-9);
  EXPECT_GT(hits[0].score, hits[1].score);

  delete_chunks({101});
  // After 101 is deleted, searching with its own vector returns only the other two points.
  hits = search_chunks(vectors[1]);
  ASSERT_EQ(2u, hits.size());
  for (const SearchHit& h : hits) EXPECT_NE(101, h.id);

  delete_chunks({});  // no request
  upsert_chunks({});  // one request with no points
  // The empty delete sent nothing, so one delete request was made; the empty upsert was still
  // sent, with zero points.
  std::vector<Json> deletes = peer.requests_to("/qdrant/delete");
  ASSERT_EQ(1u, deletes.size());
  // Write requests carry the editor token, and the peer records "ok" when it accepts the token;
  // search requests carry none.
  EXPECT_EQ("ok", deletes[0]["editor_token"]);
  std::vector<Json> upserts = peer.requests_to("/qdrant/upsert");
  ASSERT_EQ(2u, upserts.size());
  EXPECT_EQ(3, upserts[0]["points"]);
  EXPECT_EQ(0, upserts[1]["points"]);
  EXPECT_EQ(0u, peer.requests_to("/qdrant/search").at(0).count("editor_token"));
}

TEST(ObjectStoreTest, UploadListCopyDeleteAndFetchRoundTrip) {
  WorkerPeerOptions options;
  // Makes the worker return two keys per list page, so three objects take two pages.
  options.extra_args = {"--list-page-size", "2"};
  WorkerPeer peer(options);
  ASSERT_TRUE(peer.started());
  LogCapture log;
  EXPECT_EQ("documents/1.html", upload_bytes("<p>one</p>", "documents/1.html", "text/html"));
  upload_bytes("two", "documents/2.html", "text/html");
  // A binary body with a NUL byte and a key with a space; with no content type given, the upload
  // is sent as application/octet-stream.
  upload_bytes(std::string("\0\x01\xff", 3), "images/a b.bin");
  EXPECT_NE(std::string::npos,
            log.text().find("INFO ombrel.r2: upload start: documents/1.html (10 bytes)"));
  EXPECT_NE(std::string::npos, log.text().find("INFO ombrel.r2: upload done: documents/1.html ("));
  std::vector<Json> uploads = peer.requests_to("/r2/upload");
  EXPECT_EQ("text/html", uploads[0]["content_type"]);
  EXPECT_EQ("application/octet-stream", uploads[2]["content_type"]);

  ObjectKeyPage page = list_keys();
  EXPECT_EQ((std::vector<std::string>{"documents/1.html", "documents/2.html"}), page.objects);
  ASSERT_TRUE(page.truncated);
  ASSERT_TRUE(page.cursor);
  // Passing the returned cursor fetches the next page. That cursor is the last key of the previous
  // page, as the list log checks below.
  page = list_keys("", page.cursor);
  EXPECT_EQ((std::vector<std::string>{"images/a b.bin"}), page.objects);
  EXPECT_FALSE(page.truncated);
  EXPECT_FALSE(page.cursor);
  EXPECT_EQ((std::vector<std::string>{"documents/1.html", "documents/2.html"}),
            list_keys("documents/").objects);

  copy_file("documents/1.html", "documents/9.html");
  EXPECT_TRUE(file_exists("documents/9.html"));
  // The second argument to fetch_signed_link is a time limit in seconds; the time-out test passes
  // 0.4.
  EXPECT_EQ("<p>one</p>", fetch_signed_link(generate_presigned_url("documents/9.html"), 60));
  EXPECT_EQ(std::string("\0\x01\xff", 3),
            fetch_signed_link(generate_presigned_url("images/a b.bin", 60), 60));
  delete_file("documents/9.html");
  EXPECT_FALSE(file_exists("documents/9.html"));
  // The batch delete returns the number of keys it deleted.
  EXPECT_EQ(2u, delete_files_batch({"documents/1.html", "documents/2.html"}));
  EXPECT_EQ((std::vector<std::string>{"images/a b.bin"}), list_keys().objects);

  // The list requests carried only what was given.
  std::vector<Json> lists = peer.requests_to("/r2/list");
  EXPECT_TRUE(lists[0]["prefix"].is_null());
  EXPECT_TRUE(lists[0]["cursor"].is_null());
  EXPECT_EQ("documents/2.html", lists[1]["cursor"]);
  EXPECT_EQ("documents/", lists[2]["prefix"]);
  // Every request that carried a token carried the accepted one.
  for (const Json& r : peer.requests()) {
    if (r.contains("editor_token")) {
      EXPECT_EQ("ok", r["editor_token"]) << r.dump();
    }
  }
  // The log must never contain the configured token's text.
  EXPECT_EQ(std::string::npos, log.text().find("editor-secret")) << "a token reached the log";
}

TEST(ObjectStoreTest, TamperedOrExpiredLinkIsRefused) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  upload_bytes("secret text", "documents/5.html", "text/html");
  upload_bytes("other text", "documents/6.html", "text/html");
  std::string good = generate_presigned_url("documents/5.html");
  EXPECT_EQ("secret text", fetch_signed_link(good, 60));

  std::string tampered = good;
  // Flipping the last character between '0' and '1' always changes it.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  std::string other_key = good;
  // Swaps the key inside the link but keeps the old signature.
  other_key.replace(other_key.find("5.html"), 6, "6.html");
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // The expired link is signed with the right secret but has a time 10 s in the past; wrong_token
  // is signed with another secret.
  std::string expired = signed_fetch_link(peer.base_url(), "app-secret", "documents/5.html", now - 10);
  std::string wrong_token =
      signed_fetch_link(peer.base_url(), "guess", "documents/5.html", now + 3600);
  for (const std::string& link : {tampered, other_key, expired, wrong_token}) {
    try {
      fetch_signed_link(link, 60);
      ADD_FAILURE() << "fetched " << link;
    } catch (const OutsideCallError& e) {
      EXPECT_EQ(403, e.status()) << link;
    }
  }
  std::vector<Json> fetches = peer.requests_to("/r2/fetch");
  // One good fetch and four refused ones, each with the worker's verdict recorded.
  ASSERT_EQ(5u, fetches.size());
  EXPECT_EQ("ok", fetches[0]["link"]);
  EXPECT_EQ("bad signature", fetches[1]["link"]);
  EXPECT_EQ("bad signature", fetches[2]["link"]);
  EXPECT_EQ("expired", fetches[3]["link"]);
  EXPECT_EQ("bad signature", fetches[4]["link"]);
}

TEST(ObjectStoreTest, BatchDeleteSendsSlicesOfAThousand) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  std::vector<std::string> keys;
  for (int i = 0; i < 2500; ++i) keys.push_back("documents/" + std::to_string(i) + ".html");
  // 2500 keys go out in slices of at most 1000: 1000, 1000 and 500.
  EXPECT_EQ(2500u, delete_files_batch(keys));
  std::vector<Json> calls = peer.requests_to("/r2/delete-batch");
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(1000, calls[0]["keys"]);
  EXPECT_EQ(1000, calls[1]["keys"]);
  EXPECT_EQ(500, calls[2]["keys"]);
  EXPECT_EQ(0u, delete_files_batch({}));
  // The empty batch sent nothing, so the count stays at three.
  EXPECT_EQ(3u, peer.requests_to("/r2/delete-batch").size());
}

TEST(ObjectStoreTest, WrongEditorTokenFailsWritesButNotReads) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  LogCapture log;
  // An empty token is still sent, and the worker refuses it with 403.
  config().set_editor_token("");  // not an editor: still sent, refused by the worker
  try {
    upload_bytes("x", "documents/1.html", "text/html");
    FAIL() << "upload accepted";
  } catch (const OutsideCallError& e) {
    EXPECT_EQ(403, e.status());
  }
  EXPECT_NE(std::string::npos,
            log.text().find("ERROR ombrel.r2: upload FAILED: documents/1.html after "));
  EXPECT_THROW(delete_file("documents/1.html"), OutsideCallError);
  EXPECT_NE(std::string::npos, log.text().find("ERROR ombrel.r2: worker FAILED: /r2/delete after "));
  // The read still works without editor rights and answers false rather than throwing.
  EXPECT_FALSE(file_exists("documents/1.html"));
  config().set_editor_token("wrong");
  EXPECT_THROW(copy_file("a", "b"), OutsideCallError);
  std::vector<Json> copies = peer.requests_to("/r2/copy");
  // A wrong token reaches the worker and is recorded as refused.
  EXPECT_EQ("refused", copies.at(0)["editor_token"]);
}

TEST(WorkerFailureTest, ErrorStatusAndTimeOutSurface) {
  WorkerPeerOptions options;
  options.extra_args = {"--fail", "/r2/exists:500"};
  // The peer holds every /r2/fetch request unanswered, so the fetch can only end by its own time
  // limit.
  options.held = {{"/r2/fetch"}};  // never released: the fetch waits past its limit
  WorkerPeer peer(options);
  ASSERT_TRUE(peer.started());
  LogCapture log;
  try {
    file_exists("documents/1.html");
    FAIL() << "no failure";
  } catch (const OutsideCallError& e) {
    // An HTTP error status surfaces as status 500 with no transport error.
    EXPECT_EQ(OutsideError::kNone, e.error());
    EXPECT_EQ(500, e.status());
  }
  EXPECT_NE(std::string::npos, log.text().find("ERROR ombrel.r2: worker FAILED: /r2/exists after "));

  try {
    // The 0.4 s limit runs out while the held fetch waits, which gives kTimeout. The message must
    // not include the link's sig= parameter.
    fetch_signed_link(generate_presigned_url("documents/1.html"), 0.4);
    FAIL() << "no time-out";
  } catch (const OutsideCallError& e) {
    EXPECT_EQ(OutsideError::kTimeout, e.error()) << e.what();
    EXPECT_EQ(std::string::npos, std::string(e.what()).find("sig=")) << e.what();
  }
}

}  // namespace
}  // namespace ombrel
