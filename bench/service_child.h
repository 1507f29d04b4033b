// A service that a benchmark measures from outside: this benchmark's own
// program started again as a child process, serving the app on a free
// loopback port that it prints on its first line. The handle ends the
// child with SIGKILL when it goes.

#ifndef OMBREL_BENCH_SERVICE_CHILD_H_
#define OMBREL_BENCH_SERVICE_CHILD_H_

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/http/app.h"

namespace ombrel::bench {

struct ServiceChild {
  pid_t pid = -1;
  int port = 0;
  ServiceChild() = default;
  ServiceChild(const ServiceChild&) = delete;
  ServiceChild& operator=(const ServiceChild&) = delete;
  ~ServiceChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Starts `args` (args[0] the program) with its standard output on a pipe
// and reads the port from its first line.
inline void start_service_child(std::vector<std::string> args, ServiceChild* c) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&c->pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    c->pid = -1;
    throw std::runtime_error("cannot start " + args[0]);
  }
  std::string text;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') text += ch;
  close(out[0]);
  c->port = std::atoi(text.c_str());
  if (c->port <= 0) throw std::runtime_error(args[0] + " did not start");
}

// The child's side: binds `app` to a free loopback port, prints the port
// and serves until killed. Returns 1 when it cannot bind.
inline int serve_printing_port(service::App& app) {
  const int port = app.bind("127.0.0.1", 0);
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  app.listen_after_bind();
  return 0;
}

}  // namespace ombrel::bench

#endif  // OMBREL_BENCH_SERVICE_CHILD_H_
