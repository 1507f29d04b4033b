// Whole-file replacement of the library database.

#include "service/db/file_swap.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "ombrel/core/log.h"
#include "ombrel/core/private_file.h"
#include "ombrel/core/sqlite.h"
#include "service/db/library_check.h"

namespace ombrel::service {
namespace {

namespace fs = std::filesystem;

constexpr char kSqliteHeader[] = "SQLite format 3";  // and its NUL: 16 bytes

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

// Brings the checked copy at `path` to the library's form (library_check.h),
// so that it holds nothing of its own making and serves searches with the
// current tokens from the moment it is in place. A copy in write-ahead
// logging has its log folded in when the connection closes; one that keeps
// a log is refused, since only the file itself is moved. Returns empty, or
// the reason.
std::string bring_copy_to_form(const std::string& path) {
  try {
    Database copy(path);
    std::string why = bring_copy_to_library_form(copy);
    if (!why.empty()) return "the copy is not taken: " + why;
  } catch (const std::exception& e) {
    return std::string("cannot bring the copy to the library's form: ") + e.what();
  }
  std::error_code ec;
  if (fs::exists(path + "-wal", ec)) return "the copy kept a write-ahead log";
  fs::remove(path + "-shm", ec);
  return "";
}

}  // namespace

std::int64_t announced_length(const std::map<std::string, std::string>& headers) {
  auto length = headers.find("content-length");
  if (length == headers.end()) return -1;
  char* end = nullptr;
  long long v = std::strtoll(length->second.c_str(), &end, 10);
  return (end != length->second.c_str() && *end == 0 && v >= 0) ? v : -1;
}

std::string write_in_pieces(int fd, std::string_view bytes, std::size_t piece_bytes,
                            const std::string& what,
                            const std::function<bool(std::size_t)>& after_piece) {
  while (!bytes.empty()) {
    std::string_view piece = bytes.substr(0, piece_bytes);
    const std::size_t size = piece.size();
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return "cannot write " + what + ": " + std::strerror(errno);
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!after_piece(size)) return "stopped";
  }
  return "";
}

bool sync_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool sync_folder(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::string check_database_copy(const std::string& path, std::int64_t expected_bytes) {
  std::error_code ec;
  const auto size = static_cast<std::int64_t>(fs::file_size(path, ec));
  if (ec) return "copy not readable";
  if (expected_bytes >= 0 && size < expected_bytes) {
    return "incomplete copy: " + std::to_string(size) + " of " + std::to_string(expected_bytes) +
           " bytes";
  }
  char header[16] = {};
  {
    std::ifstream in(path, std::ios::binary);
    in.read(header, sizeof header);
    if (in.gcount() != static_cast<std::streamsize>(sizeof header) ||
        std::memcmp(header, kSqliteHeader, sizeof header) != 0) {
      return "not an SQLite database";
    }
  }
  sqlite3* raw = nullptr;
  configure_sqlite();
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) return "database copy cannot be opened";
  // The check reads every page: through a mapping of the file (which only
  // this process has, and nobody writes) it costs about half the time of
  // reading the pages one by one.
  sqlite3_exec(raw, "PRAGMA mmap_size=2147418112", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &st, nullptr);
  std::string result;
  if (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(st, 0);
    result = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  } else {
    result = sqlite3_errmsg(raw);
  }
  sqlite3_finalize(st);
  if (result != "ok") return "database check failed: " + result;
  db.reset();
  return bring_copy_to_form(path);
}

void replace_database_file(const std::string& copy_path, const std::string& db_path) {
  if (!sync_file(copy_path)) throw std::runtime_error("cannot sync " + copy_path);
  std::error_code ec;
  SqliteHandle live;
  if (fs::exists(db_path, ec)) {
    sqlite3* raw = nullptr;
    configure_sqlite();
    if (sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      live.reset(raw);
      sqlite3_busy_timeout(raw, 30000);
      // Leaving write-ahead logging folds the log into the file and deletes
      // "-wal" and "-shm" while the old file still holds the name, so none
      // of them can be read as the new file's. It needs every other
      // connection closed; the file stays whole if a kill comes meanwhile.
      std::string mode;
      sqlite3_stmt* st = nullptr;
      int rc = sqlite3_prepare_v2(raw, "PRAGMA journal_mode=DELETE", -1, &st, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        mode = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      }
      const int code = sqlite3_errcode(raw);
      sqlite3_finalize(st);
      if (rc == SQLITE_ROW && mode != "delete") {
        throw std::runtime_error("the library is still in use (journal mode " + mode + ")");
      }
      if (rc != SQLITE_ROW && (code == SQLITE_BUSY || code == SQLITE_LOCKED)) {
        throw std::runtime_error("the library is still in use");
      }
      // The exclusive lock rolls back a journal that a killed writer left and
      // keeps every other writer out until the rename is done.
      if (rc != SQLITE_ROW ||
          sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (sqlite3_errcode(raw) == SQLITE_BUSY) throw std::runtime_error("the library is still in use");
        live.reset();
      }
    } else {
      sqlite3_close_v2(raw);
    }
  }
  // With the live file locked none of these belong to it; without, the live
  // file is not a database and they belong to nothing. Either way they must
  // not be applied to the new file.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(db_path + suffix, ec);
  if (!live) fs::remove(db_path + "-journal", ec);
  // The library is the user's own, as the file it replaces was.
  std::string mode_error;
  make_owner_only(copy_path, &mode_error);
  if (std::rename(copy_path.c_str(), db_path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    throw std::runtime_error("cannot replace " + db_path + ": " + reason);
  }
  sync_folder(fs::path(db_path).parent_path().string());
  if (live) sqlite3_exec(live.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

namespace {
struct TransferSlotState {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t changes = 0;  // every taking and giving back: odd while held
  bool startup = false;  // held by the start-up move
  int waiting = 0;       // transfers waiting for the start-up move
};
TransferSlotState& transfer_slot() {
  static TransferSlotState state;
  return state;
}
bool held(const TransferSlotState& s) { return s.changes % 2 == 1; }
}  // namespace

bool begin_library_transfer() {
  TransferSlotState& s = transfer_slot();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (held(s) && s.startup) {
    log_info(kLogService, "A transfer waits for the start-up move of stored copies");
    ++s.waiting;
    s.changed.wait(lock, [&] { return !(held(s) && s.startup); });
    --s.waiting;
  }
  if (held(s)) return false;
  ++s.changes;
  return true;
}

void begin_startup_transfer() {
  TransferSlotState& s = transfer_slot();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.changed.wait(lock, [&] { return !held(s); });
  ++s.changes;
  s.startup = true;
}

void end_library_transfer() {
  TransferSlotState& s = transfer_slot();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.changes;
    s.startup = false;
  }
  s.changed.notify_all();
}

bool library_transfer_running() {
  TransferSlotState& s = transfer_slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  return held(s);
}

uint64_t library_transfer_mark() {
  TransferSlotState& s = transfer_slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.changes;
}

bool library_transfer_since(uint64_t mark) { return mark % 2 == 1 || library_transfer_mark() != mark; }

int library_transfers_waiting() {
  TransferSlotState& s = transfer_slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.waiting;
}

}  // namespace ombrel::service
