// Backend supervision: the desktop program's side of the process contract
// with `ombrel-backend`.
//
// No GTK here. `BackendProcess` is the only state shared between the main
// thread (close request), the backend-start thread and the updater's
// restart; its lock is never held while a process is being started. Progress
// lines go to standard output, failures to standard error, each flushed.

#ifndef OMBREL_SHELL_BACKEND_PROCESS_H_
#define OMBREL_SHELL_BACKEND_PROCESS_H_

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::shell {

// A lock around the optional handle (process id) of the running backend.
// The backend's standard streams are inherited, so the handle holds no pipes.
class BackendProcess {
 public:
  // Stores the handle of a started process.
  void store(pid_t pid);
  // Runs `fn` on the handle (taken out) while holding the lock; returns false
  // when the lock could not be taken or there was no handle.
  bool with_taken(const std::function<void(pid_t)>& fn);

 private:
  std::mutex mutex_;
  std::optional<pid_t> child_;
};

// Where the shell finds its folders; a lookup that found nothing is nullopt.
struct ShellLocations {
  std::optional<std::string> app_data_dir;
  std::optional<std::string> resource_dir;
};

// The lookups of this platform: $XDG_DATA_HOME/com.ombrelsearch.app (else
// ~/.local/share/...), and share/ombrel_search beside the program's bin
// folder (<exe dir>/../share/ombrel_search).
ShellLocations platform_locations();

// The application-data folder from the values of XDG_DATA_HOME, HOME and the
// user's home folder in the password database (empty when unknown): the
// first of them that is an absolute path decides; none gives nullopt, so
// nothing is ever put below the working folder.
std::optional<std::string> app_data_dir_from(const std::string& xdg_data_home, const std::string& home,
                                             const std::string& passwd_home);

// The paths derived from the two folders.
std::string backend_program_path(const std::string& resource_dir);
std::string database_path(const std::string& app_data_dir);
std::string static_dir_path(const std::string& resource_dir);

// `parent` (NAME=VALUE entries) with OMBREL_DB_PATH, OMBREL_STATIC_DIR and
// OMBREL_PARENT_PID set, replacing entries of the same names.
std::vector<std::string> backend_environment(const std::vector<std::string>& parent, const std::string& db_path,
                                             const std::string& static_dir, pid_t parent_pid);

// The current process environment as NAME=VALUE entries.
std::vector<std::string> current_environment();

// Starts `program` with no arguments in the current working folder, the
// standard streams inherited and exactly `env`. Returns the process id, or
// nullopt with the system's error text in *error (a missing or non-runnable
// program is reported here, not by a child that exits 127).
std::optional<pid_t> spawn_program(const std::string& program, const std::vector<std::string>& env,
                                   std::string* error);

// Starts the backend (create the application-data folder, print the paths,
// mode 0755 when the file's status can be read, spawn, store the handle).
// On a failure prints "Failed to start backend: {reason}" on standard error
// and calls `notify_failure` once with that same text; never retries.
void start_backend(const ShellLocations& where, BackendProcess* state,
                   const std::function<void(const std::string& body)>& notify_failure);

// The close request: takes the handle out, SIGKILLs and reaps the process and
// prints "Backend process terminated". Does nothing without a handle or when
// the lock is held elsewhere. Returns true when it printed.
bool stop_backend(BackendProcess* state);

// The native commands `get_app_data_dir` and `get_db_path` (a name that is
// none of the three commands is refused with "command {} not found"); the
// folder is not created. `open_folder_dialog` needs a dialog: see bridge.h.
struct CommandResult {
  bool ok = false;
  std::string value;  // JSON text when ok
  std::string error;  // plain text otherwise
};
// REQUIRES: `name` is not "open_folder_dialog".
CommandResult run_immediate_command(const std::string& name, const std::optional<std::string>& app_data_dir);

}  // namespace ombrel::shell

#endif  // OMBREL_SHELL_BACKEND_PROCESS_H_
