// The settings record and its `.env` lookup.

#include "ombrel/core/config.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// Returns the span between the first and last character that is not a space, tab, CR or LF, so "
// A=1\r" gives "A=1"; an empty or all-blank string gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Accepts letters, "_" and digits, but no digit in the first place: "_X1" passes while "1X", "A-B"
// and "" fail, and read_env_file drops any line whose key fails here.
bool valid_key(const std::string& key) {
  if (key.empty()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// True when `path` lies inside `folder` (both made absolute, no resolving of
// ".." beyond lexical normal form).
bool is_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  fs::path f = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  // std::mismatch walks both component lists in step; the path is inside when every component of
  // the folder matched. Folder /a/b with path /a/b/c stops at the folder's end, and a path equal
  // to the folder also counts as inside.
  auto mismatch = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return mismatch.first == f.end();
}

// The environment first, then the loaded file.
std::string lookup_value(const std::string& name, const std::map<std::string, std::string>& file) {
  // A variable set in the process environment wins even when it is set to an empty string; the
  // file's map is consulted only when getenv returns null.
  if (const char* v = std::getenv(name.c_str())) return v;
  auto it = file.find(name);
  return it == file.end() ? "" : it->second;
}

}  // namespace

// The record is held through a pointer to an immutable ConfigValues; every change swaps in a new
// record instead of editing this one, which lets readers go without a lock.
Config::Config(ConfigValues values, std::map<std::string, std::string> file_values,
               std::string env_file)
    : values_(std::make_shared<const ConfigValues>(std::move(values))),
      file_values_(std::move(file_values)),
      env_file_(std::move(env_file)) {}

std::string Config::env_file() const {
  std::lock_guard<std::mutex> lock(env_file_mutex_);
  return env_file_;
}

void Config::set_env_file_for_testing(const std::string& path) {
  std::lock_guard<std::mutex> lock(env_file_mutex_);
  env_file_ = path;
}

// The atomic load hands the caller its own reference, so the record it sees stays alive and
// unchanged even if a setter swaps in a new one meanwhile.
std::shared_ptr<const ConfigValues> Config::snapshot() const {
  return std::atomic_load(&values_);
}

void Config::store(std::shared_ptr<const ConfigValues> next) {
  std::atomic_store(&values_, std::move(next));
}

void Config::set_anthropic_api_key(const std::string& key) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  // Copy, change, swap: the write mutex stops two setters from both copying the same old record,
  // where the later swap would silently drop the earlier change. Readers are never blocked.
  auto next = std::make_shared<ConfigValues>(*snapshot());
  next->anthropic_api_key = key;
  store(std::move(next));
}

void Config::set_editor_token(const std::string& token) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  auto next = std::make_shared<ConfigValues>(*snapshot());
  next->editor_token = token;
  store(std::move(next));
}

// Takes the same write mutex so it cannot land between a setter's copy and its swap.
void Config::replace_for_testing(const ConfigValues& values) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  store(std::make_shared<const ConfigValues>(values));
}

// file_values_ is const after construction, so it is read here without any lock.
std::string Config::env(const std::string& name) const {
  return lookup_value(name, file_values_);
}

Config& config() {
  // A function-local static is created exactly once, also when several
  // threads arrive first together.
  static Config instance = [] {
    ConfigValues values;
    std::map<std::string, std::string> file_values;
    EnvLookup lookup = env_lookup_of_this_process();
    std::string loaded = load_config_values(lookup, &values, &file_values);
    // No candidate existed, so saves go to the place env_file_for_saving picks, which may be a
    // file that does not exist yet.
    if (loaded.empty()) loaded = env_file_for_saving(lookup);
    return Config(std::move(values), std::move(file_values), std::move(loaded));
  }();
  return instance;
}

std::string running_program_dir() {
  std::error_code ec;
  // /proc/self/exe is the Linux link to the running executable; when it cannot be read the working
  // folder is used, and an empty string results if that fails too.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec).string();
  return exe.parent_path().string();
}

std::string default_app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base = xdg != nullptr ? xdg : "";
  // An unset and an empty XDG_DATA_HOME both fall back to HOME; an empty HOME counts as unset.
  if (base.empty()) {
    const char* home = std::getenv("HOME");
    base = (fs::path(home != nullptr && *home != '\0' ? home : ".") / ".local" / "share").string();
  }
  return (fs::path(base) / "com.ombrelsearch.app").string();
}

EnvLookup env_lookup_of_this_process() {
  EnvLookup lookup;
  lookup.program_dir = running_program_dir();
#ifdef OMBREL_SOURCE_DIR
  // A program built and run inside the source tree is a development run;
  // the packaged program lives elsewhere.
  if (is_inside(lookup.program_dir, OMBREL_SOURCE_DIR)) lookup.dev_root = OMBREL_SOURCE_DIR;
#endif
  // An empty OMBREL_DB_PATH is copied as empty, which env_candidates and env_file_for_saving then
  // ignore.
  if (const char* db = std::getenv("OMBREL_DB_PATH")) lookup.db_path = db;
  return lookup;
}

std::vector<std::string> env_candidates(const EnvLookup& lookup) {
  std::vector<std::string> out;
  // Order matters because load_config_values stops at the first existing file, so in a development
  // run the source root's file shadows the one beside the program.
  if (!lookup.dev_root.empty()) out.push_back((fs::path(lookup.dev_root) / ".env").string());
  out.push_back((fs::path(lookup.program_dir) / ".env").string());
  if (!lookup.db_path.empty()) {
    // Example: OMBREL_DB_PATH=/data/lib/ombrel.db adds /data/lib/.env as the last candidate.
    out.push_back((fs::path(lookup.db_path).parent_path() / ".env").string());
  }
  return out;
}

std::string env_file_for_saving(const EnvLookup& lookup) {
  // Saving prefers the database folder, the reverse of the load order, which tries it last.
  if (!lookup.db_path.empty()) {
    return (fs::path(lookup.db_path).parent_path() / ".env").string();
  }
  if (!lookup.dev_root.empty()) return (fs::path(lookup.dev_root) / ".env").string();
  return (fs::path(lookup.program_dir) / ".env").string();
}

bool read_env_file(const std::string& path, std::map<std::string, std::string>* values) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Only one leading "export " is removed, 7 being its length; "export A = 'x y'" ends as key
    // "A" and value "x y".
    if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
    // The key ends at the first "=", so "A=b=c" stores "b=c" for A.
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    if (!valid_key(key)) continue;
    // Quotes go only when both ends carry the same one: "'x'" gives x, while "'x\"" and a lone
    // quote stay as they are.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    (*values)[key] = value;
  }
  return true;
}

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string load_config_values(const EnvLookup& lookup, ConfigValues* values,
                               std::map<std::string, std::string>* file_values) {
  std::string loaded;
  for (const std::string& candidate : env_candidates(lookup)) {
    std::error_code ec;
    // A folder named .env or a path whose status cannot be read is not a regular file, so the next
    // candidate is tried.
    if (fs::is_regular_file(candidate, ec)) {
      if (read_env_file(candidate, file_values)) loaded = candidate;
      // When the existing file cannot be read, loaded stays empty and config() falls back to
      // env_file_for_saving.
      break;  // the first existing file only, even when it lacks keys
    }
  }
  // Each field takes the process environment's value first, then the loaded file's.
  values->worker_url = strip_trailing_slashes(lookup_value("OMBREL_WORKER_URL", *file_values));
  values->app_token = lookup_value("OMBREL_APP_TOKEN", *file_values);
  values->anthropic_api_key = lookup_value("ANTHROPIC_API_KEY", *file_values);
  values->editor_token = lookup_value("OMBREL_EDITOR_TOKEN", *file_values);
  values->db_server_url = strip_trailing_slashes(lookup_value("OMBREL_DB_SERVER_URL", *file_values));
  values->db_server_token = lookup_value("OMBREL_DB_SERVER_TOKEN", *file_values);
  return loaded;
}

}  // namespace ombrel
