// Request limits and connection handling of the HTTP app, over raw loopback
// sockets: request framing (malformed and over-long heads, Connection:
// close, bodies skipped unread), body size (413), encoded bodies (415),
// requests without a body length, ranges (206, whole, 416), slow heads,
// slow bodies and idle connections.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/http/app.h"
#include "service/http/replies.h"
#include "tests/support/api_harness.h"
#include "tests/support/process_memory.h"

namespace ombrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The resident memory of this process (the app runs in it), in MB.
double rss_mb() { return test::process_status_mb("VmRSS"); }

// One raw client connection.
class RawSocket {
 public:
  explicit RawSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(RawSocket&& o) noexcept : fd_(o.fd_), connected_(o.connected_) { o.fd_ = -1; }
  RawSocket(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads until the peer closes, a whole reply (head and Content-Length
  // body) has come, or `timeout` seconds pass.
  std::string read_reply(double timeout) {
    return read_while(timeout, [](const std::string& got) { return !reply_complete(got); });
  }
  // True when the peer has closed the connection within `timeout` seconds.
  bool closed_within(double timeout) {
    read_reply(timeout);
    return closed_;
  }
  // Everything the peer sends until it closes the connection (or `timeout`
  // seconds pass: then closed() is false).
  std::string read_until_closed(double timeout) {
    return read_while(timeout, [](const std::string&) { return true; });
  }
  bool closed() const { return closed_; }
  // Reads until `marker` has come (or the peer closes, or `timeout` passes).
  std::string read_until(const std::string& marker, double timeout) {
    return read_while(timeout, [&marker](const std::string& got) { return got.find(marker) == std::string::npos; });
  }
  // True when nothing has arrived and the peer has not closed, this instant.
  bool quiet_now() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  // Reads while `more` says so of what has come, the peer has not closed
  // and `timeout` seconds have not passed.
  template <typename More>
  std::string read_while(double timeout, More more) {
    std::string got;
    const auto end = Clock::now() + std::chrono::duration<double>(timeout);
    while (!closed_ && more(got) && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      int ms = static_cast<int>(std::chrono::duration<double, std::milli>(end - Clock::now()).count());
      if (::poll(&p, 1, std::max(ms, 1)) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  static bool reply_complete(const std::string& got) {
    std::size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    std::string lower = got.substr(0, head);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::size_t cl = lower.find("content-length: ");
    if (cl == std::string::npos) return false;
    std::size_t len = std::stoul(lower.substr(cl + 16));
    return got.size() >= head + 4 + len;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

int status_of(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0) return -1;
  return std::stoi(reply.substr(9, 3));
}

std::string body_of(const std::string& reply) {
  std::size_t head = reply.find("\r\n\r\n");
  return head == std::string::npos ? "" : reply.substr(head + 4);
}

std::string header_of(const std::string& reply, const std::string& name) {
  std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

// How many replies of the server `text` holds.
int replies_in(const std::string& text) {
  int n = 0;
  for (std::size_t at = text.find("HTTP/1."); at != std::string::npos; at = text.find("HTTP/1.", at + 1)) {
    ++n;
  }
  return n;
}

// Calls of the probe route, which answers with the size of the body it got.
std::atomic<int> probe_calls{0};

class HttpLimitsTest : public ::testing::Test {
 protected:
  explicit HttpLimitsTest(service::ServerLimits limits = service::service_server_limits())
      : api(options(limits)) {
    probe_calls = 0;
  }
  static HarnessOptions options(const service::ServerLimits& limits) {
    HarnessOptions o;
    o.limits = limits;
    o.extra_routes = [](service::App& app) {
      app.add("POST", "/api/test/probe", [](service::Call& c) {
        ++probe_calls;
        service::reply_json(c.res, Json{{"bytes", c.req.body.size()}});
      });
    };
    return o;
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(api.port()) + "\r\n"; }
  // Sends `request` on a new connection and returns the reply.
  std::string exchange(const std::string& request, double timeout = 60) {
    RawSocket s(api.port());
    EXPECT_TRUE(s.connected());
    s.send(request);
    return s.read_reply(timeout);
  }
  ApiHarness api;
};

// A head that cannot be framed gets one reply, its 400, and the connection
// ends: nothing after the bad line is read as a request of its own, also a
// line shaped like a request line.
TEST_F(HttpLimitsTest, MalformedHeadGetsOneReplyAndTheConnectionCloses) {
  const std::string hidden = "POST /api/test/probe HTTP/1.1\r\n" + host() + "Content-Length: 0\r\n\r\n";
  struct Case {
    std::string head;
    const char* detail;
  };
  const Case cases[] = {
      {"BOGUS\r\n" + hidden, "Malformed request line"},
      {"GET /api/health\r\n" + hidden, "Malformed request line"},
      {"GET  /api/health HTTP/1.1\r\n" + hidden, "Malformed request line"},
      {"GET /api/health HTTP/2.0\r\n" + hidden, "Malformed request line"},
      {std::string("GET /api/he\0alth HTTP/1.1\r\n", 27) + hidden, "Malformed request line"},
      {"\r\n" + hidden, "Malformed request line"},
      // A request line hidden among the headers.
      {"GET /api/health HTTP/1.1\r\n" + host() + hidden, "Malformed header line"},
      {"GET /api/health HTTP/1.1\r\n" + host() + " folded: line\r\n\r\n" + hidden, "Malformed header line"},
      {"GET /api/health HTTP/1.1\r\n" + host() + "Bad Name: x\r\n\r\n" + hidden, "Malformed header line"},
      {"GET /api/health HTTP/1.1\r\n" + host() + "X: a\nPOST /api/test/probe HTTP/1.1\r\n\r\n" + hidden,
       "Malformed header line"},
  };
  for (const Case& c : cases) {
    RawSocket s(api.port());
    ASSERT_TRUE(s.connected());
    s.send(c.head);
    std::string got = s.read_until_closed(60);
    const std::string shown = c.head.substr(0, 40);
    EXPECT_TRUE(s.closed()) << shown;
    EXPECT_EQ(1, replies_in(got)) << shown << ": " << got;
    EXPECT_EQ(400, status_of(got)) << shown;
    EXPECT_EQ(std::string("{\"detail\": \"") + c.detail + "\"}", body_of(got)) << shown;
    EXPECT_EQ("close", header_of(got, "Connection")) << shown;
  }
  EXPECT_EQ(0, probe_calls.load());
}

// A body that a refusal leaves unread is still the body: its bytes never
// become the next request, and the connection goes on after it.
TEST_F(HttpLimitsTest, UnreadBodyIsSkippedNotReadAsARequest) {
  const std::string smuggled = "POST /api/test/probe HTTP/1.1\r\n" + host() + "Content-Length: 0\r\n\r\n";
  RawSocket s(api.port());
  s.send("POST /api/test/probe HTTP/1.1\r\nHost: elsewhere.example\r\nContent-Length: " +
         std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
  std::string first = s.read_reply(60);
  EXPECT_EQ(421, status_of(first)) << first;
  s.send("GET /api/health HTTP/1.1\r\n" + host() + "\r\n");
  std::string second = s.read_reply(60);
  EXPECT_EQ(200, status_of(second)) << second;
  EXPECT_NE(std::string::npos, body_of(second).find("\"healthy\""));
  EXPECT_EQ(0, probe_calls.load());
}

// Connection: close, in any letter case or beside other tokens, and
// HTTP/1.0 without keep-alive: one reply, marked so, then the connection
// ends, also when another request was sent behind it.
TEST_F(HttpLimitsTest, ConnectionCloseEndsTheConnectionAfterTheReply) {
  const std::string behind = "GET /api/health HTTP/1.1\r\n" + host() + "\r\n";
  for (const std::string& head :
       {"GET /api/health HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n",
        "GET /api/health HTTP/1.1\r\n" + host() + "Connection: Close\r\n\r\n",
        "GET /api/health HTTP/1.1\r\n" + host() + "Connection: keep-alive, close\r\n\r\n",
        "GET /api/health HTTP/1.0\r\n" + host() + "\r\n",
        "POST /api/test/probe HTTP/1.1\r\n" + host() + "Connection: close\r\nContent-Length: 3\r\n\r\nabc"}) {
    RawSocket s(api.port());
    s.send(head + behind);
    std::string got = s.read_until_closed(60);
    EXPECT_TRUE(s.closed()) << head;
    EXPECT_EQ(1, replies_in(got)) << head << got;
    EXPECT_EQ(200, status_of(got)) << head << got;
    EXPECT_EQ("close", header_of(got, "Connection")) << head;
  }
  EXPECT_EQ(1, probe_calls.load());
}

// The head limit counts every byte of the head, its last line included; a
// header line over 8 KB is refused as such, a request line over 8 KB as a
// target too long. Each gets its one reply and the connection ends.
TEST_F(HttpLimitsTest, OverLongHeadsAndLinesAreRefused) {
  std::string many_headers;
  for (int i = 0; many_headers.size() < 65 * 1024; ++i) {
    many_headers += "X-Pad-" + std::to_string(i) + ": " + std::string(100, 'p') + "\r\n";
  }
  struct Case {
    std::string head;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {"GET /api/health HTTP/1.1\r\n" + host() + many_headers + "\r\n", 431,
       "Request header fields too large"},
      {"GET /api/health HTTP/1.1\r\n" + host() + "X-Long: " + std::string(8 * 1024, 'l') + "\r\n\r\n", 431,
       "Request header line too long"},
      {"GET /api/health?q=" + std::string(9 * 1024, 'q') + " HTTP/1.1\r\n" + host() + "\r\n", 414,
       "Request line too long"},
  };
  for (const Case& c : cases) {
    RawSocket s(api.port());
    s.send(c.head);
    std::string got = s.read_until_closed(60);
    EXPECT_TRUE(s.closed()) << c.detail;
    EXPECT_EQ(1, replies_in(got)) << c.detail;
    EXPECT_EQ(c.status, status_of(got)) << c.detail << ": " << got.substr(0, 200);
    EXPECT_EQ(std::string("{\"detail\": \"") + c.detail + "\"}", body_of(got));
  }
  // Just under the limits, the same head is served.
  std::string fitting;
  for (int i = 0; fitting.size() < 54 * 1024; ++i) {
    fitting += "X-Pad-" + std::to_string(i) + ": " + std::string(100, 'p') + "\r\n";
  }
  std::string reply = exchange("GET /api/health HTTP/1.1\r\n" + host() + fitting + "X-Long: " +
                               std::string(8000, 'l') + "\r\n\r\n", 60);
  EXPECT_EQ(200, status_of(reply)) << reply.substr(0, 200);
}

// Bodies framed by length or in chunks, sent whole, in pieces, or after an
// Expect: 100-continue, reach the handler whole; two requests sent at once
// get two replies.
TEST_F(HttpLimitsTest, BodiesReachTheHandlerWhole) {
  std::string reply = exchange("POST /api/test/probe HTTP/1.1\r\n" + host() +
                               "Transfer-Encoding: chunked\r\n\r\n4;ext=1\r\nabcd\r\n3\r\nefg\r\n0\r\n"
                               "X-Trailer: t\r\n\r\n");
  EXPECT_EQ(200, status_of(reply)) << reply;
  EXPECT_EQ(R"({"bytes": 7})", body_of(reply));

  RawSocket pieces(api.port());
  pieces.send("POST /api/test/probe HTTP/1.1\r\n" + host() + "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  std::string interim = pieces.read_until("\r\n\r\n", 60);
  EXPECT_EQ(0u, interim.find("HTTP/1.1 100 Continue\r\n\r\n")) << interim;
  pieces.send("01234");
  pieces.send("56789");
  reply = pieces.read_reply(60);
  EXPECT_EQ(200, status_of(reply)) << reply;
  EXPECT_EQ(R"({"bytes": 10})", body_of(reply));

  RawSocket both(api.port());
  const std::string one = "POST /api/test/probe HTTP/1.1\r\n" + host() + "Content-Length: 2\r\n\r\nab";
  const std::string last =
      "POST /api/test/probe HTTP/1.1\r\n" + host() + "Connection: close\r\nContent-Length: 3\r\n\r\nabc";
  both.send(one + last);
  std::string got = both.read_until_closed(60);
  EXPECT_EQ(2, replies_in(got)) << got;
  EXPECT_NE(std::string::npos, got.find("\r\n\r\n{\"bytes\": 2}HTTP/1.1 200 OK")) << got;
  EXPECT_EQ(R"({"bytes": 3})", body_of(got.substr(got.rfind("HTTP/1.1")))) << got;
}

TEST_F(HttpLimitsTest, MalformedChunkedBodyGetsOneReplyAndTheConnectionCloses) {
  for (const char* body : {"zz\r\nabcd\r\n0\r\n\r\n", "4\r\nabcdXY0\r\n\r\n", "4 x\r\nabcd\r\n0\r\n\r\n"}) {
    RawSocket s(api.port());
    s.send("POST /api/test/probe HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n" + body +
           "POST /api/test/probe HTTP/1.1\r\n" + host() + "Content-Length: 0\r\n\r\n");
    std::string got = s.read_until_closed(60);
    EXPECT_TRUE(s.closed()) << body;
    EXPECT_EQ(1, replies_in(got)) << body;
    EXPECT_EQ(400, status_of(got)) << body;
    EXPECT_EQ(R"({"detail": "Malformed chunked body"})", body_of(got));
  }
  EXPECT_EQ(0, probe_calls.load());
}

// The service's limits, but with waits for body bytes that only a hang
// outlasts: the bodies below come at the pace of the requests beside them.
class PatientBodiesTest : public HttpLimitsTest {
 protected:
  PatientBodiesTest() : HttpLimitsTest(patient_limits()) {}
  static service::ServerLimits patient_limits() {
    service::ServerLimits limits = service::service_server_limits();
    limits.read_seconds = 300;
    limits.body_seconds = 300;
    return limits;
  }
};

// 64 clients that send their bodies a byte at a time hold no worker: while
// all of them are still sending, health answers every probe, and each slow
// body is answered once it is whole.
TEST_F(PatientBodiesTest, SlowBodiesDoNotDelayOtherClients) {
  constexpr int kSlow = 64;
  constexpr int kBody = 40;
  std::vector<RawSocket> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back(api.port());
    slow.back().send("POST /api/test/probe HTTP/1.1\r\n" + host() + "Content-Length: " +
                     std::to_string(kBody) + "\r\n\r\nx");
  }
  int sent = 1;
  std::vector<double> latencies;
  int failures = 0;
  for (int i = 0; i < 20; ++i) {
    httplib::Client probe("127.0.0.1", api.port());
    probe.set_connection_timeout(60, 0);
    probe.set_read_timeout(60, 0);
    const auto t0 = Clock::now();
    auto res = probe.Get("/api/health");
    latencies.push_back(seconds_since(t0));
    if (!res || res->status != 200) ++failures;
    // Each answered probe lets every body go on by one byte, never to its end.
    for (RawSocket& s : slow) s.send("x");
    ++sent;
  }
  // Health was answered while every slow body was still unanswered.
  int answered_early = 0;
  for (RawSocket& s : slow) answered_early += s.quiet_now() ? 0 : 1;
  for (RawSocket& s : slow) s.send(std::string(static_cast<std::size_t>(kBody - sent), 'x'));
  int whole = 0;
  for (RawSocket& s : slow) {
    std::string reply = s.read_reply(60);
    whole += status_of(reply) == 200 && body_of(reply) == "{\"bytes\": " + std::to_string(kBody) + "}";
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("[ health ] 20 probes beside %d slow bodies: median %.3f s, max %.3f s\n", kSlow,
              latencies[latencies.size() / 2], latencies.back());
  EXPECT_EQ(0, failures);
  EXPECT_EQ(0, answered_early);
  EXPECT_EQ(kSlow, whole);
  EXPECT_EQ(kSlow, probe_calls.load());
}

// A body whose next bytes do not come within the wait for them is answered
// 408 and the connection ends.
TEST_F(HttpLimitsTest, StalledBodyAnswers408) {
  RawSocket s(api.port());
  s.send("POST /api/test/probe HTTP/1.1\r\n" + host() + "Origin: ombrel://localhost\r\nContent-Length: 10\r\n\r\nab");
  std::string got = s.read_until_closed(60);
  EXPECT_TRUE(s.closed());
  EXPECT_EQ(408, status_of(got)) << got;
  EXPECT_EQ(R"({"detail": "The request body took too long"})", body_of(got));
  EXPECT_EQ("ombrel://localhost", header_of(got, "Access-Control-Allow-Origin"));
  EXPECT_EQ(0, probe_calls.load());
}

// A body announced above the limit is refused before it is read: the reply
// comes although not one byte of the body was sent.
TEST_F(HttpLimitsTest, BodyAboveTheLimitAnswers413BeforeItIsRead) {
  const double before = rss_mb();
  // The client never sends the body; a server that waited for it would end
  // the wait with 408.
  std::string reply = exchange("POST /api/tree/categorize HTTP/1.1\r\n" + host() +
                               "Content-Type: application/json\r\nContent-Length: 104857600\r\n\r\n");
  EXPECT_EQ(413, status_of(reply)) << reply;
  EXPECT_EQ(R"({"detail": "Request body too large: the limit is 32 MB"})", body_of(reply));
  std::printf("[ rss ] before %.1f MB, after a refused 100 MB body %.1f MB\n", before, rss_mb());
}

// A chunked body is cut off at the limit: 413, and the memory it took is
// bounded by the limit.
TEST_F(HttpLimitsTest, ChunkedBodyAboveTheLimitAnswers413) {
  const double before = rss_mb();
  RawSocket s(api.port());
  ASSERT_TRUE(s.connected());
  s.send("POST /api/import-files HTTP/1.1\r\n" + host() +
         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk(1 << 20, 'a');
  char size_line[32];
  std::snprintf(size_line, sizeof(size_line), "%zx\r\n", chunk.size());
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      if (!s.send(size_line + chunk + "\r\n")) break;
    }
  });
  std::string reply = s.read_reply(60);
  writer.join();
  EXPECT_EQ(413, status_of(reply)) << reply.substr(0, 200);
  EXPECT_EQ(R"({"detail": "Request body too large: the limit is 32 MB"})", body_of(reply));
  std::printf("[ rss ] before %.1f MB, after a 40 MB chunked body %.1f MB\n", before, rss_mb());
}

TEST_F(HttpLimitsTest, EncodedBodyAnswers415) {
  std::string reply = exchange("POST /api/tree/categorize HTTP/1.1\r\n" + host() +
                               "Content-Type: application/json\r\nContent-Encoding: gzip\r\n"
                               "Content-Length: 1048576\r\n\r\n");
  EXPECT_EQ(415, status_of(reply)) << reply;
  EXPECT_EQ(
      R"({"detail": "Unsupported Content-Encoding: request bodies are accepted only unencoded"})",
      body_of(reply));
}

// With neither Content-Length nor Transfer-Encoding a request has no body:
// the answer comes at once, as with Content-Length: 0. The client sends
// nothing after the head; a server that waited for body bytes would end the
// wait with 408.
TEST_F(HttpLimitsTest, WriteWithoutBodyLengthIsAnsweredAtOnce) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/health", 405},
      {"PUT", "/api/health", 405},
      {"PATCH", "/api/health", 405},
      {"DELETE", "/api/health", 405},
      {"POST", "/api/tree/categorize", 422},
      {"POST", "/api/no-such-route", 404},
  };
  for (const Case& c : cases) {
    std::string reply =
        exchange(std::string(c.method) + " " + c.path + " HTTP/1.1\r\n" + host() + "\r\n");
    EXPECT_EQ(c.status, status_of(reply)) << c.method << " " << c.path << ": " << reply;
    EXPECT_NE(std::string::npos, body_of(reply).find("\"detail\"")) << c.method << " " << c.path;
  }
}

// The connection stays usable after a request without a body.
TEST_F(HttpLimitsTest, KeepAliveAfterARequestWithoutBody) {
  RawSocket s(api.port());
  s.send("POST /api/health HTTP/1.1\r\n" + host() + "\r\n");
  EXPECT_EQ(405, status_of(s.read_reply(60)));
  s.send("GET /api/health HTTP/1.1\r\n" + host() + "\r\n");
  std::string reply = s.read_reply(60);
  EXPECT_EQ(200, status_of(reply)) << reply;
  EXPECT_NE(std::string::npos, body_of(reply).find("\"healthy\""));
}

// A head that takes longer than the head limit is answered 408 and closed;
// an idle connection is closed.
TEST_F(HttpLimitsTest, SlowHeadAndIdleConnectionsAreClosed) {
  RawSocket slow(api.port());
  RawSocket idle(api.port());
  slow.send("GET /api/health HTTP/1.1\r\n");
  const auto t0 = Clock::now();
  std::string reply = slow.read_reply(60);  // the 408 comes at the head limit
  EXPECT_EQ(408, status_of(reply)) << reply;
  EXPECT_EQ(R"({"detail": "The request head took too long"})", body_of(reply));
  EXPECT_TRUE(idle.closed_within(60));
  std::printf("[ time ] slow head answered after %.1f s\n", seconds_since(t0));
}

// 64 connections sending one head byte every few seconds and 200 keep-alive
// clients polling health: health still answers every request, promptly.
TEST_F(HttpLimitsTest, SlowAndKeepAliveClientsDoNotStarveHealth) {
  std::atomic<bool> done{false};
  std::vector<RawSocket> slow;
  for (int i = 0; i < 64; ++i) slow.emplace_back(api.port());
  std::thread dripper([&] {
    const std::string head = "GET /api/health HTTP/1.1\r\n" + host() + "X-Pad: " +
                             std::string(200, 'x') + "\r\n\r\n";
    for (std::size_t b = 0; b < head.size() && !done; ++b) {
      for (RawSocket& s : slow) s.send(head.substr(b, 1));
      for (int t = 0; t < 30 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::atomic<int> keep_alive_failures{0};
  std::atomic<int> keep_alive_requests{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 200; ++i) {
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", api.port());
      c.set_keep_alive(true);
      c.set_read_timeout(60, 0);  // a hang, not a slow answer, is a failure
      while (!done) {
        auto res = c.Get("/api/health");
        if (!res || res->status != 200) ++keep_alive_failures;
        ++keep_alive_requests;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> latencies;
  int failures = 0;
  for (int i = 0; i < 20; ++i) {
    httplib::Client probe("127.0.0.1", api.port());
    probe.set_connection_timeout(60, 0);
    probe.set_read_timeout(60, 0);
    const auto t0 = Clock::now();
    auto res = probe.Get("/api/health");
    latencies.push_back(seconds_since(t0));
    if (!res || res->status != 200) ++failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  done = true;
  dripper.join();
  for (std::thread& t : clients) t.join();
  std::sort(latencies.begin(), latencies.end());
  std::printf("[ health ] 20 probes beside 64 slow and 200 keep-alive clients: median %.3f s, max %.3f s;"
              " keep-alive requests %d\n",
              latencies[latencies.size() / 2], latencies.back(), keep_alive_requests.load());
  EXPECT_EQ(0, failures);
  EXPECT_EQ(0, keep_alive_failures.load());
}

// Static files honour one range; overlapping or too many ranges get the
// whole file, ranges past the end 416.
class RangeTest : public ::testing::Test {
 protected:
  RangeTest() : root(), api(options(root)) {}
  static HarnessOptions options(TempDir& root) {
    HarnessOptions o;
    o.static_dir = root.file("static");
    std::filesystem::create_directories(o.static_dir);
    std::string text;
    for (int i = 0; i < 6000; ++i) text += static_cast<char>('a' + i % 26);
    write_file(o.static_dir + "/page.txt", text);
    return o;
  }
  std::string get(const std::string& range) {
    RawSocket s(api.port());
    s.send("GET /static/page.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.port()) +
           "\r\nRange: " + range + "\r\n\r\n");
    return s.read_reply(60);
  }
  TempDir root;
  ApiHarness api;
};

TEST_F(RangeTest, OneRangeIsPartialContent) {
  std::string reply = get("bytes=0-9");
  EXPECT_EQ(206, status_of(reply)) << reply;
  EXPECT_EQ("abcdefghij", body_of(reply));
  EXPECT_EQ("bytes 0-9/6000", header_of(reply, "Content-Range"));
}

TEST_F(RangeTest, OverlappingOrManyRangesGetTheWholeFile) {
  std::string overlapping = "bytes=0-5999";
  for (int i = 0; i < 600; ++i) overlapping += ",0-5999";
  std::string many = "bytes=0-1";
  for (int i = 1; i < 20; ++i) many += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1);
  for (const std::string& range : {overlapping, many, std::string("bytes=0-10,5-20")}) {
    std::string reply = get(range);
    EXPECT_EQ(200, status_of(reply)) << range.substr(0, 40);
    EXPECT_EQ(6000u, body_of(reply).size()) << range.substr(0, 40);
  }
}

TEST_F(RangeTest, RangePastTheEndAnswers416) {
  std::string reply = get("bytes=7000-8000");
  EXPECT_EQ(416, status_of(reply)) << reply;
  EXPECT_EQ(R"({"detail": "Range Not Satisfiable"})", body_of(reply));
  EXPECT_EQ("bytes */6000", header_of(reply, "Content-Range"));
}

}  // namespace
}  // namespace ombrel::testing
