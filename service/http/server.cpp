// The HTTP server behind a connection gate.

#include "service/http/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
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

// The workers of a pool: started as requests come, up to `most`, then kept
// waiting for the next one. A thread that has answered requests keeps the
// allocator's cache of the blocks it freed, and those blocks pin pages of
// every arena they came from, so the allocator's trim cannot give them
// back: once the service is idle, retire_idle ends the waiting threads
// beyond a few (their caches go with them), before the trim.
class WorkerPool : public httplib::ThreadPool {
 public:
  explicit WorkerPool(std::size_t most) : httplib::ThreadPool(0), most_(most) {}
  ~WorkerPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(fn));
    // Every task and every retirement is taken by a waiting thread: a task
    // that finds none spare takes back a retirement.
    if (retiring_ > 0 && retiring_ + tasks_.size() > waiting_) {
      --retiring_;
      ended_.notify_all();
    }
    if (waiting_ >= retiring_ + tasks_.size()) {
      ready_.notify_one();
    } else if (threads_.size() - gone_.size() < most_) {
      threads_.emplace_back();
      auto self = std::prev(threads_.end());
      *self = std::thread([this, self] { work(self); });
    }
  }

  // Runs what is queued, then ends every thread.
  void shutdown() override {
    std::list<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      ready_.notify_all();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [&] { return threads_.size() == gone_.size(); });
    threads.splice(threads.end(), threads_);
    gone_.clear();
    lock.unlock();
    for (std::thread& t : threads) t.join();
  }

  // Ends the threads beyond `keep` that wait with nothing to do, and waits
  // until they have gone.
  void retire_idle(std::size_t keep) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_ || waiting_ <= keep + tasks_.size()) return;
    retiring_ += waiting_ - keep - tasks_.size();
    ready_.notify_all();
    ended_.wait(lock, [&] { return retiring_ == 0; });
    std::list<std::thread> gone;
    for (auto it : gone_) gone.splice(gone.end(), threads_, it);
    gone_.clear();
    lock.unlock();
    for (std::thread& t : gone) t.join();
  }

 private:
  using Threads = std::list<std::thread>;

  void work(Threads::iterator self) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++waiting_;
      ready_.wait(lock, [&] { return !tasks_.empty() || retiring_ > 0 || stopping_; });
      --waiting_;
      if (tasks_.empty()) {  // a task comes first
        if (retiring_ > 0) --retiring_;
        gone_.push_back(self);
        ended_.notify_all();
        return;
      }
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;
  Threads threads_;                   // started, not yet joined
  std::vector<Threads::iterator> gone_;  // of threads_: ended, to be joined
  std::size_t waiting_ = 0;           // threads waiting for a task
  std::size_t retiring_ = 0;          // waiting threads asked to end
  bool stopping_ = false;
};

// The shared workers kept waiting once the service is idle, and the
// reserved ones.
constexpr std::size_t kIdleWorkers = 4;
constexpr std::size_t kIdleReservedWorkers = 1;

constexpr std::size_t kReadChunk = 16 * 1024;
// After a refusal, what the client still sends is read and dropped for this
// long before the connection is closed, so that it reads the reply instead
// of a reset.
constexpr int kDrainSeconds = 2;
constexpr std::size_t kDrainBytes = 64 * 1024 * 1024;
// The longest chunk-size line of a chunked body (extensions included).
constexpr std::size_t kMaxChunkLine = 1024;
constexpr std::size_t kNpos = std::string::npos;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  std::size_t start = text.find_first_not_of(" \t");
  text.erase(0, start == kNpos ? text.size() : start);
  return text;
}

std::string lower_trimmed(std::string text) {
  text = trimmed(std::move(text));
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// METHOD SP target SP HTTP/1.x, with a token for the method and a target
// without blanks or control characters.
bool valid_request_line(const char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && is_token_char(static_cast<unsigned char>(p[i]))) ++i;
  if (i == 0 || i >= n || p[i] != ' ') return false;
  const std::size_t target = ++i;
  while (i < n && static_cast<unsigned char>(p[i]) > 0x20 && p[i] != 0x7f) ++i;
  if (i == target || i >= n || p[i] != ' ') return false;
  const std::string_view version(p + i + 1, n - i - 1);
  return version == "HTTP/1.1" || version == "HTTP/1.0";
}

// name ":" value, the name a token, the value without control characters
// other than tabs.
bool valid_header_line(const char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && is_token_char(static_cast<unsigned char>(p[i]))) ++i;
  if (i == 0 || i >= n || p[i] != ':') return false;
  for (++i; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool has_token(const std::string& list, const char* token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (lower_trimmed(list.substr(start, comma == kNpos ? kNpos : comma - start)) == token) return true;
    if (comma == kNpos) break;
    start = comma + 1;
  }
  return false;
}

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

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string body_too_large_text(std::size_t max_body_bytes) {
  return "Request body too large: the limit is " + std::to_string(max_body_bytes / (1024 * 1024)) +
         " MB";
}

BodyFraming body_framing(const httplib::Headers& headers, std::size_t max_body_bytes) {
  auto refused = [](int status, std::string detail) {
    BodyFraming f;
    f.kind = BodyKind::kRefused;
    f.status = status;
    f.detail = std::move(detail);
    return f;
  };
  auto value = [&headers](const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };
  const bool has_length = headers.count("Content-Length") > 0;
  const bool has_transfer = headers.count("Transfer-Encoding") > 0;
  if (headers.count("Content-Encoding") > 0 && lower_trimmed(value("Content-Encoding")) != "identity") {
    return refused(415, "Unsupported Content-Encoding: request bodies are accepted only unencoded");
  }
  if (has_length && has_transfer) return refused(400, "Both Content-Length and Transfer-Encoding given");
  if (has_transfer) {
    if (headers.count("Transfer-Encoding") > 1 ||
        lower_trimmed(value("Transfer-Encoding")) != "chunked") {
      return refused(501, "Unsupported Transfer-Encoding");
    }
    BodyFraming f;
    f.kind = BodyKind::kChunked;
    return f;
  }
  BodyFraming f;
  if (!has_length) return f;
  std::string first;
  auto range = headers.equal_range("Content-Length");
  for (auto it = range.first; it != range.second; ++it) {
    const std::string v = lower_trimmed(it->second);
    if (it == range.first) first = v;
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != kNpos || v != first) {
      return refused(400, "Invalid Content-Length");
    }
  }
  f.length = std::stoull(first);
  if (f.length > max_body_bytes) return refused(413, body_too_large_text(max_body_bytes));
  f.kind = f.length > 0 ? BodyKind::kLength : BodyKind::kNone;
  return f;
}

struct GatedServer::Connection {
  enum class State { kIdle, kHead, kBody, kReady, kDrain };
  enum class Chunk { kSize, kData, kDataEnd, kTrailer };

  int fd = -1;
  std::string buf;      // bytes received and not yet consumed
  std::size_t pos = 0;  // start of the unconsumed bytes: the request being read
  State state = State::kIdle;
  Clock::time_point deadline;
  std::size_t drained = 0;
  int requests = 0;
  bool finished = false;  // to be closed at once: the client went, or the socket failed

  // The request being read, at offsets into buf.
  std::size_t line_at = 0;          // the first head line not yet checked
  std::size_t request_end = kNpos;  // just past its head and body, once known
  std::string origin;               // its Origin header
  bool close_after = false;         // its connection ends with its reply
  bool quick = false;               // it may go to a reserved worker
  Clock::time_point body_deadline;
  // A chunked body being scanned.
  Chunk chunk = Chunk::kSize;
  std::size_t scan_at = 0;
  std::uint64_t chunk_left = 0;
  std::uint64_t body_bytes = 0;

  ~Connection() {
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  std::size_t pending() const { return buf.size() - pos; }

  // Forgets the request just answered and starts on the next one.
  void next_request() {
    pos = std::min(request_end, buf.size());
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    } else if (pos > 64 * 1024) {
      buf.erase(0, pos);
      pos = 0;
    }
    line_at = pos;
    request_end = kNpos;
    origin.clear();
    close_after = false;
    quick = false;
    chunk = Chunk::kSize;
    chunk_left = 0;
    body_bytes = 0;
  }

  // Removes the head line [start, stop + 2) from the buffer.
  void erase_line(std::size_t start, std::size_t stop) { buf.erase(start, stop + 2 - start); }
};

namespace {

// The library's view of one connection while a worker answers a request on
// it: the request's bytes as the gate read them, and nothing beyond them.
class GateStream : public httplib::Stream {
 public:
  GateStream(GatedServer::Connection& conn, const ServerLimits& limits)
      : conn_(conn), limits_(limits) {}

  bool is_readable() const override { return conn_.pos < conn_.request_end; }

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
    if (conn_.pos >= conn_.request_end) return -1;
    std::size_t n = std::min(size, conn_.request_end - conn_.pos);
    std::memcpy(ptr, conn_.buf.data() + conn_.pos, n);
    conn_.pos += n;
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
  GatedServer::Connection& conn_;
  const ServerLimits& limits_;
};

// Worker threads allocate from glibc's per-thread arenas. With the default
// thresholds a reply of a few megabytes (a large listing, a cleaned document)
// is mapped and unmapped anew on every request, and the arena's free top is
// handed back as soon as the request's memory is freed, so the next request
// faults every page in again: a 10,000-child listing cost 2.5 times as much
// on a worker as on the main thread. Blocks up to 4 MB come from the arenas,
// and up to 32 MB of free top stays with an arena for the next request; the
// arenas are few, so what they keep is bounded, and all of it is given back
// once the service is idle (trim_when_idle).
void tune_allocator(const ServerLimits& limits) {
  static const bool tuned = [&limits] {
    if (limits.allocator_arenas > 0) mallopt(M_ARENA_MAX, limits.allocator_arenas);
    return mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024) == 1 &&
           mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024) == 1;
  }();
  (void)tuned;
}

}  // namespace

GatedServer::GatedServer(ServerLimits limits) : limits_(limits) {
  tune_allocator(limits_);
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
  workers_ = std::make_unique<WorkerPool>(static_cast<std::size_t>(limits_.workers));
  if (limits_.reserved_workers > 0) {
    reserved_ = std::make_unique<WorkerPool>(static_cast<std::size_t>(limits_.reserved_workers));
  }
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
  if (reserved_) reserved_->shutdown();
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  auto conn = std::make_unique<Connection>();
  conn->fd = sock;
  if (stopping_) return false;  // closed with `conn`
  wait_for_request(std::move(conn));
  return true;
}

// Looks at what a connection holds (a request may already be there, sent
// behind the one just answered), then hands it to a worker, closes it, or
// waits for more of it.
void GatedServer::wait_for_request(std::unique_ptr<Connection> conn) {
  if (stopping_) return;
  if (conn->state != Connection::State::kDrain) {
    conn->state = Connection::State::kIdle;
    conn->deadline = Clock::now() + std::chrono::seconds(limits_.idle_seconds);
    examine(*conn);
  }
  if (conn->finished) return;  // closed with `conn`
  if (conn->state == Connection::State::kReady) return hand_to_worker(std::move(conn));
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

// A quick request goes to the shared workers while one of them is free,
// else to the reserved ones; any other waits for a shared worker.
void GatedServer::hand_to_worker(std::unique_ptr<Connection> conn) {
  Connection* raw = conn.release();
  if (raw->quick && reserved_ && shared_taken_.load() >= limits_.workers) {
    reserved_->enqueue([this, raw] { serve(std::unique_ptr<Connection>(raw)); });
    return;
  }
  ++shared_taken_;
  workers_->enqueue([this, raw] {
    serve(std::unique_ptr<Connection>(raw));
    --shared_taken_;
  });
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
      std::unique_ptr<Connection> gone;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = waiting_.find(fd);
        if (it == waiting_.end()) continue;
        read_ready(*it->second);
        Connection& c = *it->second;
        if (c.finished || c.state == Connection::State::kReady) {
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
          (c.finished ? gone : ready) = std::move(it->second);
          waiting_.erase(it);
        }
      }
      if (ready) hand_to_worker(std::move(ready));
    }
    const auto now = Clock::now();
    if (now - last_sweep >= std::chrono::milliseconds(200)) {
      expire(now);
      trim_when_idle(now);
      last_sweep = now;
    }
  }
}

// Reads what has arrived on a waiting connection, as far as the request
// under way goes.
void GatedServer::read_ready(Connection& c) {
  char chunk[kReadChunk];
  while (true) {
    ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {  // the client closed, or the socket failed
      c.finished = true;
      return;
    }
    if (c.state == Connection::State::kDrain) {
      c.drained += static_cast<std::size_t>(n);
      if (c.drained > kDrainBytes) c.finished = true;
      if (c.finished) return;
      continue;
    }
    c.buf.append(chunk, static_cast<std::size_t>(n));
    examine(c);
    if (c.state == Connection::State::kReady || c.state == Connection::State::kDrain) return;
  }
}

void GatedServer::examine(Connection& c) {
  if (c.state == Connection::State::kIdle && c.pending() > 0) {
    c.state = Connection::State::kHead;
    c.line_at = c.pos;
    c.deadline = Clock::now() + std::chrono::seconds(limits_.head_seconds);
  }
  if (c.state == Connection::State::kHead && !examine_head(c)) return;
  if (c.state == Connection::State::kBody) examine_body(c);
}

// Checks the head lines received so far; once the head is whole, works out
// where the request ends and whether its body is still to come. False while
// the head is incomplete or after a refusal.
bool GatedServer::examine_head(Connection& c) {
  std::size_t head_stop = kNpos;  // offset of the blank line's CRLF
  while (true) {
    const bool first = c.line_at == c.pos;
    const std::size_t crlf = c.buf.find("\r\n", c.line_at);
    const std::size_t length = (crlf == kNpos ? c.buf.size() : crlf + 2) - c.line_at;
    if (length > limits_.max_line_bytes) {
      if (first) refuse(c, 414, "URI Too Long", "Request line too long");
      else refuse(c, 431, "Request Header Fields Too Large", "Request header line too long");
      return false;
    }
    if (crlf == kNpos) break;
    if (crlf == c.line_at) {
      if (first) {  // a blank line where the request line should be
        refuse(c, 400, "Bad Request", "Malformed request line");
        return false;
      }
      head_stop = crlf;
      break;
    }
    const char* line = c.buf.data() + c.line_at;
    const std::size_t n = crlf - c.line_at;
    if (first ? !valid_request_line(line, n) : !valid_header_line(line, n)) {
      refuse(c, 400, "Bad Request", first ? "Malformed request line" : "Malformed header line");
      return false;
    }
    if (!first && n > 7 && strncasecmp(line, "origin:", 7) == 0) {
      c.origin = trimmed(std::string(line + 7, n - 7));
    }
    c.line_at = crlf + 2;
  }
  const std::size_t head_bytes = (head_stop == kNpos ? c.buf.size() : head_stop + 2) - c.pos;
  if (head_bytes > limits_.max_head_bytes) {
    refuse(c, 431, "Request Header Fields Too Large", "Request header fields too large");
    return false;
  }
  if (head_stop == kNpos) return false;

  if (quick_request_) {
    const std::size_t line_end = c.buf.find("\r\n", c.pos);
    const std::size_t method_end = c.buf.find(' ', c.pos);
    const std::size_t target_end = c.buf.find(' ', method_end + 1);
    if (target_end < line_end) {
      const std::string target = c.buf.substr(method_end + 1, target_end - method_end - 1);
      c.quick = quick_request_(c.buf.substr(c.pos, method_end - c.pos), target.substr(0, target.find('?')));
    }
  }

  // The whole head: its headers, less the few the library is not to see.
  httplib::Headers headers;
  std::string version;
  bool expect_continue = false;
  std::size_t at = c.pos;
  std::size_t stop = head_stop;
  while (at < stop) {
    const std::size_t crlf = c.buf.find("\r\n", at);
    if (at == c.pos) {
      version = c.buf.substr(c.buf.rfind(' ', crlf) + 1, crlf - c.buf.rfind(' ', crlf) - 1);
      at = crlf + 2;
      continue;
    }
    const std::size_t colon = c.buf.find(':', at);
    std::string name = c.buf.substr(at, colon - at);
    std::string value = trimmed(c.buf.substr(colon + 1, crlf - colon - 1));
    // The library parses a Range header with a regular expression whose
    // matching recurses once per character, so a very long one could
    // overflow the worker's stack. Such a header asks for more parts than
    // any reply is cut into anyway: it is removed and the request gets the
    // whole content. Expect is answered here, as the body is read here.
    constexpr std::size_t kMaxRangeHeader = 256;
    const bool long_range = strcasecmp(name.c_str(), "Range") == 0 && value.size() > kMaxRangeHeader;
    const bool expect = strcasecmp(name.c_str(), "Expect") == 0;
    if (long_range || expect) {
      expect_continue = expect_continue || (expect && lower_trimmed(value) == "100-continue");
      c.erase_line(at, crlf);
      stop -= crlf + 2 - at;
      continue;
    }
    headers.emplace(std::move(name), std::move(value));
    at = crlf + 2;
  }
  const std::size_t body_start = stop + 2;

  auto connection = headers.equal_range("Connection");
  bool close = false, keep_alive = false;
  for (auto it = connection.first; it != connection.second; ++it) {
    close = close || has_token(it->second, "close");
    keep_alive = keep_alive || has_token(it->second, "keep-alive");
  }
  c.close_after = close || (version == "HTTP/1.0" && !keep_alive);

  const BodyFraming framing = body_framing(headers, limits_.max_body_bytes);
  switch (framing.kind) {
    case BodyKind::kRefused:
      // The app refuses it unread; whatever follows the head is never read
      // as a request.
      c.close_after = true;
      [[fallthrough]];
    case BodyKind::kNone:
      c.request_end = body_start;
      c.state = Connection::State::kReady;
      return true;
    case BodyKind::kLength:
      c.request_end = body_start + framing.length;
      break;
    case BodyKind::kChunked:
      c.scan_at = body_start;
      break;
  }
  c.state = Connection::State::kBody;
  const auto now = Clock::now();
  c.body_deadline = now + std::chrono::seconds(limits_.body_seconds);
  c.deadline = std::min(c.body_deadline, now + std::chrono::seconds(limits_.read_seconds));
  if (expect_continue) send_all_now(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
  return true;
}

// Follows the body as it arrives; marks the request ready once it is whole.
void GatedServer::examine_body(Connection& c) {
  const auto now = Clock::now();
  c.deadline = std::min(c.body_deadline, now + std::chrono::seconds(limits_.read_seconds));
  if (c.request_end != kNpos) {  // a Content-Length body
    if (c.buf.size() >= c.request_end) c.state = Connection::State::kReady;
    return;
  }
  using Chunk = Connection::Chunk;
  while (true) {
    if (c.chunk == Chunk::kData) {
      const std::uint64_t take = std::min<std::uint64_t>(c.chunk_left, c.buf.size() - c.scan_at);
      c.scan_at += take;
      c.chunk_left -= take;
      if (c.chunk_left > 0) return;
      c.chunk = Chunk::kDataEnd;
    }
    if (c.chunk == Chunk::kDataEnd) {
      if (c.buf.size() - c.scan_at < 2) return;
      if (c.buf.compare(c.scan_at, 2, "\r\n") != 0) {
        return refuse(c, 400, "Bad Request", "Malformed chunked body");
      }
      c.scan_at += 2;
      c.chunk = Chunk::kSize;
    }
    const std::size_t crlf = c.buf.find("\r\n", c.scan_at);
    const std::size_t limit = c.chunk == Chunk::kSize ? kMaxChunkLine : limits_.max_line_bytes;
    if ((crlf == kNpos ? c.buf.size() : crlf) - c.scan_at > limit) {
      return refuse(c, 400, "Bad Request", "Malformed chunked body");
    }
    if (crlf == kNpos) return;
    if (c.chunk == Chunk::kTrailer) {
      if (crlf == c.scan_at) {  // the blank line that ends the body
        c.request_end = crlf + 2;
        c.state = Connection::State::kReady;
        return;
      }
      c.chunk_left += crlf + 2 - c.scan_at;  // trailer bytes so far
      if (c.chunk_left > limits_.max_head_bytes) {
        return refuse(c, 431, "Request Header Fields Too Large", "Request trailer fields too large");
      }
      // The library reads no trailer fields: they are dropped here.
      c.erase_line(c.scan_at, crlf);
      continue;
    }
    // A chunk-size line: hex digits, then nothing or extensions after ";".
    std::size_t digits = 0;
    std::uint64_t size = 0;
    while (c.scan_at + digits < crlf && std::isxdigit(static_cast<unsigned char>(c.buf[c.scan_at + digits]))) {
      if (digits == 15) return refuse(c, 400, "Bad Request", "Malformed chunked body");
      const char d = c.buf[c.scan_at + digits];
      const int value = std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : std::tolower(d) - 'a' + 10;
      size = size * 16 + static_cast<std::uint64_t>(value);
      ++digits;
    }
    if (digits == 0 || (c.scan_at + digits < crlf && c.buf[c.scan_at + digits] != ';')) {
      return refuse(c, 400, "Bad Request", "Malformed chunked body");
    }
    c.scan_at = crlf + 2;
    c.body_bytes += size;
    if (c.body_bytes > limits_.max_body_bytes) {
      return refuse(c, 413, "Payload Too Large", body_too_large_text(limits_.max_body_bytes));
    }
    c.chunk_left = size;  // in a trailer: its bytes, from 0
    c.chunk = size > 0 ? Chunk::kData : Chunk::kTrailer;
  }
}

void GatedServer::refuse(Connection& c, int status, const char* reason, const std::string& detail) {
  std::string body = "{\"detail\": \"" + detail + "\"}";
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n";
  if (gate_reply_headers_) {
    for (const auto& [name, value] : gate_reply_headers_(c.origin)) reply += name + ": " + value + "\r\n";
  }
  send_all_now(c.fd, reply + "\r\n" + body);
  ::shutdown(c.fd, SHUT_WR);
  c.state = Connection::State::kDrain;
  c.deadline = Clock::now() + std::chrono::seconds(kDrainSeconds);
  c.buf.clear();
  c.pos = 0;
  c.drained = 0;
}

void GatedServer::expire(Clock::time_point now) {
  std::vector<std::unique_ptr<Connection>> gone;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    Connection& c = *it->second;
    if (c.deadline > now) {
      ++it;
      continue;
    }
    if (c.state == Connection::State::kHead) {
      refuse(c, 408, "Request Timeout", "The request head took too long");
      ++it;
      continue;
    }
    if (c.state == Connection::State::kBody) {
      refuse(c, 408, "Request Timeout", "The request body took too long");
      ++it;
      continue;
    }
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->first, nullptr);
    gone.push_back(std::move(it->second));
    it = waiting_.erase(it);
  }
}

// Hands the free memory of every allocator arena back to the system once
// no request has been under way for a while. Gate thread only.
void GatedServer::trim_when_idle(Clock::time_point now) {
  if (limits_.trim_after_idle_ms <= 0 || busy_.load() > 0) return;
  const std::int64_t last = last_reply_ns_.load();
  if (last == 0 || trimmed_.load()) return;
  if (now.time_since_epoch().count() - last < std::int64_t{limits_.trim_after_idle_ms} * 1000000) return;
  if (idle_task_) idle_task_();
  static_cast<WorkerPool&>(*workers_).retire_idle(kIdleWorkers);
  if (reserved_) static_cast<WorkerPool&>(*reserved_).retire_idle(kIdleReservedWorkers);
  malloc_trim(0);
  trimmed_.store(true);
}

void GatedServer::serve(std::unique_ptr<Connection> conn) {
  if (stopping_) return;
  ++busy_;
  bool connection_closed = false;
  bool parsed = false;
  ++conn->requests;
  const bool last = conn->requests >= limits_.requests_per_connection || conn->close_after;
  bool ok = false;
  {
    GateStream stream(*conn, limits_);
    ok = (this->*process_request_fn())(stream, last, connection_closed,
                                        [&parsed](httplib::Request&) { parsed = true; });
  }
  last_reply_ns_.store(now_ns());
  trimmed_.store(false);
  --busy_;
  if (!ok) return;  // the client has gone: closed with `conn`
  // A head the library could not parse was answered as such and ends the
  // connection with it.
  if (last || connection_closed || !parsed) {
    ::shutdown(conn->fd, SHUT_WR);
    conn->state = Connection::State::kDrain;
    conn->deadline = Clock::now() + std::chrono::seconds(kDrainSeconds);
    conn->buf.clear();
    conn->pos = 0;
  } else {
    conn->next_request();
  }
  wait_for_request(std::move(conn));
}

}  // namespace ombrel::service
