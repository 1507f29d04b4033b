// Waiting for an event in a test: a condition polled until it holds. The
// limit only catches a hang, so it is long; a test never waits for time.

#ifndef OMBREL_TESTS_SUPPORT_WAIT_UNTIL_H_
#define OMBREL_TESTS_SUPPORT_WAIT_UNTIL_H_

#include <chrono>
#include <thread>

namespace ombrel::test {

// Polls `done` every 10 ms until it gives true; false when `limit` passed
// first.
template <typename Condition>
bool wait_until(Condition done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace ombrel::test

#endif  // OMBREL_TESTS_SUPPORT_WAIT_UNTIL_H_
