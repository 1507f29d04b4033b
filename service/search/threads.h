// Threads kept for the helpers of the searches: the pieces of a search's
// passes that run beside the request's own thread (merge.h).
//
// Starting a thread costs a few milliseconds when the machine was idle (its
// stack is mapped and faulted in anew), waking a waiting one some
// microseconds, so the threads are kept, waiting, for the next search. The
// request goes on computing beside its helpers, so a helper woken on the
// request's own processor leaves it first. Safe to use from any thread.

#ifndef OMBREL_SERVICE_SEARCH_THREADS_H_
#define OMBREL_SERVICE_SEARCH_THREADS_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace ombrel::service {

// The waiting threads kept once the service is idle: the helpers of one
// search (a search has up to three). Each thread kept holds the stack its
// searches touched and the allocator's cache of what it freed.
inline constexpr int kIdleSearchThreads = 3;

class PassThreads {
 public:
  // Never destroyed: its threads wait on it until the process ends.
  static PassThreads& instance();

  // Runs `task` on a waiting thread, or on a new one when none waits. A task
  // reports its own failures: whatever it throws is dropped. Throws
  // std::system_error when no thread can be started.
  void run(std::function<void()> task);

  // Lets the waiting threads beyond `keep` end (none that has a task). For
  // a service gone idle: each thread kept holds the stack its searches
  // touched.
  void retire_idle(int keep);

 private:
  struct Task {
    std::function<void()> run;
    int waker_cpu;  // the processor the request ran on, or -1
  };

  PassThreads() = default;
  void serve();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  int idle_ = 0;      // threads waiting with no task given to them
  int retiring_ = 0;  // threads asked to end, not yet woken for it
};

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_SEARCH_THREADS_H_
