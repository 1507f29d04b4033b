// A bound server listening on a thread of its own, for tests.
//
// A server's stop() does nothing until the server has begun to listen, and
// the server then listens for good: a test that stops it early (one that
// skips at once, say) would hang. So the thread is handed back only once
// the server listens.

#ifndef OMBREL_TESTS_SUPPORT_SERVE_IN_BACKGROUND_H_
#define OMBREL_TESTS_SUPPORT_SERVE_IN_BACKGROUND_H_

#include <atomic>
#include <memory>
#include <thread>

#include "tests/support/wait_until.h"

namespace ombrel::test {

// Runs `server.listen_after_bind()` on a new thread and returns it once
// `server.is_running()`, or once listening has failed.
template <typename Server>
std::thread serve_in_background(Server& server) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread t([&server, ended] {
    server.listen_after_bind();
    ended->store(true);
  });
  wait_until([&] { return server.is_running() || ended->load(); });
  return t;
}

}  // namespace ombrel::test

#endif  // OMBREL_TESTS_SUPPORT_SERVE_IN_BACKGROUND_H_
