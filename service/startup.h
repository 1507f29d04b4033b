// Start-up of ombrel-backend, step by step, before it serves.

#ifndef OMBREL_SERVICE_STARTUP_H_
#define OMBREL_SERVICE_STARTUP_H_

#include <string>

#include "service/context.h"

namespace ombrel::service {

// When the program runs from the application resources (its folder is
// "binaries" inside them), names the carried token-counter data and root
// certificate bundle in the environment unless already set. Call before any
// thread starts: it sets environment variables.
void use_packaged_resources();

// The parent watch: every 2 seconds, ends the process with status 0 when the
// process `parent_pid_text` names is gone. Returns at once for "0" or empty;
// reports a value that is not a whole number on standard error and returns.
void _watch_parent(const std::string& parent_pid_text);

// Runs the whole start-up and serves on 127.0.0.1:`port` until the process
// ends. Returns the exit status of a failed start.
int run_service(int port);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_STARTUP_H_
