// The after-response runner: order, isolation of a failing task, and queuing
// that never waits for a running task.

#include "service/http/after_response.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace ombrel::service {
namespace {

using namespace std::chrono_literals;

TEST(AfterResponse, RunsInOrderAndSurvivesAFailingTask) {
  std::mutex mu;
  std::vector<int> seen;
  run_after_response("first", [&] { std::lock_guard<std::mutex> l(mu); seen.push_back(1); });
  run_after_response("failing", [] { throw std::runtime_error("boom"); });
  run_after_response("third", [&] { std::lock_guard<std::mutex> l(mu); seen.push_back(3); });
  ASSERT_TRUE(wait_after_response_idle(60s));
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
}

TEST(AfterResponse, QueuingDoesNotWaitForARunningTask) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> second_ran{false};
  run_after_response("held", [gate] { gate.wait(); });
  // Queuing returns while the first task is still held (else this hangs).
  run_after_response("second", [&] { second_ran = true; });
  EXPECT_FALSE(wait_after_response_idle(50ms));
  release.set_value();
  ASSERT_TRUE(wait_after_response_idle(60s));
  EXPECT_TRUE(second_ran);
}

}  // namespace
}  // namespace ombrel::service
