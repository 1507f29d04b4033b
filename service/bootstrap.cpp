// First launch: download and settings merge.

#include "service/bootstrap.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "ombrel/core/config.h"
#include "ombrel/core/device.h"
#include "ombrel/core/file_read.h"
#include "ombrel/core/log.h"
#include "ombrel/core/outside_call.h"
#include "ombrel/core/private_file.h"
#include "service/db/connection.h"
#include "service/db/file_swap.h"
#include "service/http/replies.h"

namespace ombrel::service {
namespace {

namespace fs = std::filesystem;

// Fills in a missing or small library database on first launch, and merges shipped settings into
// the local settings file. download tries each endpoint in order. It streams the reply into a
// temporary file beside the database, checks it, then swaps it in while the library's connections
// are closed. Progress goes through one process-wide BootstrapState, which the progress route
// reads. At start the download runs in the calling thread with process environment settings; on
// request it runs on a detached thread that holds the library transfer it shares with push and
// pull.
constexpr const char* kLogger = kLogService;
// A database file larger than this many bytes makes download return without fetching or touching
// progress, even on request.
constexpr std::int64_t kPresentLibraryBytes = 1000000;
// Piece size handed to write_in_pieces; its callback adds each written count to progress.
constexpr std::size_t kPieceBytes = 1048576;
constexpr double kWaitSeconds = 300;
// Tried in this order; the second endpoint is reached only when the first is refused or fails.
constexpr const char* kEndpoints[] = {"/db/latest", "/db/seed"};

using EnvRead = std::function<std::string(const char*)>;

// An unset variable reads as empty, which callers treat as not configured.
std::string process_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The wait allowed for connecting and for each piece of data. Tests shorten
// it through OMBREL_BOOTSTRAP_WAIT_SECONDS.
double wait_seconds() {
  const std::string text = process_env("OMBREL_BOOTSTRAP_WAIT_SECONDS");
  if (text.empty()) return kWaitSeconds;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Example: "2.5" gives 2.5, while "0", "-1", "5s" and " 5 " fall back to 300.
  return (end != nullptr && *end == 0 && v > 0) ? v : kWaitSeconds;
}

// kReplaced ends the endpoint loop, kRefused moves on silently, and kFailed moves on after
// recording its error in progress.
enum class Fetch { kReplaced, kRefused, kFailed };

// The temporary copy and whatever an SQLite connection left beside it.
void remove_temporary_copy(const std::string& tmp_path) {
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(tmp_path + suffix, ec);
}

// One endpoint: the body into `tmp_path`, checked, then moved over `db_path`.
// kRefused for a status of 400 or more; kFailed with *error set otherwise.
Fetch fetch_copy(const std::string& url, const std::string& app_token, const std::string& tmp_path,
                 const std::string& db_path, std::int64_t* written, std::string* error) {
  // The lambdas below capture these locals by reference, so they must not outlive this call.
  BootstrapState& state = bootstrap_state();
  int fd = -1;
  std::string write_error;
  long status = 0;
  std::int64_t announced = -1;

  OutsideRequest request;
  request.url = url;
  request.secret_headers = {{"X-App-Token", app_token}};
  request.timeout_seconds = wait_seconds();
  request.max_redirects = 10;
  // Opens only once; O_TRUNC discards anything already at tmp_path. It is called again after the
  // transfer, so a reply that never opened the file still leaves an empty one to check.
  auto open_tmp = [&]() {
    if (fd >= 0) return true;
    fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) write_error = "cannot write " + tmp_path + ": " + std::strerror(errno);
    return fd >= 0;
  };
  // Returning false stops the transfer before any body is written. That is why the refusal test
  // below accepts an aborted call.
  request.on_head = [&](long head_status, const std::map<std::string, std::string>& headers) {
    status = head_status;
    if (status >= 400) return false;
    BootstrapProgress p = state.snapshot();
    announced = announced_length(headers);
    // A negative announced length shows as a total of 0, which the progress route reports as 0
    // percent.
    p.total = std::max<std::int64_t>(announced, 0);
    p.downloaded = 0;  // this reply's bytes only, against this reply's length
    state.update(p);
    return open_tmp();
  };
  // write_in_pieces returns an error text that is empty on success; any text returns false and
  // stops the transfer.
  request.on_body = [&](std::string_view bytes) {
    write_error = write_in_pieces(fd, bytes, kPieceBytes, tmp_path, [&](std::size_t n) {
      *written += static_cast<std::int64_t>(n);
      BootstrapProgress p = state.snapshot();
      p.downloaded += static_cast<std::int64_t>(n);
      state.update(p);
      return true;
    });
    return write_error.empty();
  };

  OutsideResponse response = outside_call(request);
  // When on_head never ran, the final response status decides the refusal test.
  if (status == 0) status = response.status;
  auto close_tmp = [&]() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  // A status of 400 or more counts as refused only when the call ended normally or was stopped by
  // on_head and no write failed. A network or write error is kFailed instead.
  if (status >= 400 && (response.error == OutsideError::kNone ||
                        response.error == OutsideError::kAborted) && write_error.empty()) {
    close_tmp();
    return Fetch::kRefused;
  }
  if (response.error != OutsideError::kNone) {
    close_tmp();
    *error = !write_error.empty() ? write_error : response.error_text;
    return Fetch::kFailed;
  }
  // A reply with no body never opened the file.
  if (!open_tmp()) {
    *error = write_error;
    return Fetch::kFailed;
  }
  // Synced before the check and the swap, so the file that replaces the database is already on
  // disk.
  bool synced = ::fsync(fd) == 0;
  close_tmp();
  if (!synced) {
    *error = "cannot sync " + tmp_path;
    return Fetch::kFailed;
  }
  // An empty text means the copy passed the check.
  std::string bad = check_database_copy(tmp_path, announced);
  // The check's read-only connection may leave an empty "-wal" and "-shm"
  // beside a copy in write-ahead logging; neither belongs to the copy.
  std::error_code ec;
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(tmp_path + suffix, ec);
  if (!bad.empty()) {
    *error = bad;
    return Fetch::kFailed;
  }
  // An exception from either step, or a library still in use, becomes kFailed with its message.
  try {
    // During a download on request the service is serving: its
    // connections to the old file must close first.
    LibraryClosed closed(db_path, kLibraryCloseWaitSeconds);
    if (!closed.held()) throw std::runtime_error("the library is still in use");
    replace_database_file(tmp_path, db_path);
  } catch (const std::exception& e) {
    *error = e.what();
    return Fetch::kFailed;
  }
  return Fetch::kReplaced;
}

// Example: 12345678 bytes divided by 1e6 gives "12.3".
std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The download. `env` reads the worker settings; `on_request` marks the
// download a request started (its early ends then say why in "error").
void download(const EnvRead& env, bool on_request) {
  BootstrapState& state = bootstrap_state();
  // At start the early ends stay silent and leave progress untouched; only a request records why
  // it stopped.
  auto early_end = [&](const char* reason) {
    if (!on_request) return;
    BootstrapProgress p = state.snapshot();
    p.error = reason;
    state.update(p);
  };
  const std::string db_path = process_env("OMBREL_DB_PATH");
  if (db_path.empty()) return early_end("Database path not set");
  std::error_code ec;
  if (fs::is_regular_file(db_path, ec)) {
    auto size = fs::file_size(db_path, ec);
    // If the size cannot be read, the download goes ahead.
    if (!ec && static_cast<std::int64_t>(size) > kPresentLibraryBytes) return;
  }
  const std::string worker_url = strip_trailing_slashes(env("OMBREL_WORKER_URL"));
  const std::string app_token = env("OMBREL_APP_TOKEN");
  if (worker_url.empty() || app_token.empty()) return early_end("Worker not configured");
  if (!is_registered()) {
    log_info(kLogger, "_bootstrap_db: device not registered \u2014 skipping DB download");
    return early_end("Device not registered");
  }
  const fs::path folder = fs::path(db_path).parent_path();
  if (!folder.empty()) fs::create_directories(folder, ec);
  // Progress resets to active with zero counts only once all settings checks have passed.
  state.begin();
  const std::string tmp_path = db_path + ".tmp";
  for (const char* endpoint : kEndpoints) {
    std::int64_t written = 0;
    std::string error;
    // Nothing of an earlier attempt may be read as part of this copy.
    remove_temporary_copy(tmp_path);
    Fetch outcome =
        fetch_copy(worker_url + endpoint, app_token, tmp_path, db_path, &written, &error);
    // Removes the copy and its side files unless the swap consumed it.
    if (outcome != Fetch::kReplaced) remove_temporary_copy(tmp_path);
    if (outcome == Fetch::kReplaced) {
      BootstrapProgress p = state.snapshot();
      p.done = true;
      p.active = false;
      state.update(p);
      // written restarts at 0 for each endpoint, so only the successful reply's bytes are
      // reported.
      log_info(kLogger, "_bootstrap_db: downloaded " + one_decimal(written / 1e6) + " MB from " +
                            endpoint);
      return;
    }
    // A refusal records nothing, so the error field holds the latest failure until the final
    // message replaces it.
    if (outcome == Fetch::kFailed) {
      log_warning(kLogger, std::string("_bootstrap_db: failed on ") + endpoint + ": " + error);
      BootstrapProgress p = state.snapshot();
      p.error = error;
      state.update(p);
    }
  }
  // Reached only when no endpoint replaced the file; this message overwrites any endpoint error.
  BootstrapProgress p = state.snapshot();
  p.active = false;
  p.error = "Download failed from all endpoints";
  state.update(p);
}

// ---- Settings files ----

std::string trim(std::string_view s) {
  // Example: "  A = b \r" gives "A = b"; a line of blanks alone gives "".
  const char* blanks = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

// The key and value of a key line; false for a line that carries none.
bool key_line(std::string_view line, std::string* key, std::string* value) {
  // Only the first '=' splits, so "NAME = a=b" gives key "NAME" and value "a=b". Lines that start
  // with '#' after trimming are skipped, and "=x" yields an empty key.
  std::string t = trim(line);
  if (t.empty() || t[0] == '#') return false;
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  *key = trim(std::string_view(t).substr(0, eq));
  *value = trim(std::string_view(t).substr(eq + 1));
  return true;
}

// The lines of `text`: "\r\n", "\r" and "\n" each end a line, and a final
// line end adds no empty line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // A "\r\n" pair is one line end. Example: "a\r\nb\rc\n" gives a, b, c, and "a\n\nb" keeps its
    // empty middle line.
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

// Only these keys in an existing .env take the shipped value; every other key keeps its local
// value.
bool is_app_managed(const std::string& key) {
  return key == "OMBREL_WORKER_URL" || key == "OMBREL_APP_TOKEN";
}

// ---- Routes ----

void bootstrap_progress(Call& call) {
  BootstrapProgress p = bootstrap_state().snapshot();
  Json reply = Json::object();
  json_put(reply, "active", p.active);
  json_put(reply, "downloaded", p.downloaded);
  json_put(reply, "total", p.total);
  // A reply longer than it announced never reads as more than the whole.
  json_put(reply, "pct",
           p.total > 0 ? std::min<std::int64_t>(p.downloaded * 100 / p.total, 100) : std::int64_t{0});
  json_put(reply, "done", p.done);
  json_put(reply, "error", p.error);
  reply_json(call.res, reply);
}

// Replies ok even when a transfer is already running; only the message tells the two cases apart.
void bootstrap_download(Call& call) {
  Json reply = Json::object();
  json_put(reply, "ok", true);
  if (!start_bootstrap_download()) json_put(reply, "message", "already in progress");
  reply_json(call.res, reply);
}

}  // namespace

// Returns a copy; callers change fields on it and hand the whole record back to update.
BootstrapProgress BootstrapState::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

void BootstrapState::begin() {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_ = BootstrapProgress();
  progress_.active = true;
}

void BootstrapState::update(const BootstrapProgress& progress) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_ = progress;
}

// Allocated once and never deleted, so detached download threads can still reach it while the
// process exits.
BootstrapState& bootstrap_state() {
  static BootstrapState* state = new BootstrapState();
  return *state;
}

// Runs in the caller's thread without taking the library transfer.
void _bootstrap_db(const ServiceContext& ctx) {
  (void)ctx;
  // At start the worker settings come from the process environment only.
  download(process_env, false);
}

// Returns false without starting a thread when push, pull or a download already holds the
// transfer. end_library_transfer runs after both a normal end and a caught std::exception.
bool start_bootstrap_download() {
  // Shared with push and pull: the three never overlap.
  if (!begin_library_transfer()) return false;
  std::thread([] {
    try {
      download([](const char* name) { return config().env(name); }, true);
    } catch (const std::exception& e) {
      log_warning(kLogger, std::string("_bootstrap_db: ") + e.what());
      BootstrapProgress p = bootstrap_state().snapshot();
      p.active = false;
      p.error = e.what();
      bootstrap_state().update(p);
    }
    end_library_transfer();
  }).detach();
  return true;
}

bool bootstrap_download_running() { return library_transfer_running(); }

// Removes a temporary copy and its side files left by an interrupted download; an empty path does
// nothing.
void remove_bootstrap_leftovers(const std::string& db_path) {
  if (!db_path.empty()) remove_temporary_copy(db_path + ".tmp");
}

void _bootstrap_env(const ServiceContext& ctx) {
  (void)ctx;
  const std::string db_path = process_env("OMBREL_DB_PATH");
  const std::string static_dir = process_env("OMBREL_STATIC_DIR");
  if (db_path.empty() || static_dir.empty()) return;
  fs::path static_path(static_dir);
  // "…/static/" names the same folder as "…/static".
  if (static_path.filename().empty()) static_path = static_path.parent_path();
  // Example: a static folder "/app/static" gives "/app/config.env".
  const fs::path shipped = static_path.parent_path() / "config.env";
  std::error_code ec;
  if (!fs::is_regular_file(shipped, ec)) return;
  std::string shipped_text, error;
  if (!read_file_bytes(shipped.string(), &shipped_text, &error)) throw std::runtime_error(error);
  std::vector<std::pair<std::string, std::string>> table;
  // A key repeated in config.env keeps its first position and takes the last value.
  for (const std::string& line : split_lines(shipped_text)) {
    std::string key, value;
    if (!key_line(line, &key, &value)) continue;
    bool seen = false;
    for (auto& entry : table) {
      if (entry.first == key) {
        entry.second = value;
        seen = true;
      }
    }
    if (!seen) table.emplace_back(key, value);
  }
  // With nothing to merge, .env is left untouched.
  if (table.empty()) return;

  const fs::path env_path = fs::path(db_path).parent_path() / ".env";
  std::vector<std::string> lines;
  if (fs::exists(env_path, ec)) {
    std::string text;
    if (!read_file_bytes(env_path.string(), &text, &error)) throw std::runtime_error(error);
    lines = split_lines(text);
  }
  std::vector<std::string> out;
  std::vector<std::string> present;
  // Existing lines keep their order and text, comments and blank lines included. Only app-managed
  // keys that config.env also has are rewritten.
  for (const std::string& line : lines) {
    std::string key, value;
    if (key_line(line, &key, &value)) {
      present.push_back(key);
      if (is_app_managed(key)) {
        auto shipped_entry = std::find_if(table.begin(), table.end(),
                                          [&](const auto& e) { return e.first == key; });
        if (shipped_entry != table.end()) {
          out.push_back(key + "=" + shipped_entry->second);
          continue;
        }
      }
    }
    out.push_back(line);
  }
  bool blank_added = false;
  for (const auto& [key, value] : table) {
    // Shipped keys absent from .env are appended after one blank line, in config.env order.
    if (std::find(present.begin(), present.end(), key) != present.end()) continue;
    if (!blank_added) {
      out.emplace_back();
      blank_added = true;
    }
    out.push_back(key + "=" + value);
  }
  std::string text;
  // Every line ends with "\n", so a file that had no final line end gains one.
  for (const std::string& line : out) text += line + "\n";
  if (!write_private_file(env_path.string(), text, &error)) throw std::runtime_error(error);
}

void register_bootstrap_routes(App& app) {
  // Progress is reachable only locally; the download route uses add's default reach.
  app.add("GET", "/api/bootstrap-progress", bootstrap_progress, App::Reach::kLocal);
  app.add("POST", "/api/bootstrap-download", bootstrap_download);
}

}  // namespace ombrel::service
