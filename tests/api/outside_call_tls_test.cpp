// Outside calls over TLS with a test CA: redirects followed by us, tokens
// kept from other origins, and method changes on redirect.

#include "ombrel/core/outside_call.h"

#include <httplib.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/serve_in_background.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace ombrel {
namespace {

// An HTTPS server of the test CA on an ephemeral loopback port.
class TlsServer {
 public:
  // The server reads its certificate and key from the test PKI files. SetUp has already pointed
  // SSL_CERT_FILE at the test CA before any test builds a server.
  explicit TlsServer(const test::TestPki& pki)
      : svr_(pki.server_cert_path.c_str(), pki.server_key_path.c_str()) {
    // The port is bound here, before run(), so url() can give the addresses of redirect targets
    // while routes are still being registered; every test registers all its routes before calling
    // run().
    port_ = svr_.bind_to_any_port("127.0.0.1");
  }
  void run() {
    thread_ = test::serve_in_background(svr_);
  }
  // stop() comes before the join so the background serving thread can finish; joining first would
  // wait on a server that is still listening.
  ~TlsServer() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::SSLServer& svr() { return svr_; }
  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  httplib::SSLServer svr_;
  int port_ = -1;
  std::thread thread_;
};

class OutsideCallTlsTest : public ::testing::Test {
 protected:
  // Any earlier SSL_CERT_FILE is kept in saved_ so TearDown can put it back. An empty saved_ means
  // the variable was unset or set to empty, and TearDown then removes it.
  void SetUp() override {
    pki_ = test::make_test_pki(dir_.str());
    if (const char* v = getenv("SSL_CERT_FILE")) saved_ = v;
    setenv("SSL_CERT_FILE", pki_.ca_cert_path.c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty()) unsetenv("SSL_CERT_FILE");
    else setenv("SSL_CERT_FILE", saved_.c_str(), 1);
  }

  test::TempDir dir_;
  test::TestPki pki_;
  std::string saved_;
};

// What a landing route saw.
struct Seen {
  std::mutex mutex;
  std::map<std::string, std::string> last;  // path -> "method token body"
};

// A missing header is recorded as "-", so a GET with no body that carried only X-Public is stored
// as "GET - p ". Entries are keyed by path, so each hit replaces the one before it for that path.
void record(Seen& seen, const httplib::Request& req) {
  std::lock_guard<std::mutex> lock(seen.mutex);
  std::string token = req.has_header("X-App-Token") ? req.get_header_value("X-App-Token") : "-";
  std::string pub = req.has_header("X-Public") ? req.get_header_value("X-Public") : "-";
  seen.last[req.path] = req.method + " " + token + " " + pub + " " + req.body;
}

TEST_F(OutsideCallTlsTest, TokensStayWithTheirOriginAcrossRedirects) {
  TlsServer a(pki_), b(pki_);
  Seen seen;
  // Both servers serve /land, so the entry for "/land" shows whichever server the last chain ended
  // on.
  for (TlsServer* s : {&a, &b}) {
    s->svr().Get("/land", [&seen](const httplib::Request& req, httplib::Response& res) {
      record(seen, req);
      res.set_content("landed", "text/plain");
    });
  }
  std::string other = b.url("localhost", "/land");
  a.svr().Get("/away", [other](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other);
  });
  a.svr().Get("/same", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/land");
  });
  // Leaves the origin and comes back: the token stays behind.
  std::string back = a.url("127.0.0.1", "/land");
  b.svr().Get("/bounce", [back](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(back);
  });
  std::string bounce = b.url("localhost", "/bounce");
  a.svr().Get("/round", [bounce](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(bounce);
  });
  a.run();
  b.run();

  // X-Public is sent as an ordinary header and is expected on every hop. X-App-Token is a secret
  // header and is expected only while the chain has not left the first origin.
  OutsideRequest req;
  req.headers = {{"X-Public", "p"}};
  req.secret_headers = {{"X-App-Token", "s3cret"}};
  // Five is more than the longest chain here, which has two redirects through /round, so the limit
  // never ends these calls.
  req.max_redirects = 5;

  req.url = a.url("127.0.0.1", "/same");
  OutsideResponse res = outside_call(req);
  ASSERT_TRUE(res.ok()) << res.error_text;
  EXPECT_EQ("GET s3cret p ", seen.last["/land"]) << "same origin keeps the token";

  req.url = a.url("127.0.0.1", "/away");
  res = outside_call(req);
  ASSERT_TRUE(res.ok()) << res.error_text;
  EXPECT_EQ("landed", res.body);
  EXPECT_EQ(other, res.final_url);
  EXPECT_EQ("GET - p ", seen.last["/land"]) << "another host and port gets no token";

  // Clearing is needed because /away already left "GET - p " under "/land". Without it, the check
  // below would also pass if /round never reached /land.
  seen.last.clear();
  req.url = a.url("127.0.0.1", "/round");
  res = outside_call(req);
  ASSERT_TRUE(res.ok()) << res.error_text;
  EXPECT_EQ("GET - p ", seen.last["/land"]) << "a chain that left the origin keeps no token";
}

TEST_F(OutsideCallTlsTest, RedirectMethodRulesAndLimit) {
  TlsServer a(pki_);
  Seen seen;
  a.svr().Get("/land", [&seen](const httplib::Request& req, httplib::Response& res) {
    record(seen, req);
    res.set_content("ok", "text/plain");
  });
  a.svr().Post("/land", [&seen](const httplib::Request& req, httplib::Response& res) {
    record(seen, req);
    res.set_content("ok", "text/plain");
  });
  a.svr().Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/land", 303);
  });
  a.svr().Post("/temporary", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/land", 307);
  });
  a.svr().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop");
  });
  a.run();

  OutsideRequest req;
  // This is a POST with a body. After the 303 the landing request is expected as a GET with no
  // body ("GET - - "). After the 307 it keeps both the method and "payload".
  req.method = "POST";
  req.body = "payload";
  req.max_redirects = 3;
  req.url = a.url("127.0.0.1", "/see-other");
  ASSERT_TRUE(outside_call(req).ok());
  EXPECT_EQ("GET - - ", seen.last["/land"]);

  req.url = a.url("127.0.0.1", "/temporary");
  ASSERT_TRUE(outside_call(req).ok());
  EXPECT_EQ("POST - - payload", seen.last["/land"]);

  // /loop redirects to itself with no end. With a limit of 3, the call must stop with kRedirect.
  OutsideRequest loop;
  loop.url = a.url("localhost", "/loop");
  loop.max_redirects = 3;
  EXPECT_EQ(OutsideError::kRedirect, outside_call(loop).error);
}

TEST_F(OutsideCallTlsTest, StreamedBodyHoldsOnlyTheLastHop) {
  TlsServer a(pki_);
  a.svr().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("this page has moved", "text/plain");
    // The first hop has a body of its own. Only the 100000 bytes from /file may reach on_body, so
    // the streamed text would not match if the redirect response's body were passed on too.
    res.set_redirect("/file");
  });
  a.svr().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'F'), "application/octet-stream");
  });
  a.run();
  std::string streamed;
  OutsideRequest req;
  req.url = a.url("127.0.0.1", "/moved");
  // A limit of 1 allows exactly the single hop from /moved to /file.
  req.max_redirects = 1;
  req.on_body = [&streamed](std::string_view bytes) {
    streamed.append(bytes);
    // The callback returns true on every chunk so the transfer keeps going.
    return true;
  };
  OutsideResponse res = outside_call(req);
  ASSERT_TRUE(res.ok()) << res.error_text;
  EXPECT_EQ(std::string(100000, 'F'), streamed);
}

TEST_F(OutsideCallTlsTest, ClientKeyMustMatchItsCertificate) {
  // A key that does not belong to the certificate fails the call, whatever
  // the server would have decided.
  TlsServer a(pki_);
  a.svr().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  a.run();
  auto [key1, csr1] = test::make_key_and_csr("one");
  auto [key2, csr2] = test::make_key_and_csr("two");
  OutsideRequest req;
  req.url = a.url("127.0.0.1", "/x");
  // The certificate is issued for csr1, so key1 belongs to it and key2 does not. The same
  // certificate is used for both calls; only the key changes.
  req.tls.client_cert_pem = test::issue_client_cert(pki_, csr1, 5, -60, 3600);
  req.tls.client_key_pem = key2;
  OutsideResponse res = outside_call(req);
  EXPECT_EQ(OutsideError::kTls, res.error) << res.error_text;

  req.tls.client_key_pem = key1;
  EXPECT_TRUE(outside_call(req).ok());
}

}  // namespace
}  // namespace ombrel
