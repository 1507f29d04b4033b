// Shared database sync: what status, push, pull, patch application and replay share.

#include "service/sync/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ombrel/core/config.h"
#include "ombrel/core/log.h"
#include "service/db/connection.h"
#include "service/db/file_swap.h"
#include "ombrel/core/script_sandbox.h"
#include "service/settings_keys.h"
#include "service/sync/internal.h"

namespace ombrel::service {
namespace sync_detail {

namespace fs = std::filesystem;

// ---- Small helpers ----

std::string one_decimal(double v) {
  // Formats with exactly one decimal place into a fixed buffer, so the result is always rounded
  // rather than trimmed.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Divides by 1024 before formatting, e.g. 1536 bytes gives "1.5".
std::string kb_text(std::int64_t bytes) { return one_decimal(static_cast<double>(bytes) / 1024.0); }
// Divides by 1048576 (1024 squared), e.g. 3145728 bytes gives "3.0".
std::string mb_text(double bytes) { return one_decimal(bytes / 1048576.0); }

// A whole number of JSON (not a fraction, not text) that fits in int64 and
// is not negative.
std::optional<std::int64_t> whole_number(const Json& v) {
  // Unsigned values above INT64_MAX are refused rather than wrapped into negatives.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Signed integers must be zero or more. Floating values such as 2.0, strings and booleans fall
  // through to nullopt.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

// A member read as a whole number: `fallback` when absent, nullopt when
// present but not a whole number.
std::optional<std::int64_t> whole_member(const Json& object, const char* name,
                                         std::int64_t fallback) {
  // A missing member, a null member or a non-object container all yield the fallback. A present
  // but wrong-typed member such as {"n":"5"} yields nullopt, so callers can tell absence from bad
  // input.
  if (!object.is_object() || !object.contains(name) || object[name].is_null()) return fallback;
  return whole_number(object[name]);
}

bool is_true(const Json& object, const char* name) {
  return object.is_object() && object.contains(name) && object[name].is_boolean() &&
         object[name].get<bool>();
}

// What went wrong with a reply: the transfer's own text, or "HTTP <status>"
// with the server's "detail" when it gave one.
std::string failure_text(const OutsideResponse& r, bool with_detail) {
  // A transport failure takes priority over any status code, since no usable reply exists.
  if (r.error != OutsideError::kNone) return r.error_text;
  std::string text = "HTTP " + std::to_string(r.status);
  if (!with_detail) return text;
  // Parsing has exceptions turned off, so a malformed body gives a non-object value and the text
  // stays e.g. "HTTP 502".
  Json body = Json::parse(r.body, nullptr, false);
  if (body.is_object() && body.contains("detail") && body["detail"].is_string()) {
    text += ": " + body["detail"].get<std::string>();
  }
  return text;
}

// The destructor calls end_library_transfer only if begin_library_transfer granted the slot, so a
// refused slot is never released.
TransferSlot::TransferSlot() : held_(begin_library_transfer()) {}

TransferSlot::~TransferSlot() {
  if (held_) end_library_transfer();
}

// A request to the database server at `path` with its token (and the editor
// token for writes), the given TLS setting and time-out.
OutsideRequest server_request(const ConfigValues& cfg, const std::string& method,
                              const std::string& path, const TlsSetting& tls, double timeout,
                              bool editor) {
  OutsideRequest r;
  r.method = method;
  // The path is appended to the server URL as given, with no separator added.
  r.url = cfg.db_server_url + path;
  r.secret_headers = {{"X-Token", cfg.db_server_token}};
  // The editor token is sent only when `editor` is set; every request carries the plain token.
  if (editor) r.secret_headers.push_back({"X-Editor-Token", cfg.editor_token});
  r.tls = tls;
  r.timeout_seconds = timeout;
  return r;
}

void remove_with_sidecars(const std::string& path) {
  std::error_code ec;
  // Removes the file and its SQLite journal, WAL and shared-memory sidecars. Errors go into `ec`
  // and are ignored, so absent files are not a failure.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path + suffix, ec);
}

// ---- The change log ----

// `db_version` and every `op_log` row, of one moment.
LogRead read_log(Database& db) {
  LogRead out;
  // The explicit transaction makes the version and the log rows come from one snapshot. Both the
  // error path and the normal path roll back, since nothing is written.
  db.exec("BEGIN");
  try {
    std::optional<std::int64_t> version = read_db_version(db);
    if (!version) throw std::runtime_error("db_version is not a whole number");
    out.local_version = *version;
    // Without an op_log table, `statements` stays empty and `last_id` keeps its default.
    if (db.table_exists("op_log")) {
      Statement st = db.prepare("SELECT id, sql_text FROM op_log ORDER BY id");
      while (st.step()) {
        // Rows are ordered by id, so `last_id` ends as the highest id read.
        out.last_id = st.get_int(0);
        out.statements.push_back(st.get_text(1));
      }
    }
  } catch (...) {
    db.rollback();
    throw;
  }
  db.rollback();  // read only
  return out;
}

void set_db_version(Database& db, std::int64_t version) {
  // The version is bound as text, which read_db_version trims and parses back.
  db.run("INSERT OR REPLACE INTO settings (key, value) VALUES ('db_version', ?1)",
         std::to_string(version));
}

Json done_event(const char* message, std::int64_t version) {
  Json e = message_event("done", message);
  json_put(e, "version", version);
  return e;
}

Json progress_event(std::int64_t pct) {
  Json e = stream_event("progress");
  json_put(e, "pct", pct);
  return e;
}

}  // namespace sync_detail

using namespace sync_detail;

void _clear_op_log(Database& db) {
  try {
    // Any failure, such as a missing table, is swallowed.
    db.exec("DELETE FROM op_log");
  } catch (const std::exception&) {
  }
}

void _store_push_mtime(Database& db) {
  try {
    struct stat st {};
    // If stat fails, the stored setting is left unchanged.
    if (::stat(db.path().c_str(), &st) != 0) return;
    char text[64];
    // Written as seconds.microseconds, e.g. 12 seconds and 5000000 ns becomes "12.005000".
    std::snprintf(text, sizeof text, "%lld.%06ld", static_cast<long long>(st.st_mtim.tv_sec),
                  static_cast<long>(st.st_mtim.tv_nsec / 1000));
    db.run("INSERT OR REPLACE INTO settings (key, value) VALUES ('last_push_mtime', ?1)",
           std::string(text));
  } catch (const std::exception&) {
  }
}

std::optional<std::int64_t> read_db_version(Database& db) {
  // A missing settings table, missing row or NULL value all count as version 0.
  if (!db.table_exists("settings")) return 0;
  Statement st = db.prepare("SELECT value FROM settings WHERE key = 'db_version'");
  if (!st.step() || st.is_null(0)) return 0;
  // An integer-typed value is used directly, but a negative one is rejected.
  if (st.column_type(0) == SQLITE_INTEGER) {
    std::int64_t v = st.get_int(0);
    if (v < 0) return std::nullopt;
    return v;
  }
  std::string text = st.get_text(0);
  // Spaces and tabs are trimmed. An all-blank value counts as 0.
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return 0;
  size_t e = text.find_last_not_of(" \t");
  text = text.substr(b, e - b + 1);
  // The 18-digit cap keeps stoll from overflowing. " 42 " gives 42, while "-1" or "4.2" gives
  // nullopt.
  if (text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(text);
}

void remove_sync_leftovers(const std::string& db_path) {
  // Clears temporary pull and push snapshot databases, with their sidecars, left by an interrupted
  // sync.
  remove_with_sidecars(db_path + ".pull_tmp");
  remove_with_sidecars(db_path + ".push_snapshot");
  remove_with_sidecars(db_path + ".push_snapshot.part");
}

}  // namespace ombrel::service
