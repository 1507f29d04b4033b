// The connection gate's own parts, shared by the sources of the server
// (server.cpp, server_framing.cpp, server_workers.cpp) and no one else: one
// connection as the gate and the workers see it, and the few helpers that
// more than one of them uses.

#ifndef OMBREL_SERVICE_HTTP_SERVER_CONNECTION_H_
#define OMBREL_SERVICE_HTTP_SERVER_CONNECTION_H_

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "service/http/server.h"

namespace ombrel::service {
namespace gate {

inline constexpr std::size_t kNpos = std::string::npos;
// After a refusal, what the client still sends is read and dropped for this
// long before the connection is closed, so that it reads the reply instead
// of a reset.
inline constexpr int kDrainSeconds = 2;
inline constexpr std::size_t kDrainBytes = 64 * 1024 * 1024;

// Sends `text` on `fd` as far as it goes without waiting.
void send_all_now(int fd, const std::string& text);

// Sets the allocator up for the worker threads (once per process).
void tune_allocator(const ServerLimits& limits);

// A pool of at most `most` workers, started as requests come; the idle
// trim ends most of the waiting ones (server_workers.cpp).
std::unique_ptr<httplib::ThreadPool> make_worker_pool(std::size_t most);

}  // namespace gate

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
  std::size_t line_at = 0;                // the first head line not yet checked
  std::size_t request_end = gate::kNpos;  // just past its head and body, once known
  std::string origin;                     // its Origin header
  bool close_after = false;               // its connection ends with its reply
  bool quick = false;                     // it may go to a reserved worker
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
    request_end = gate::kNpos;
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

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_HTTP_SERVER_CONNECTION_H_
