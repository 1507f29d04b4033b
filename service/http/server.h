// The HTTP server under the App: cpp-httplib's request handling behind a
// connection gate, so that a connection holds a worker thread only while it
// has a whole request to be answered.
//
// cpp-httplib gives every accepted connection a worker thread for its whole
// life: a client that sends its request head slowly, or keeps a connection
// open between requests, holds a thread while it sends nothing, and a few
// dozen of them starve every other caller. Here one gate thread watches the
// waiting connections (epoll) and reads their request heads itself; only a
// connection whose head is complete is handed to a worker, which runs the
// library's request processing on it and gives the connection back to the
// gate when the reply is sent. The gate closes a connection that
//   - stays idle longer than `idle_seconds` (a new one, or between requests),
//   - takes longer than `head_seconds` to send its whole head (408),
//   - sends a head larger than `max_head_bytes` (431).
// A request body is read by the worker, each wait for data bounded by
// `read_seconds` and the whole body by `body_seconds`; reading stops once
// `max_body_bytes` have been read (the request then answers 413, see
// body_limit_reached).
//
// Thread contract: the gate thread and the worker pool are the server's own;
// handlers run on the workers, several at a time. Per request flags
// (close_after_reply, body_limit_reached) are kept per worker thread.

#ifndef OMBREL_SERVICE_HTTP_SERVER_H_
#define OMBREL_SERVICE_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace ombrel::service {

struct ServerLimits {
  int workers = 32;
  int idle_seconds = 5;    // a connection with no request under way
  int head_seconds = 5;    // from the first byte of a head to its end
  int read_seconds = 10;   // each wait for body bytes
  int body_seconds = 30;   // the whole body, from the end of the head
  int write_seconds = 30;  // each wait to send reply bytes
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  int requests_per_connection = 100;
};

class GatedServer : public httplib::Server {
 public:
  explicit GatedServer(ServerLimits limits = {});
  ~GatedServer() override;
  GatedServer(const GatedServer&) = delete;
  GatedServer& operator=(const GatedServer&) = delete;

  // Ends the gate: closes every waiting connection and waits for the
  // requests under way. Call after stop(); later connections are closed.
  void stop_gate();

  const ServerLimits& limits() const { return limits_; }

  // Marks the request that the calling worker is answering: its connection
  // is closed once the reply is sent, without reading what the client still
  // sends (a refused body). Only for use inside a handler.
  static void close_after_reply();
  // True when the calling worker's request body was cut off at
  // max_body_bytes. Only for use inside a handler or the error handler.
  static bool body_limit_reached();

  struct Connection;

 private:
  using Clock = std::chrono::steady_clock;

  // Called by the library for each accepted connection (on the listening
  // thread, see the task queue in the constructor): hands it to the gate.
  bool process_and_close_socket(socket_t sock) override;

  void gate_loop();
  void wait_for_head(std::unique_ptr<Connection> conn);
  void serve(std::unique_ptr<Connection> conn);
  void read_ready(Connection& conn);
  void expire(Clock::time_point now);
  void drop(int fd);

  ServerLimits limits_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards waiting_
  std::map<int, std::unique_ptr<Connection>> waiting_;
  std::unique_ptr<httplib::ThreadPool> workers_;
  std::thread gate_;
};

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_HTTP_SERVER_H_
