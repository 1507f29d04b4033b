// Threads kept for the helpers of the searches.

#include "service/search/threads.h"

#include <sched.h>

#include <thread>
#include <utility>

namespace ombrel::service {
namespace {

// Moves the calling thread off processor `cpu` when others are allowed to
// it. Where the scheduler sees no idle processor sharing a cache with the
// waker (virtual machines often show no cache layout), a woken thread is
// placed on the processor of the thread that woke it; when both then
// compute, they take turns on that one processor until a balancing pass
// moves one of them, some milliseconds later. The thread's own set of
// processors is restored at once: only the move stays.
void leave_processor(int cpu) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (cpu < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  if (CPU_COUNT(&allowed) < 2 || !CPU_ISSET(cpu, &allowed)) return;
  cpu_set_t others = allowed;
  CPU_CLR(cpu, &others);
  if (sched_setaffinity(0, sizeof others, &others) == 0) {
    sched_setaffinity(0, sizeof allowed, &allowed);
  }
}

}  // namespace

PassThreads& PassThreads::instance() {
  static PassThreads* threads = new PassThreads();
  return *threads;
}

void PassThreads::run(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (idle_ == 0) {
    std::thread([this] { serve(); }).detach();
    ++idle_;
  }
  --idle_;
  tasks_.push_back({std::move(task), sched_getcpu()});
  lock.unlock();
  ready_.notify_one();
}

void PassThreads::retire_idle(int keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_ <= keep) return;
  retiring_ += idle_ - keep;
  idle_ = keep;
  ready_.notify_all();
}

// Each thread woken takes a task, or else one of the retirements; a task
// comes first, so it never waits for a thread that is ending.
void PassThreads::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return !tasks_.empty() || retiring_ > 0; });
    if (tasks_.empty()) {
      --retiring_;
      return;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    if (task.waker_cpu >= 0 && sched_getcpu() == task.waker_cpu) leave_processor(task.waker_cpu);
    try {
      task.run();
    } catch (...) {
      // A task reports its own failures; this thread serves the next one.
    }
    lock.lock();
    ++idle_;
  }
}

}  // namespace ombrel::service
