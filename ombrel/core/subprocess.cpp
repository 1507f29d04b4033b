// Running outside programs with an argument vector and a time-out.

#include "ombrel/core/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Passed to the child unchanged, so it inherits this process's environment.
extern char** environ;

namespace ombrel {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat st;
  // stat follows symbolic links; only a regular file this process may execute qualifies.
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Closes a descriptor once; -1 means closed.
void close_fd(int* fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

// Reads what is available on *fd into *sink; closes it at end of file or on
// an error other than EINTR/EAGAIN.
void drain(int* fd, std::string* sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n > 0) {
      sink->append(buf, static_cast<size_t>(n));
      // A short read means the pipe is empty for now, so control goes back to poll rather than
      // blocking in read.
      if (static_cast<size_t>(n) < sizeof buf) return;
      continue;
    }
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // A read of 0 (end of file) or any other error closes the descriptor, which removes it from
    // the poll loop.
    close_fd(fd);
    return;
  }
}

void record_status(int status, ProcessResult* result) {
  if (WIFEXITED(status)) {
    result->exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result->term_signal = WTERMSIG(status);
  }
}

}  // namespace

std::string environment_search_path() {
  const char* path = std::getenv("PATH");
  return path ? std::string(path) : std::string();
}

std::string find_program(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::string();
  // A name with a slash is taken as a path and not searched for.
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return is_executable_file(path) ? path : std::string();
  }
  size_t start = 0;
  for (;;) {
    size_t colon = search_path.find(':', start);
    std::string_view dir = search_path.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // An empty entry stands for the current directory, e.g. "/usr/bin::/bin" tries /usr/bin, . and
    // /bin in that order.
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::string();
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.error = "no program given";
    return result;
  }
  std::string search_path =
      options.search_path.empty() ? environment_search_path() : options.search_path;
  std::string program = find_program(argv[0], search_path);
  if (program.empty()) {
    result.error = "program not found: " + argv[0];
    return result;
  }

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of the child except those duplicated onto descriptors 1 and
  // 2.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = std::string("cannot create pipes: ") + std::strerror(errno);
    close_fd(&out_pipe[0]);
    close_fd(&out_pipe[1]);
    return result;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Standard input reads from /dev/null, so a program that waits for input sees end of file.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // A group of its own, so that a time-out also ends what the program started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  // SIGPIPE goes back to its default in the child whatever disposition this process set.
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  // The child starts with no blocked signals, whatever mask the spawning thread had.
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  // The resolved path is executed while args[0] stays the name as given.
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends are closed so end of file arrives once the child and everything it
  // started close theirs.
  close_fd(&out_pipe[1]);
  close_fd(&err_pipe[1]);
  if (rc != 0) {
    result.error = "cannot start " + program + ": " + std::strerror(rc);
    close_fd(&out_pipe[0]);
    close_fd(&err_pipe[0]);
    return result;
  }
  result.started = true;
  // Non-blocking reads let drain stop at EAGAIN instead of stalling the loop.
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  // A zero or negative time-out means poll waits without limit.
  const bool limited = options.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + options.timeout;
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  while (out_fd >= 0 || err_fd >= 0) {
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      // The wait is capped at 1,000,000 ms so it fits poll's int argument.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000 * 1000));
    }
    struct pollfd fds[2];
    nfds_t n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    int ready = poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // unexpected; the child is still reaped below
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_fd) {
        drain(&out_fd, &result.out);
      } else {
        drain(&err_fd, &result.err);
      }
    }
  }

  // Leaving the loop with a pipe still open (time-out or poll error) kills the whole process group
  // through the negative pid.
  if (result.timed_out || out_fd >= 0 || err_fd >= 0) {
    kill(-pid, SIGKILL);
  }
  close_fd(&out_fd);
  close_fd(&err_fd);

  int status = 0;
  for (;;) {
    // With both pipes closed before the deadline, the child is polled every 2 ms and killed once
    // the deadline passes.
    if (!result.timed_out && limited) {
      // Output is closed; give the program the rest of its time to exit.
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) break;
      if (Clock::now() >= deadline) {
        result.timed_out = true;
        kill(-pid, SIGKILL);
        continue;
      }
      usleep(2000);
      continue;
    }
    // Without a limit, or after a time-out kill, the wait blocks until the child is reaped.
    pid_t done = waitpid(pid, &status, 0);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
  }
  record_status(status, &result);
  if (result.timed_out) {
    // The group may hold children of the program; end them as well.
    kill(-pid, SIGKILL);
  }
  return result;
}

std::string describe_failure(const ProcessResult& result, const ProcessOptions& options) {
  if (!result.started) return result.error;
  if (result.timed_out) {
    long long ms = options.timeout.count();
    // A whole number of seconds reads as seconds: 30000 ms gives "timed out after 30 s", 1500 ms
    // gives "timed out after 1500 ms".
    if (ms % 1000 == 0) return "timed out after " + std::to_string(ms / 1000) + " s";
    return "timed out after " + std::to_string(ms) + " ms";
  }
  if (result.term_signal != 0) return "killed by signal " + std::to_string(result.term_signal);
  std::string text = "exit status " + std::to_string(result.exit_code);
  std::string_view err = result.err;
  while (!err.empty() && (err.front() == '\n' || err.front() == '\r')) err.remove_prefix(1);
  size_t eol = err.find('\n');
  std::string_view line = err.substr(0, eol);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (!line.empty()) {
    text += ": ";
    text += std::string(line.substr(0, 300));
  }
  return text;
}

}  // namespace ombrel
