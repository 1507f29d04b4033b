// The after-response runner: one lazily started thread over a FIFO queue.

#include "service/http/after_response.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "ombrel/core/log.h"

namespace ombrel::service {
namespace {

// The name travels with its task only so that a failure's log line can say which task it was.
struct Queued {
  std::string name;
  AfterResponseTask task;
};

class Runner {
 public:
  // started_ is read and set under the lock, so only the first push starts the thread; the notify
  // comes after the item is queued, so the loop's wait sees it.
  void push(Queued item) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(item));
    if (!started_) {
      started_ = true;
      // The thread lives as long as the process; a detached thread never
      // holds up exit.
      std::thread([this] { loop(); }).detach();
    }
    wake_.notify_one();
  }

  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    // Both conditions are needed: a task being run has already left the queue, so an empty queue
    // alone would report idle too early.
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !busy_; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      Queued item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      // The lock is released while the task runs, so pushes and idle checks do not wait on a long
      // task.
      lock.unlock();
      try {
        item.task();
      } catch (const std::exception& e) {
        log_warning(kLogService, "After-response task " + item.name + " failed: " + e.what());
      } catch (...) {
        log_warning(kLogService, "After-response task " + item.name + " failed");
      }
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Queued> queue_;
  bool started_ = false;
  bool busy_ = false;
};

Runner& runner() {
  // Allocated and never deleted, so no destructor runs at exit while the detached thread still
  // uses the mutex and queue.
  static Runner* r = new Runner();  // never destroyed: its thread may outlive main
  return *r;
}

}  // namespace

void run_after_response(std::string name, AfterResponseTask task) {
  runner().push(Queued{std::move(name), std::move(task)});
}

bool wait_after_response_idle(std::chrono::milliseconds limit) {
  return runner().wait_idle(limit);
}

}  // namespace ombrel::service
