// Outside calls over plain HTTP on loopback: URL rules, bodies, streaming,
// the per-wait time-out and redirects. TLS cases are in
// tests/api/worker_tls_test.cpp against the worker peer.

#include "ombrel/core/outside_call.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/serve_in_background.h"
#include "tests/support/wait_until.h"

namespace ombrel {
namespace {

TEST(LoopbackHostTest, KnownHosts) {
  struct Case { const char* host; bool loopback; };
  const Case cases[] = {
      {"127.0.0.1", true},      {"127.8.9.10", true},   {"localhost", true},
      {"LOCALHOST", true},      {"::1", true},          {"[::1]", true},
      {"128.0.0.1", false},     {"10.0.0.1", false},    {"example.com", false},
      {"localhost.evil", false}, {"127.0.0.1.nip.io", false}, {"::2", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.loopback, is_loopback_host(c.host)) << "host: " << c.host;
  }
}

TEST(AllowedUrlTest, OnlyHttpsOrLoopbackHttp) {
  struct Case { const char* url; bool allowed; };
  const Case cases[] = {
      {"https://worker.example.com/embed", true},
      {"https://127.0.0.1:9/x", true},
      {"http://127.0.0.1:8000/api", true},
      {"http://localhost:1/", true},
      {"http://[::1]:5/", true},
      {"http://example.com/", false},
      {"http://10.1.2.3/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"/embed", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.allowed, is_allowed_outside_url(c.url)) << "url: " << c.url;
  }
}

TEST(OutsideCallTest, RefusedUrlSendsNothing) {
  OutsideRequest req;
  req.url = "http://example.com/embed";
  OutsideResponse res = outside_call(req);
  EXPECT_EQ(OutsideError::kRefusedUrl, res.error);
  EXPECT_FALSE(res.ok());
  EXPECT_THROW(require_ok(res, "GET /embed"), OutsideCallError);
}

TEST(OutsideCallTest, HeaderWithLineBreakIsRefused) {
  const HeaderList bad[] = {
      {{"X-Object-Key", "a\r\nX-Injected: 1"}},
      {{"X-Object-Key", std::string("a\0b", 3)}},
      {{"X-Bad:Name", "v"}},
      {{"", "v"}},
  };
  for (const HeaderList& headers : bad) {
    OutsideRequest req;
    req.url = "http://127.0.0.1:9/";
    req.headers = headers;
    EXPECT_EQ(OutsideError::kBadRequest, outside_call(req).error) << headers[0].first;
    req.headers.clear();
    req.secret_headers = headers;
    EXPECT_EQ(OutsideError::kBadRequest, outside_call(req).error) << headers[0].first;
  }
}

// A loopback HTTP server on an ephemeral port, run on its own thread.
class LocalServer {
 public:
  explicit LocalServer(httplib::Server& svr) : svr_(svr) {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = test::serve_in_background(svr_);
  }
  ~LocalServer() {
    svr_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server& svr_;
  int port_ = -1;
  std::thread thread_;
};

TEST(OutsideCallTest, PostsBodyAndHeadersAndReadsReply) {
  httplib::Server svr;
  std::string seen_body, seen_token, seen_type;
  svr.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    seen_token = req.get_header_value("X-Editor-Token");
    seen_type = req.get_header_value("Content-Type");
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content("{\"ok\": true}", "application/json");
  });
  LocalServer server(svr);

  OutsideRequest req;
  req.method = "POST";
  req.url = server.url("/echo");
  req.body = "{\"a\": 1}";
  req.headers = {{"Content-Type", "application/json"}};
  req.secret_headers = {{"X-Editor-Token", "tok"}};
  OutsideResponse res = outside_call(req);
  ASSERT_EQ(OutsideError::kNone, res.error) << res.error_text;
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(201, res.status);
  EXPECT_EQ("{\"ok\": true}", res.body);
  EXPECT_EQ("yes", res.headers["x-reply"]);
  EXPECT_EQ("{\"a\": 1}", seen_body);
  EXPECT_EQ("application/json", seen_type);
  EXPECT_EQ("tok", seen_token);
}

// The HTTP library drops empty header values, so the request head is read
// from a raw socket: an empty token must still go out as a header.
TEST(OutsideCallTest, EmptySecretHeaderIsStillSent) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(fd, 1));
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string head;
  std::thread server([fd, &head] {
    int conn = accept(fd, nullptr, nullptr);
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)!write(conn, reply, sizeof reply - 1);
    close(conn);
  });
  OutsideRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/qdrant/delete";
  req.body = "{}";
  req.secret_headers = {{"X-Editor-Token", ""}};
  OutsideResponse res = outside_call(req);
  server.join();
  close(fd);
  EXPECT_EQ(204, res.status) << res.error_text;
  EXPECT_NE(std::string::npos, head.find("\r\nX-Editor-Token:\r\n")) << head;
  EXPECT_EQ(std::string::npos, head.find("Expect:")) << head;
}

TEST(OutsideCallTest, ErrorStatusIsNotOk) {
  httplib::Server svr;
  svr.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("boom", "text/plain");
  });
  LocalServer server(svr);
  OutsideRequest req;
  req.url = server.url("/fail");
  OutsideResponse res = outside_call(req);
  EXPECT_EQ(OutsideError::kNone, res.error);
  EXPECT_EQ(500, res.status);
  EXPECT_FALSE(res.ok());
  try {
    require_ok(res, "GET /fail");
    FAIL() << "no exception";
  } catch (const OutsideCallError& e) {
    EXPECT_EQ(500, e.status());
    EXPECT_STREQ("GET /fail failed: HTTP 500", e.what());
  }
}

TEST(OutsideCallTest, StreamsBodyAsItArrives) {
  // Each line is sent only once the caller has been handed the one before,
  // so the caller sees the body piece by piece whatever the machine's pace.
  std::atomic<int> handed{0};
  httplib::Server svr;
  svr.Get("/lines", [&handed](const httplib::Request&, httplib::Response& res) {
    auto n = std::make_shared<int>(0);
    res.set_chunked_content_provider("application/x-ndjson", [n, &handed](size_t, httplib::DataSink& sink) {
      if (*n == 3) {
        sink.done();
        return true;
      }
      for (int i = 0; i < 6000 && handed < *n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::string line = "{\"i\": " + std::to_string((*n)++) + "}\n";
      return sink.write(line.data(), line.size());
    });
  });
  LocalServer server(svr);
  std::vector<std::string> pieces;
  OutsideRequest req;
  req.url = server.url("/lines");
  req.on_body = [&](std::string_view bytes) {
    pieces.emplace_back(bytes);
    handed = static_cast<int>(pieces.size());
    return true;
  };
  OutsideResponse res = outside_call(req);
  ASSERT_TRUE(res.ok()) << res.error_text;
  EXPECT_TRUE(res.body.empty());
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ("{\"i\": 0}\n{\"i\": 1}\n{\"i\": 2}\n", joined);
  EXPECT_GE(pieces.size(), 3u);  // one piece per chunk at least
}

TEST(OutsideCallTest, SinkCanStopTheTransfer) {
  httplib::Server svr;
  svr.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'x'), "text/plain");
  });
  LocalServer server(svr);
  OutsideRequest req;
  req.url = server.url("/big");
  req.on_body = [](std::string_view) { return false; };
  OutsideResponse res = outside_call(req);
  EXPECT_EQ(OutsideError::kAborted, res.error);
}

// The time-out bounds each wait for data: a slow but steady stream
// completes, a stall longer than the limit fails as a time-out.
TEST(OutsideCallTest, TimeOutBoundsEachWaitNotTheTransfer) {
  using Clock = std::chrono::steady_clock;
  constexpr double kWaitSeconds = 5;
  httplib::Server svr;
  // One byte a step, each only once the client has taken the one before (a
  // minute at most), until the stream has lasted a second longer than the
  // client's wait (which libcurl checks about once a second): every wait is
  // a step, far shorter than the limit, and the whole is longer.
  std::atomic<int> received{0};
  std::atomic<int> sent{0};
  svr.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    const Clock::time_point start = Clock::now();
    res.set_chunked_content_provider("text/plain", [&, start](size_t, httplib::DataSink& sink) {
      test::wait_until([&] { return received >= sent; });
      if (std::chrono::duration<double>(Clock::now() - start).count() > kWaitSeconds + 1) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the trickle's pace
      ++sent;
      return sink.write("x", 1);
    });
  });
  // Stalls until the test is done with it (libcurl checks the wait about
  // once a second, so the stall must outlast the limit by more than that).
  std::atomic<bool> released{false};
  svr.Get("/stall", [&released](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 6000 && !released; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    res.set_content("late", "text/plain");
  });
  LocalServer server(svr);

  OutsideRequest trickle;
  trickle.url = server.url("/trickle");
  trickle.timeout_seconds = kWaitSeconds;
  std::string body;
  trickle.on_body = [&](std::string_view bytes) {
    body.append(bytes);
    received = static_cast<int>(body.size());
    return true;
  };
  OutsideResponse ok = outside_call(trickle);
  EXPECT_TRUE(ok.ok()) << ok.error_text;
  EXPECT_LT(1, sent.load());
  EXPECT_EQ(std::string(static_cast<std::size_t>(sent.load()), 'x'), body);

  OutsideRequest stall;
  stall.url = server.url("/stall");
  stall.timeout_seconds = 0.6;
  OutsideResponse late = outside_call(stall);
  released = true;
  EXPECT_EQ(OutsideError::kTimeout, late.error);
  EXPECT_EQ(0, late.status);
}

TEST(OutsideCallTest, ConnectionRefusedIsConnectFailure) {
  // A port that was free a moment ago: bound, then closed without listening.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  OutsideRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  req.timeout_seconds = 2;
  OutsideResponse res = outside_call(req);
  EXPECT_EQ(OutsideError::kConnect, res.error) << res.error_text;
}

TEST(OutsideCallTest, RedirectsAreReturnedUnlessAskedFor) {
  httplib::Server svr;
  svr.Get("/from", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/to");
  });
  LocalServer server(svr);
  OutsideRequest req;
  req.url = server.url("/from");
  OutsideResponse res = outside_call(req);
  EXPECT_EQ(OutsideError::kNone, res.error);
  EXPECT_EQ(302, res.status);

  // Followed only to https: a plain-HTTP target is refused.
  req.max_redirects = 5;
  res = outside_call(req);
  EXPECT_EQ(OutsideError::kRedirect, res.error);
}

}  // namespace
}  // namespace ombrel
