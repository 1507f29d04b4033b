// The HTTP server under the App: cpp-httplib's request handling behind a
// connection gate, so that a connection holds a worker thread only while it
// has a whole request, body included, to be answered.
//
// cpp-httplib gives every accepted connection a worker thread for its whole
// life: a client that sends its request slowly, or keeps a connection open
// between requests, holds a thread while it sends nothing, and a few dozen
// of them starve every other caller. Here one gate thread watches the
// waiting connections (epoll) and reads each request itself, head and body;
// only a connection whose request is complete is handed to a worker, which
// runs the library's request processing on the bytes the gate holds and
// gives the connection back to the gate when the reply is sent.
//
// The gate frames every request before any handler sees it:
//   - a head must be a request line and header lines, each ended by CRLF;
//     a malformed one answers 400, a request line over `max_line_bytes`
//     414, a header line over `max_line_bytes` or a head over
//     `max_head_bytes` (every byte counted) 431;
//   - a body is read as its Content-Length or chunked framing says; a
//     chunked body over `max_body_bytes` answers 413, a malformed one 400;
//     a body whose framing the app refuses (see body_framing) is not read;
//   - a head that takes longer than `head_seconds` answers 408, and so does
//     a body that waits longer than `read_seconds` for its next bytes or
//     takes longer than `body_seconds` in all;
//   - a connection idle longer than `idle_seconds` is closed.
// Every refusal of the gate is its only reply on that connection, which is
// then closed; so is every reply to a request that asked for it
// (Connection: close, or HTTP/1.0 without keep-alive), whose framing was
// refused, or that the library could not parse. A request's bytes end where
// its framing says, whether or not a handler read its body, so nothing of
// one request is ever read as the next.
//
// Workers: up to `workers` threads serve every request, and up to
// `reserved_workers` more serve only the quick ones (set_quick_requests): a
// quick request goes to the shared workers while one of them is free, else
// to the reserved ones. So requests that wait on another service that hangs
// can take every shared worker, and the quick ones (health, tree, search)
// still answer. Threads start as requests come.
//
// Memory: worker threads allocate from a bounded number of allocator arenas,
// and once no request has been under way for `trim_after_idle_ms` the idle
// task runs (set_idle_task), the waiting workers beyond a few end, and the
// free memory of every arena is handed back to the system.
//
// Sources: server.cpp (start, stop, the gate thread's loop),
// server_framing.cpp (a request's head and body at the gate),
// server_workers.cpp (the worker pools, the library's request processing,
// the allocator); server_connection.h is theirs alone.
//
// Thread contract: the gate thread and the worker pool are the server's own;
// handlers run on the workers, several at a time.

#ifndef OMBREL_SERVICE_HTTP_SERVER_H_
#define OMBREL_SERVICE_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace ombrel::service {

struct ServerLimits {
  int workers = 32;
  int reserved_workers = 8;  // for quick requests only
  int idle_seconds = 5;    // a connection with no request under way
  int head_seconds = 5;    // from the first byte of a head to its end
  int read_seconds = 10;   // each wait for body bytes
  int body_seconds = 30;   // the whole body, from the end of the head
  int write_seconds = 30;  // each wait to send reply bytes
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_line_bytes = 8 * 1024;  // one line of a head, its CRLF included
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  int requests_per_connection = 100;
  // The allocator arenas the process may use (0: the allocator's default),
  // and how long after the last request free memory is given back (0:
  // never). Both apply to the whole process.
  int allocator_arenas = 4;
  int trim_after_idle_ms = 1000;
};

// How a request's body is framed, judged from its head alone.
enum class BodyKind { kNone, kLength, kChunked, kRefused };
struct BodyFraming {
  BodyKind kind = BodyKind::kNone;
  std::uint64_t length = 0;  // kLength
  int status = 0;            // kRefused: the status and text of the refusal
  std::string detail;
};

// No Content-Length or Transfer-Encoding: no body. Refused: an encoded body
// (415), both framings at once or a Content-Length that is not one whole
// number (400), a transfer coding other than chunked (501), a length above
// `max_body_bytes` (413).
BodyFraming body_framing(const httplib::Headers& headers, std::size_t max_body_bytes);
// The detail of a body above `max_body_bytes`.
std::string body_too_large_text(std::size_t max_body_bytes);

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

  // Headers for the replies the gate writes itself, from the request's
  // Origin header (empty when it has none or the gate refused before
  // reading it). Set before serving.
  using GateReplyHeaders = std::function<httplib::Headers(const std::string& origin)>;
  void set_gate_reply_headers(GateReplyHeaders headers) { gate_reply_headers_ = std::move(headers); }

  // Which requests are quick: answered from local data alone, never waiting
  // on another service. Judged from the method and the path of the request
  // line (the query left out, percent escapes as sent) once the head is
  // whole; called on the gate thread. Without it no request is quick. Set
  // before serving.
  // Run on the gate thread once no request has been under way for
  // `trim_after_idle_ms`, before the allocator's free memory is handed
  // back: gives back what the service keeps for its next requests. Set
  // before serving.
  void set_idle_task(std::function<void()> task) { idle_task_ = std::move(task); }

  using QuickRequest = std::function<bool(const std::string& method, const std::string& path)>;
  void set_quick_requests(QuickRequest quick) { quick_request_ = std::move(quick); }

  struct Connection;

 private:
  using Clock = std::chrono::steady_clock;

  // Called by the library for each accepted connection (on the listening
  // thread, see the task queue in the constructor): hands it to the gate.
  bool process_and_close_socket(socket_t sock) override;

  void gate_loop();
  void wait_for_request(std::unique_ptr<Connection> conn);
  void hand_to_worker(std::unique_ptr<Connection> conn);
  void serve(std::unique_ptr<Connection> conn);
  void read_ready(Connection& conn);
  void examine(Connection& conn);
  bool examine_head(Connection& conn);
  void examine_body(Connection& conn);
  void refuse(Connection& conn, int status, const char* reason, const std::string& detail);
  void expire(Clock::time_point now);
  void drop(int fd);
  void trim_when_idle(Clock::time_point now);

  ServerLimits limits_;
  GateReplyHeaders gate_reply_headers_;
  QuickRequest quick_request_;
  std::function<void()> idle_task_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards waiting_
  std::map<int, std::unique_ptr<Connection>> waiting_;
  std::unique_ptr<httplib::ThreadPool> workers_;
  std::unique_ptr<httplib::ThreadPool> reserved_;  // none without reserved workers
  std::atomic<int> shared_taken_{0};               // requests given to workers_, not yet done
  std::atomic<int> busy_{0};                    // requests being answered
  std::atomic<std::int64_t> last_reply_ns_{0};  // steady-clock time the last one ended
  std::atomic<bool> trimmed_{true};             // since the last reply
  std::thread gate_;
};

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_HTTP_SERVER_H_
