// Request limits and connection handling of the HTTP app, over raw loopback
// sockets: body size (413), encoded bodies (415), requests without a body
// length, ranges (206, whole, 416), slow and idle connections.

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
#include "tests/support/api_harness.h"

namespace ombrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The resident memory of this process (the app runs in it), in MB.
double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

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
    std::string got;
    const auto end = Clock::now() + std::chrono::duration<double>(timeout);
    while (Clock::now() < end) {
      if (reply_complete(got)) break;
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
  // True when the peer has closed the connection within `timeout` seconds.
  bool closed_within(double timeout) {
    read_reply(timeout);
    return closed_;
  }

 private:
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

class HttpLimitsTest : public ::testing::Test {
 protected:
  HttpLimitsTest() : api(options()) {}
  static HarnessOptions options() {
    HarnessOptions o;
    return o;
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(api.port()) + "\r\n"; }
  // Sends `request` on a new connection and returns the reply.
  std::string exchange(const std::string& request, double timeout = 10) {
    RawSocket s(api.port());
    EXPECT_TRUE(s.connected());
    s.send(request);
    return s.read_reply(timeout);
  }
  ApiHarness api;
};

// A body announced above the limit is refused before it is read: the reply
// comes although not one byte of the body was sent.
TEST_F(HttpLimitsTest, BodyAboveTheLimitAnswers413BeforeItIsRead) {
  const double before = rss_mb();
  const auto t0 = Clock::now();
  std::string reply = exchange("POST /api/tree/categorize HTTP/1.1\r\n" + host() +
                               "Content-Type: application/json\r\nContent-Length: 104857600\r\n\r\n");
  EXPECT_EQ(413, status_of(reply)) << reply;
  EXPECT_EQ(R"({"detail": "Request body too large: the limit is 32 MB"})", body_of(reply));
  EXPECT_LT(seconds_since(t0), 5.0);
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
  std::string reply = s.read_reply(20);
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
// the answer comes at once, as with Content-Length: 0.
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
    const auto t0 = Clock::now();
    std::string reply =
        exchange(std::string(c.method) + " " + c.path + " HTTP/1.1\r\n" + host() + "\r\n", 3);
    EXPECT_EQ(c.status, status_of(reply)) << c.method << " " << c.path << ": " << reply;
    EXPECT_NE(std::string::npos, body_of(reply).find("\"detail\"")) << c.method << " " << c.path;
    EXPECT_LT(seconds_since(t0), 2.0) << c.method << " " << c.path;
  }
}

// The connection stays usable after a request without a body.
TEST_F(HttpLimitsTest, KeepAliveAfterARequestWithoutBody) {
  RawSocket s(api.port());
  s.send("POST /api/health HTTP/1.1\r\n" + host() + "\r\n");
  EXPECT_EQ(405, status_of(s.read_reply(3)));
  s.send("GET /api/health HTTP/1.1\r\n" + host() + "\r\n");
  std::string reply = s.read_reply(3);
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
    return s.read_reply(10);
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
  for (int i = 0; i < 2700; ++i) overlapping += ",0-5999";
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
