// The HTTP server behind a connection gate.

#include "service/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <vector>

namespace ombrel::service {
namespace {

// The library's own request processing (read the head, route, answer) is a
// private member; an explicit instantiation may name it, and this is the
// one place that does.
using ProcessRequestFn = bool (httplib::Server::*)(httplib::Stream&, bool, bool&,
                                                   const std::function<void(httplib::Request&)>&);
ProcessRequestFn process_request_fn();
template <ProcessRequestFn Fn>
struct ProcessRequestAccess {
  friend ProcessRequestFn process_request_fn() { return Fn; }
};
template struct ProcessRequestAccess<&httplib::Server::process_request>;

// Runs each task at once on the calling thread: the library's listening
// thread then only hands its new connection to the gate.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

struct RequestFlags {
  bool close_after_reply = false;
  bool body_limit_reached = false;
};
thread_local RequestFlags request_flags;

constexpr std::size_t kReadChunk = 16 * 1024;
// A refused body is read and dropped for this long before the connection is
// closed, so that the client reads the reply instead of a reset.
constexpr int kDrainSeconds = 2;
constexpr std::size_t kDrainBytes = 64 * 1024 * 1024;

int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc;
    return (p.revents & (events | POLLHUP | POLLERR)) != 0 ? 1 : 0;
  }
}

void send_all_now(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// A reply the gate writes itself, before any handler has seen the request.
std::string gate_reply(int status, const char* reason, const char* detail) {
  std::string body = std::string("{\"detail\": \"") + detail + "\"}";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void ip_and_port(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// The library parses a Range header with a regular expression whose
// matching recurses once per character, so a very long one could overflow
// the worker's stack. Such a header asks for more parts than any reply is
// cut into anyway: it is removed and the request gets the whole content.
// Returns the number of bytes removed from `head`.
std::size_t drop_long_range_header(std::string& buf, std::size_t begin, std::size_t end) {
  constexpr std::size_t kMaxRangeHeader = 256;
  std::size_t line = buf.find("\r\n", begin);
  while (line != std::string::npos && line + 2 < end) {
    const std::size_t start = line + 2;
    const std::size_t stop = buf.find("\r\n", start);
    if (stop == std::string::npos || stop >= end) break;
    if (stop - start > 6 + kMaxRangeHeader && strncasecmp(buf.data() + start, "range:", 6) == 0) {
      buf.erase(start, stop + 2 - start);
      return stop + 2 - start;
    }
    line = stop;
  }
  return 0;
}

}  // namespace

struct GatedServer::Connection {
  enum class State { kIdle, kHead, kDrain };

  int fd = -1;
  std::string buf;      // bytes received and not yet consumed
  std::size_t pos = 0;  // start of the unconsumed bytes
  State state = State::kIdle;
  Clock::time_point deadline;
  std::size_t drained = 0;
  int requests = 0;
  bool finished = false;  // to be closed: the client went, or the gate is done with it

  ~Connection() {
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  // Offset just past the blank line that ends the head, or npos.
  std::size_t head_end(std::size_t search_from) const {
    std::size_t from = std::max(pos, search_from >= 3 ? search_from - 3 : 0);
    std::size_t at = buf.find("\r\n\r\n", from);
    return at == std::string::npos ? at : at + 4;
  }
  std::size_t pending() const { return buf.size() - pos; }
  void compact() {
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    } else if (pos > 64 * 1024) {
      buf.erase(0, pos);
      pos = 0;
    }
  }
};

namespace {

// The library's view of one connection while a worker answers a request on
// it: reads are served from the bytes the gate already holds, then from the
// socket; the body that may be read is capped.
class GateStream : public httplib::Stream {
 public:
  GateStream(GatedServer::Connection& conn, const ServerLimits& limits, std::size_t head_bytes)
      : conn_(conn),
        limits_(limits),
        budget_(head_bytes + limits.max_body_bytes + 64 * 1024),
        deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(limits.body_seconds)) {}

  bool is_readable() const override {
    return conn_.pending() > 0 || wait_for(conn_.fd, POLLIN, wait_ms()) > 0;
  }

  bool is_writable() const override {
    if (wait_for(conn_.fd, POLLOUT, limits_.write_seconds * 1000) <= 0) return false;
    // A peer that has gone shows as readable with nothing to read.
    if (wait_for(conn_.fd, POLLIN, 0) <= 0) return true;
    char byte;
    ssize_t n = ::recv(conn_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && errno == EAGAIN);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (served_ >= budget_) {
      request_flags.body_limit_reached = true;
      return -1;
    }
    size = std::min(size, budget_ - served_);
    if (conn_.pending() == 0) {
      conn_.compact();
      if (wait_for(conn_.fd, POLLIN, wait_ms()) <= 0) return -1;
      char chunk[kReadChunk];
      ssize_t n = ::recv(conn_.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (n <= 0) return n < 0 && errno == EAGAIN ? read_again(ptr, size) : -1;
      conn_.buf.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t n = std::min(size, conn_.pending());
    std::memcpy(ptr, conn_.buf.data() + conn_.pos, n);
    conn_.pos += n;
    served_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (wait_for(conn_.fd, POLLOUT, limits_.write_seconds * 1000) <= 0) return -1;
    ssize_t n = ::send(conn_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) return 0;
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(conn_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip_and_port(addr, ip, port);
    }
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(conn_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip_and_port(addr, ip, port);
    }
  }

  socket_t socket() const override { return conn_.fd; }

 private:
  // The longest wait for the next body bytes: the per-wait bound, cut to
  // what is left of the whole body's time.
  int wait_ms() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline_ - std::chrono::steady_clock::now())
                          .count();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left, limits_.read_seconds * 1000LL)));
  }

  // A wake-up without data: wait once more within the same bound.
  ssize_t read_again(char* ptr, size_t size) {
    if (++spurious_ > 100) return -1;
    return read(ptr, size);
  }

  GatedServer::Connection& conn_;
  const ServerLimits& limits_;
  std::size_t budget_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t served_ = 0;
  int spurious_ = 0;
};

}  // namespace

GatedServer::GatedServer(ServerLimits limits) : limits_(limits) {
  new_task_queue = [] { return new InlineQueue; };
  set_read_timeout(limits_.read_seconds, 0);
  set_write_timeout(limits_.write_seconds, 0);
  set_payload_max_length(limits_.max_body_bytes);
  // Only the Keep-Alive reply header: the gate applies both.
  set_keep_alive_timeout(limits_.idle_seconds);
  set_keep_alive_max_count(static_cast<std::size_t>(limits_.requests_per_connection));
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  workers_ = std::make_unique<httplib::ThreadPool>(static_cast<std::size_t>(limits_.workers));
  gate_ = std::thread([this] { gate_loop(); });
}

GatedServer::~GatedServer() {
  stop();
  stop_gate();
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

void GatedServer::stop_gate() {
  if (stopping_.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
  if (gate_.joinable()) gate_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.clear();
  }
  workers_->shutdown();
}

void GatedServer::close_after_reply() { request_flags.close_after_reply = true; }

bool GatedServer::body_limit_reached() { return request_flags.body_limit_reached; }

bool GatedServer::process_and_close_socket(socket_t sock) {
  auto conn = std::make_unique<Connection>();
  conn->fd = sock;
  if (stopping_) return false;  // closed with `conn`
  wait_for_head(std::move(conn));
  return true;
}

void GatedServer::wait_for_head(std::unique_ptr<Connection> conn) {
  if (stopping_) return;
  const auto now = Clock::now();
  if (conn->state != Connection::State::kDrain) {
    if (conn->pending() > 0 && conn->head_end(conn->pos) != std::string::npos) {
      Connection* raw = conn.release();
      workers_->enqueue([this, raw] { serve(std::unique_ptr<Connection>(raw)); });
      return;
    }
    conn->state = conn->pending() > 0 ? Connection::State::kHead : Connection::State::kIdle;
    conn->deadline =
        now + std::chrono::seconds(conn->pending() > 0 ? limits_.head_seconds : limits_.idle_seconds);
  }
  const int fd = conn->fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_[fd] = std::move(conn);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) drop(fd);
}

void GatedServer::drop(int fd) {
  std::unique_ptr<Connection> gone;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = waiting_.find(fd);
  if (it == waiting_.end()) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  gone = std::move(it->second);
  waiting_.erase(it);
}

void GatedServer::gate_loop() {
  std::vector<epoll_event> events(256);
  auto last_sweep = Clock::now();
  while (!stopping_) {
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 200);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == wake_fd_) continue;
      std::unique_ptr<Connection> ready;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = waiting_.find(fd);
        if (it == waiting_.end()) continue;
        read_ready(*it->second);
        Connection& c = *it->second;
        const bool closed = c.finished;
        const bool complete = !closed && c.state != Connection::State::kDrain &&
                              c.head_end(c.pos) != std::string::npos;
        if (closed || complete) {
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
          if (complete) ready = std::move(it->second);
          waiting_.erase(it);  // a closed one goes here
        }
      }
      if (ready) {
        Connection* raw = ready.release();
        workers_->enqueue([this, raw] { serve(std::unique_ptr<Connection>(raw)); });
      }
    }
    const auto now = Clock::now();
    if (now - last_sweep >= std::chrono::milliseconds(200)) {
      expire(now);
      last_sweep = now;
    }
  }
}

// Reads what has arrived on a waiting connection. Marks it finished when
// it is to be closed.
void GatedServer::read_ready(Connection& c) {
  char chunk[kReadChunk];
  auto finish = [&c] { c.finished = true; };
  while (true) {
    ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) return finish();  // the client closed, or the socket failed
    if (c.state == Connection::State::kDrain) {
      c.drained += static_cast<std::size_t>(n);
      if (c.drained > kDrainBytes) return finish();
      continue;
    }
    const std::size_t before = c.buf.size();
    c.buf.append(chunk, static_cast<std::size_t>(n));
    if (c.state == Connection::State::kIdle) {
      c.state = Connection::State::kHead;
      c.deadline = Clock::now() + std::chrono::seconds(limits_.head_seconds);
    }
    if (c.head_end(before) != std::string::npos) return;
    if (c.pending() > limits_.max_head_bytes) {
      send_all_now(c.fd, gate_reply(431, "Request Header Fields Too Large",
                                    "Request header fields too large"));
      return finish();
    }
  }
}

void GatedServer::expire(Clock::time_point now) {
  std::vector<std::unique_ptr<Connection>> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second->deadline > now) {
        ++it;
        continue;
      }
      if (it->second->state == Connection::State::kHead) {
        send_all_now(it->second->fd,
                     gate_reply(408, "Request Timeout", "The request head took too long"));
      }
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->first, nullptr);
      gone.push_back(std::move(it->second));
      it = waiting_.erase(it);
    }
  }
}

void GatedServer::serve(std::unique_ptr<Connection> conn) {
  if (stopping_) return;
  std::size_t head_bytes = conn->head_end(conn->pos) - conn->pos;
  head_bytes -= drop_long_range_header(conn->buf, conn->pos, conn->pos + head_bytes);
  request_flags = RequestFlags();
  bool connection_closed = false;
  bool ok = false;
  {
    GateStream stream(*conn, limits_, head_bytes);
    ++conn->requests;
    const bool last = conn->requests >= limits_.requests_per_connection;
    ok = (this->*process_request_fn())(stream, last, connection_closed, nullptr);
    connection_closed = connection_closed || last;
  }
  const bool refused_body = request_flags.close_after_reply || request_flags.body_limit_reached;
  request_flags = RequestFlags();
  if (!ok || (connection_closed && !refused_body)) return;  // closed with `conn`
  if (refused_body) {
    // Whatever the client still sends is dropped for a short while, then
    // the connection goes.
    ::shutdown(conn->fd, SHUT_WR);
    conn->state = Connection::State::kDrain;
    conn->deadline = Clock::now() + std::chrono::seconds(kDrainSeconds);
    conn->buf.clear();
    conn->pos = 0;
  } else {
    conn->compact();
  }
  wait_for_head(std::move(conn));
}

}  // namespace ombrel::service
