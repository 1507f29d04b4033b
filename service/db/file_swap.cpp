// Whole-file replacement of the library database.

#include "service/db/file_swap.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "ombrel/core/sqlite.h"

namespace ombrel::service {
namespace {

namespace fs = std::filesystem;

constexpr char kSqliteHeader[] = "SQLite format 3";  // and its NUL: 16 bytes

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

}  // namespace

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
  return "";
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
      // Fold a write-ahead log into the file and empty it; a no-op for a
      // rollback journal.
      sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
      // The exclusive lock rolls back a journal that a killed writer left and
      // keeps every other writer out until the rename is done.
      if (sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        live.reset();
      }
    } else {
      sqlite3_close_v2(raw);
    }
  }
  if (!live) {
    // The live file is not a database we can lock: any journal beside it
    // belongs to nothing and must not be applied to the new file.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(db_path + suffix, ec);
  }
  if (std::rename(copy_path.c_str(), db_path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    throw std::runtime_error("cannot replace " + db_path + ": " + reason);
  }
  sync_folder(fs::path(db_path).parent_path().string());
  if (live) sqlite3_exec(live.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace ombrel::service
