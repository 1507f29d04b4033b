// The worker pools of the gated server: which pool answers a request that
// the gate found whole, the library's request processing run over the bytes
// the gate read (GateStream), and the allocator the workers use, with the
// free memory handed back once the service is idle.

#include "service/http/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "service/http/server_connection.h"

namespace ombrel::service {
namespace {

using gate::kDrainSeconds;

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

int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc;
    return (p.revents & (events | POLLHUP | POLLERR)) != 0 ? 1 : 0;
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

}  // namespace

namespace gate {

void send_all_now(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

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

std::unique_ptr<httplib::ThreadPool> make_worker_pool(std::size_t most) {
  return std::make_unique<WorkerPool>(most);
}

}  // namespace gate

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
