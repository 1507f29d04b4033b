// Running outside programs: an argument vector, never a shell.
//
// run_process() starts a program in a process group of its own, with standard
// input from /dev/null and standard output and error captured, and waits for
// it up to a wall-clock time-out; on the time-out the whole group is killed
// (SIGKILL) and reaped before the call returns, so no child outlives it.
// Every function may be called from any thread; nothing is shared between
// calls.

#ifndef OMBREL_CORE_SUBPROCESS_H_
#define OMBREL_CORE_SUBPROCESS_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

struct ProcessOptions {
  // Wall-clock limit for the whole run; zero or less waits without limit.
  std::chrono::milliseconds timeout{0};
  // Search path (directories joined by ':') used to find argv[0] when it has
  // no slash. Empty means the PATH of the process environment.
  std::string search_path;
};

struct ProcessResult {
  bool started = false;    // false: the program was not found or not started
  bool timed_out = false;  // killed after the time-out
  int exit_code = -1;      // exit status when it exited normally, else -1
  int term_signal = 0;     // the signal that ended it, else 0
  std::string out;         // everything written to standard output
  std::string err;         // everything written to standard error
  std::string error;       // why it did not start, when started is false

  // True when the program ran to its end and exited with status 0.
  bool ok() const { return started && !timed_out && term_signal == 0 && exit_code == 0; }
};

// Returns the full path of the first executable regular file called `name`
// in the directories of `search_path` (':'-separated; an empty entry is the
// current directory), or an empty string when there is none. A name holding a
// slash is returned as it is when it names an executable file.
std::string find_program(std::string_view name, std::string_view search_path);

// The PATH of the process environment (empty when unset).
std::string environment_search_path();

// Runs argv[0] (looked up as find_program() does) with the arguments argv[1..]
// and the environment of this process. Never throws for a failure of the
// program; `started` and `error` say when it could not be run.
// REQUIRES: argv is not empty.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const ProcessOptions& options = ProcessOptions());

// A one-line summary of a failed run for error texts: "exit status 2: <first
// line of standard error>", "killed by signal 9", "timed out after 30 s" or
// the start error.
std::string describe_failure(const ProcessResult& result,
                             const ProcessOptions& options = ProcessOptions());

}  // namespace ombrel

#endif  // OMBREL_CORE_SUBPROCESS_H_
