/*
 * Runs test programs as child processes from an argument vector, with no shell. run_program forks,
 * sends the child's standard output and standard error into one pipe, reads it to end of file and
 * then reaps the child. ChildProcess starts a long-lived peer with a merged environment and its
 * output in a log file, polls until it is ready (by a loopback connect or by a port file) and
 * stops it with SIGTERM, then SIGKILL. pid_ is -1 whenever no child is tracked, and each path that
 * reaps the child resets it, so stop() and the waits never reap one child twice.
 */
#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace ombrel::test {
namespace {

// Builds the null-terminated char* array that exec expects, e.g. {"ls", "-l"} gives {"ls", "-l",
// nullptr}; the pointers borrow from `argv`, which must outlive the result.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// A normal exit gives its code (0 to 255); any other status, such as death by a signal, gives -1.
int exit_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

int run_program(const std::vector<std::string>& argv, std::string* output) {
  int pipefd[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd program; the dup2 copies onto 1 and 2 do not
  // carry the flag, so its output still reaches the pipe.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return -1;
  }
  if (pid == 0) {
    // Standard input from /dev/null gives a program that reads input an immediate end of file
    // instead of a block.
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    std::vector<char*> args = c_argv(argv);
    execvp(args[0], args.data());
    // _exit skips the atexit handlers and stdio buffers copied from the parent by fork; 127 is the
    // status when exec failed.
    _exit(127);
  }
  // The parent must close its write end, or read never sees end of file while that writer stays
  // open.
  close(pipefd[1]);
  std::string text;
  char buf[4096];
  // End of file comes only once every holder of the write end (the child and anything it spawned)
  // has closed it; EINTR is retried.
  for (;;) {
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = text;
  return exit_status(status);
}

std::string built_program(const std::string& name) {
#ifdef OMBREL_BINARY_DIR
  return (std::filesystem::path(OMBREL_BINARY_DIR) / name).string();
#else
  return name;
#endif
}

int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the kernel pick a free port, which getsockname reads back; after close,
  // another process may take it before the caller does.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool ChildProcess::start(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& extra_env,
                         const std::string& log_path) {
  // A running child is stopped first, so one object never tracks two.
  stop();
  // Build the environment before forking: the child only execs.
  std::map<std::string, std::string> env;
  // The environment goes into a map so that `extra_env` overrides inherited names; each entry is
  // split at its first '='.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // envp and args point into env_text and `argv`, which stay alive until execve in the child.
  std::vector<char*> envp = c_argv(env_text);
  std::vector<char*> args = c_argv(argv);

  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    // The log is appended to, so a restart keeps the earlier run's output; if it cannot be opened,
    // output goes to /dev/null.
    int out = log_path.empty() ? null_fd : open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(null_fd, 0);
    dup2(out < 0 ? null_fd : out, 1);
    dup2(out < 0 ? null_fd : out, 2);
    // execve does not search PATH, so args[0] must be a path such as built_program gives.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  return true;
}

bool ChildProcess::wait_for_port(int port, double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    if (pid_ <= 0) return false;
    int status = 0;
    // A child that has already exited fails the wait at once instead of after the whole timeout;
    // polling is every 20 ms, e.g. 60 seconds gives a 60000 ms deadline.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // ended before it listened
      return false;
    }
    if (port_open(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ChildProcess::wait_for_port_file(const std::string& path, double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    if (pid_ <= 0) return -1;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return -1;
    }
    // The file is reopened each round; a missing file, one not yet written or a non-positive
    // number counts as not ready yet.
    std::ifstream in(path);
    int port = 0;
    if (in >> port && port > 0) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int ChildProcess::stop(double grace_seconds) {
  if (pid_ <= 0) return -1;
  pid_t pid = pid_;
  // Clearing pid_ first makes a second call (such as the destructor after an explicit stop) return
  // -1 at once.
  pid_ = -1;
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(grace_seconds * 1000));
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return exit_status(status);
    // A waitpid error other than EINTR ends the wait with -1 without sending SIGKILL.
    if (r < 0 && errno != EINTR) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After the grace time, SIGKILL and a blocking wait; the status is then a signal, so the result
  // is -1.
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_status(status);
}

}  // namespace ombrel::test
