// The HTTP server behind a connection gate: its life (start and stop), the
// connections it takes from the library's listener, and the gate thread's
// loop over the waiting connections, their reads and their deadlines.
// Framing a request is in server_framing.cpp; the worker pools that answer
// requests, and the allocator, are in server_workers.cpp.

#include "service/http/server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "service/http/server_connection.h"

namespace ombrel::service {
namespace {

using gate::kDrainBytes;

// Runs each task at once on the calling thread: the library's listening
// thread then only hands its new connection to the gate.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace

GatedServer::GatedServer(ServerLimits limits) : limits_(limits) {
  gate::tune_allocator(limits_);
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
  workers_ = gate::make_worker_pool(static_cast<std::size_t>(limits_.workers));
  if (limits_.reserved_workers > 0) {
    reserved_ = gate::make_worker_pool(static_cast<std::size_t>(limits_.reserved_workers));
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

}  // namespace ombrel::service
