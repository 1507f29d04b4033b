// Tasks that run after a reply has been sent.
//
// Remote clean-up that must not delay a reply (deleting stored objects after
// their rows went) is queued here. One background thread runs the tasks in
// the order they were queued; a task that throws is logged and the next one
// runs. Queuing never blocks on a running task. All functions are safe to
// call from any thread.

#ifndef OMBREL_SERVICE_HTTP_AFTER_RESPONSE_H_
#define OMBREL_SERVICE_HTTP_AFTER_RESPONSE_H_

#include <chrono>
#include <functional>
#include <string>

namespace ombrel::service {

using AfterResponseTask = std::function<void()>;

// Queues `task`; `name` appears in the log line of a task that fails.
void run_after_response(std::string name, AfterResponseTask task);

// Waits until every task queued so far has finished, or `limit` passes.
// Returns true when the queue is idle. For tests and orderly shutdown.
bool wait_after_response_idle(std::chrono::milliseconds limit);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_HTTP_AFTER_RESPONSE_H_
