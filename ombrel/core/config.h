// Settings of the outside services: one process-wide record, `config()`.
//
// At its first use the record looks for one `.env` file, then fills its
// fields from the process environment, where a variable already set wins
// over the file. Candidates, first existing one only:
//   1. in a development run (the program lives inside the source tree), the
//      source root's `.env`;
//   2. `.env` beside the running program;
//   3. when OMBREL_DB_PATH is set and not empty, `.env` in its folder.
// A missing file or variable leaves a field empty; nothing here fails or logs.
//
// Threads: creation happens once even when several threads ask first. The
// process environment is never written: the file's keys live in one map that
// `config_env` reads, so no setenv races a getenv. Every field is read from
// one snapshot that `set_anthropic_api_key` and `set_editor_token` replace
// whole, so a reader sees the old or the new value, never a mixture.

#ifndef OMBREL_CORE_CONFIG_H_
#define OMBREL_CORE_CONFIG_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ombrel {

// The six text fields; empty when not configured.
struct ConfigValues {
  std::string worker_url;         // OMBREL_WORKER_URL, trailing "/" removed
  std::string app_token;          // OMBREL_APP_TOKEN
  std::string anthropic_api_key;  // ANTHROPIC_API_KEY
  std::string editor_token;       // OMBREL_EDITOR_TOKEN
  std::string db_server_url;      // OMBREL_DB_SERVER_URL, trailing "/" removed
  std::string db_server_token;    // OMBREL_DB_SERVER_TOKEN
};

class Config {
 public:
  Config(ConfigValues values, std::map<std::string, std::string> file_values,
         std::string env_file = "");
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string worker_url() const { return snapshot()->worker_url; }
  std::string app_token() const { return snapshot()->app_token; }
  std::string anthropic_api_key() const { return snapshot()->anthropic_api_key; }
  std::string editor_token() const { return snapshot()->editor_token; }
  std::string db_server_url() const { return snapshot()->db_server_url; }
  std::string db_server_token() const { return snapshot()->db_server_token; }

  // All six fields as one consistent snapshot.
  std::shared_ptr<const ConfigValues> snapshot() const;

  // The only run-time changes: a saved language-model key or editor token.
  // Every later reader sees the new value.
  void set_anthropic_api_key(const std::string& key);
  void set_editor_token(const std::string& token);

  // A variable as this process sees it after the `.env` load: the process
  // environment's value when set, else the loaded file's, else empty.
  std::string env(const std::string& name) const;

  // The `.env` that saving a key writes: the file loaded at creation when
  // one was, so that a saved key is read again at the next start; else the
  // first candidate a save can create (see env_file_for_saving).
  std::string env_file() const;

  // Tests only: replaces every field at once.
  void replace_for_testing(const ConfigValues& values);
  // Tests only: makes saves write `path` from now on.
  void set_env_file_for_testing(const std::string& path);

 private:
  void store(std::shared_ptr<const ConfigValues> next);

  std::shared_ptr<const ConfigValues> values_;  // read and written atomically
  std::mutex write_mutex_;                      // one writer at a time
  const std::map<std::string, std::string> file_values_;
  mutable std::mutex env_file_mutex_;
  std::string env_file_;  // guarded by env_file_mutex_
};

// The process-wide record, created on first use.
Config& config();

// Where the `.env` candidates are looked for.
struct EnvLookup {
  std::string dev_root;     // empty unless this is a development run
  std::string program_dir;  // folder of the running program
  std::string db_path;      // OMBREL_DB_PATH as read (may be empty)
};

// The lookup of this process: the source root when the program runs from
// inside it, the program's folder, and OMBREL_DB_PATH.
EnvLookup env_lookup_of_this_process();

// The candidate `.env` paths of `lookup`, in order.
std::vector<std::string> env_candidates(const EnvLookup& lookup);

// Reads KEY=value lines of the file at `path` into *values (a later line
// wins). Blank lines, "#" lines and lines without "=" carry nothing; a leading
// "export " and matching outer quotes are removed. Returns false when the
// file cannot be read.
bool read_env_file(const std::string& path, std::map<std::string, std::string>* values);

// Loads the first existing candidate of `lookup` into *file_values (at most
// one file) and fills the fields: process environment first, then the file.
// Returns the path loaded, or empty when none existed.
std::string load_config_values(const EnvLookup& lookup, ConfigValues* values,
                               std::map<std::string, std::string>* file_values);

// The `.env` a key save writes when none was loaded: beside OMBREL_DB_PATH
// when it is set and not empty, else the source root's in a development run,
// else the one beside the program.
std::string env_file_for_saving(const EnvLookup& lookup);

// `url` without any trailing "/".
std::string strip_trailing_slashes(std::string url);

// The folder of the running program.
std::string running_program_dir();

// The default application-data folder of this platform:
// $XDG_DATA_HOME/com.ombrelsearch.app, else ~/.local/share/com.ombrelsearch.app
// (HOME unset: ./.local/share/com.ombrelsearch.app). Reads the environment.
std::string default_app_data_dir();

}  // namespace ombrel

#endif  // OMBREL_CORE_CONFIG_H_
