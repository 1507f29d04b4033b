// A bound on the SQLite heap that one thread takes.
//
// configure_sqlite (sqlite.h) puts a thin layer over SQLite's memory
// allocator that counts, for a thread that asked for it, the bytes that
// thread holds and refuses an allocation past its bound; other threads pay
// one thread-local read per allocation.

#ifndef OMBREL_CORE_SQLITE_HEAP_H_
#define OMBREL_CORE_SQLITE_HEAP_H_

#include <cstdint>

namespace ombrel {

// While the object lives, an allocation that would bring what the calling
// thread took since (less what it gave back) past `limit_bytes` fails, so
// the statement running fails with SQLITE_NOMEM and its transaction is
// rolled back. Bounds nest (the inner one counts; the outer sees nothing of
// it). Made and destroyed on one thread. Without the allocator layer (the
// library was in use before configure_sqlite) active() is false and nothing
// is bounded.
class ThreadHeapBudget {
 public:
  explicit ThreadHeapBudget(std::int64_t limit_bytes);
  ~ThreadHeapBudget();
  ThreadHeapBudget(const ThreadHeapBudget&) = delete;
  ThreadHeapBudget& operator=(const ThreadHeapBudget&) = delete;

  bool active() const;
  // True once an allocation was refused.
  bool exceeded() const { return exceeded_; }
  std::int64_t limit() const { return limit_; }

 private:
  friend struct HeapBudgetAccess;
  std::int64_t limit_;
  std::int64_t used_ = 0;
  bool exceeded_ = false;
  ThreadHeapBudget* outer_;
};

}  // namespace ombrel

#endif  // OMBREL_CORE_SQLITE_HEAP_H_
