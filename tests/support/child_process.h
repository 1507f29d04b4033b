// Child programs for tests: run one to completion, or start a loopback peer
// (peers/<name>) and stop it again.
//
// Programs are started from an argument vector (no shell). A ChildProcess is
// killed and reaped when it goes away, so a failing test leaves no peer
// running.

#ifndef OMBREL_TESTS_SUPPORT_CHILD_PROCESS_H_
#define OMBREL_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace ombrel::test {

// Runs `argv` to its end with standard input from /dev/null. *output (when
// given) receives standard output and standard error together. Returns the
// exit status, or -1 when the program could not run or died by a signal.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// Path of a program built into the build folder (ombrel-peer-worker, ...).
std::string built_program(const std::string& name);

// A free loopback TCP port at the time of the call.
int free_loopback_port();

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv` with the current environment plus `extra_env`; its output
  // goes to the file `log_path` (or is dropped when empty). Returns false
  // when the program could not be started.
  bool start(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& extra_env = {},
             const std::string& log_path = "");

  // Waits until 127.0.0.1:`port` accepts connections. Returns false when the
  // child ended first or `timeout_seconds` passed.
  bool wait_for_port(int port, double timeout_seconds = 60);

  // Waits until the file `path` holds a port number (a program that binds an
  // ephemeral port writes it there) and returns it; -1 when the child ended
  // first or `timeout_seconds` passed.
  int wait_for_port_file(const std::string& path, double timeout_seconds = 60);

  // Kills the child (SIGTERM, then SIGKILL after a grace time) and reaps it.
  // Returns its exit status (-1 for a signal or when none ran).
  int stop(double grace_seconds = 2);

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace ombrel::test

#endif  // OMBREL_TESTS_SUPPORT_CHILD_PROCESS_H_
