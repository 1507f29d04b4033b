// Backend supervision: locating, starting and stopping `ombrel-backend`.

#include "shell/src/backend_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "ombrel/core/json_text.h"
#include "shell/src/app_config.h"

// The process's own environment array, which current_environment copies entry by entry.
extern char** environ;

namespace ombrel::shell {
namespace fs = std::filesystem;

// Overwrites any handle already held, under the same lock with_taken uses.
void BackendProcess::store(pid_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  child_ = pid;
}

bool BackendProcess::with_taken(const std::function<void(pid_t)>& fn) {
  // try_to_lock makes a second caller return false at once instead of waiting; the handle is reset
  // before `fn` runs, so no two callers ever act on the same process, and `fn` runs with the lock
  // held.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !child_) return false;
  pid_t pid = *child_;
  child_.reset();
  fn(pid);
  return true;
}

// The first absolute value decides; an empty or relative one is skipped. Example: XDG_DATA_HOME
// "data" and HOME "/home/u" give "/home/u/.local/share/com.ombrelsearch.app".
std::optional<std::string> app_data_dir_from(const std::string& xdg_data_home, const std::string& home,
                                             const std::string& passwd_home) {
  fs::path base;
  if (fs::path(xdg_data_home).is_absolute()) {
    base = xdg_data_home;
  } else if (fs::path(home).is_absolute()) {
    base = fs::path(home) / ".local" / "share";
  } else if (fs::path(passwd_home).is_absolute()) {
    base = fs::path(passwd_home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return (base / kAppIdentifier).lexically_normal().string();
}

namespace {

std::string env_text(const char* name) {
  // An unset variable and an empty one both come back as "", which app_data_dir_from skips as not
  // absolute.
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string passwd_home() {
  // sysconf may report no limit (-1); the buffer is then 16384 bytes. Any lookup failure gives "",
  // which counts as unknown.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || pw.pw_dir == nullptr) {
    return "";
  }
  return pw.pw_dir;
}

}  // namespace

ShellLocations platform_locations() {
  ShellLocations where;
  where.app_data_dir = app_data_dir_from(env_text("XDG_DATA_HOME"), env_text("HOME"), passwd_home());
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // For an executable at /opt/o/bin/ombrel this is /opt/o/share/ombrel_search. It is kept only
    // when it is an existing folder; otherwise resource_dir stays nullopt.
    fs::path res = exe.parent_path().parent_path() / "share" / "ombrel_search";
    if (fs::is_directory(res, ec)) where.resource_dir = res.lexically_normal().string();
  }
  return where;
}

std::string backend_program_path(const std::string& resource_dir) {
  return (fs::path(resource_dir) / "binaries" / "ombrel-backend").string();
}

std::string database_path(const std::string& app_data_dir) {
  return (fs::path(app_data_dir) / "ombrel.db").string();
}

std::string static_dir_path(const std::string& resource_dir) {
  return (fs::path(resource_dir) / "static").string();
}

std::vector<std::string> backend_environment(const std::vector<std::string>& parent, const std::string& db_path,
                                             const std::string& static_dir, pid_t parent_pid) {
  const std::vector<std::pair<std::string, std::string>> added = {
      {"OMBREL_DB_PATH", db_path},
      {"OMBREL_STATIC_DIR", static_dir},
      {"OMBREL_PARENT_PID", std::to_string(parent_pid)},
  };
  std::vector<std::string> env;
  for (const std::string& entry : parent) {
    bool replaced = false;
    for (const auto& [name, value] : added) {
      // The byte after the name must be '=', so "OMBREL_DB_PATHX=1" is kept while
      // "OMBREL_DB_PATH=/old" is dropped; the three new entries are then appended last, in fixed
      // order.
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : added) env.push_back(name + "=" + value);
  return env;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::optional<pid_t> spawn_program(const std::string& program, const std::vector<std::string>& env,
                                   std::string* error) {
  std::vector<char*> envp;
  // The pointers borrow the strings of `env`, which outlive the call; argv holds only the program
  // path as argument zero.
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  // glibc's posix_spawn reports a failed exec as its result, so a missing
  // program is an error here rather than a child that exits 127.
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data());
  if (rc != 0) {
    *error = std::strerror(rc);
    return std::nullopt;
  }
  return pid;
}

namespace {

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Steps 1-7 of the start; returns the process id or the failure's reason.
std::optional<pid_t> prepare_and_spawn(const ShellLocations& where, std::string* reason) {
  // The data folder is checked and created before the resource folder is even checked, so its
  // failure is the one reported when both are missing.
  if (!where.app_data_dir) {
    *reason = "Failed to get app data directory";
    return std::nullopt;
  }
  std::error_code ec;
  // The library and its log are the user's alone: a new folder is 0700.
  if (fs::create_directories(*where.app_data_dir, ec)) {
    std::error_code mode_ec;
    fs::permissions(*where.app_data_dir, fs::perms::owner_all, fs::perm_options::replace, mode_ec);
  }
  if (ec) {
    *reason = "Failed to create app data directory: " + ec.message();
    return std::nullopt;
  }
  if (!where.resource_dir) {
    *reason = "Failed to get resource directory";
    return std::nullopt;
  }
  std::string program = backend_program_path(*where.resource_dir);
  std::string db_path = database_path(*where.app_data_dir);
  std::string static_dir = static_dir_path(*where.resource_dir);
  print_line("Starting backend:");
  print_line("  Backend binary: " + program);
  print_line("  Database: " + db_path);
  print_line("  App data dir: " + *where.app_data_dir);

  struct stat st;
  // When the file cannot be stat'ed, the chmod is skipped and posix_spawn reports the missing
  // program.
  if (::stat(program.c_str(), &st) == 0) {
    (void)::chmod(program.c_str(), 0755);  // a read-only resource folder is fine
  }
  // The shell's own pid goes to the backend as OMBREL_PARENT_PID.
  std::vector<std::string> env = backend_environment(current_environment(), db_path, static_dir, ::getpid());
  return spawn_program(program, env, reason);
}

}  // namespace

void start_backend(const ShellLocations& where, BackendProcess* state,
                   const std::function<void(const std::string& body)>& notify_failure) {
  std::string reason;
  std::optional<pid_t> pid = prepare_and_spawn(where, &reason);
  if (!pid) {
    std::string text = "Failed to start backend: " + reason;
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    // An empty notify_failure is skipped; a failed start stores nothing, so stop_backend then
    // finds no handle.
    if (notify_failure) notify_failure(text);
    return;
  }
  print_line("Backend started successfully with PID: " + std::to_string(*pid));
  // The handle is stored only after the spawn returns, so the lock is never held while the process
  // starts.
  state->store(*pid);
  print_line("Backend initialization complete");
}

bool stop_backend(BackendProcess* state) {
  return state->with_taken([](pid_t pid) {
    (void)::kill(pid, SIGKILL);
    int status = 0;
    // The wait is retried only on EINTR, so the killed process is reaped; any other error ends the
    // loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    print_line("Backend process terminated");
  });
}

CommandResult run_immediate_command(const std::string& name, const std::optional<std::string>& app_data_dir) {
  CommandResult r;
  // An unknown name is refused before the folder is checked. On success the value is the path as
  // JSON text, a quoted string.
  if (name != "get_app_data_dir" && name != "get_db_path") {
    r.error = "command " + name + " not found";
    return r;
  }
  if (!app_data_dir) {
    r.error = "Failed to get app data directory";
    return r;
  }
  r.ok = true;
  r.value = json_text(Json(name == "get_db_path" ? database_path(*app_data_dir) : *app_data_dir));
  return r;
}

}  // namespace ombrel::shell
