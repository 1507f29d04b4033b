// Many clients connecting at the same moment, as the page does when it
// loads: every connection must be taken at once, none left to the client's
// one-second retry of a dropped connection request.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/api_harness.h"

namespace ombrel::testing {
namespace {

TEST(ConnectionBurstTest, SixtyFourSimultaneousConnectionsAllAnswered) {
  ApiHarness api;
  constexpr int kClients = 64;
  std::mutex mu;
  std::condition_variable go;
  int ready = 0;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", api.port());
      // A connection request dropped by a full queue is only retried after
      // a second; well before that, this connect gives up and the request
      // counts as unanswered.
      client.set_connection_timeout(0, 500000);
      // Once connected, the answer may take as long as a busy machine needs.
      client.set_read_timeout(60, 0);
      {
        std::unique_lock<std::mutex> lock(mu);
        ++ready;
        go.notify_all();
        go.wait(lock, [&] { return ready == kClients; });
      }
      auto res = client.Get("/api/health");
      if (res && res->status == 200) ++answered;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(kClients, answered.load());
}

}  // namespace
}  // namespace ombrel::testing
