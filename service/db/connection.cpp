// Connections to the library database, write-ahead logging and hand-over
// copies.

#include "service/db/connection.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace ombrel::service {
namespace {

namespace fs = std::filesystem;

void remove_file_and_sidecars(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path + suffix, ec);
}

}  // namespace

Database get_db(const std::string& db_path) { return Database(db_path, kBusyTimeoutMs); }

void use_write_ahead_log(Database& db) {
  Statement st = db.prepare("PRAGMA journal_mode=WAL");
  std::string mode = st.step() ? st.get_text(0) : "";
  // An in-memory or temporary database keeps its own mode: nothing to hand on.
  if (mode != "wal" && mode != "memory" && !db.path().empty()) {
    throw DbError(SQLITE_ERROR, "the database file refused write-ahead logging (mode " + mode + ")");
  }
}

bool checkpoint_wal(Database& db) {
  Statement st = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st.step()) return true;
  return st.get_int(0) == 0;  // busy flag; -1 for the log and page counts: not in WAL mode
}

void write_handover_copy(const std::string& db_path, const std::string& dest_path) {
  const std::string tmp = dest_path + ".part";
  remove_file_and_sidecars(tmp);
  try {
    {
      // The checkpoint only tidies the live file (the copy is whole
      // either way), so it waits for a running writer a short while only.
      Database db(db_path, 1000);
      checkpoint_wal(db);
      // One read transaction: the copy is the state of one moment, and
      // writers go on meanwhile.
      Statement st = db.prepare("VACUUM INTO ?1");
      st.bind(1, tmp);
      st.run();
    }
    {
      Database copy = get_db(tmp);
      Statement st = copy.prepare("PRAGMA journal_mode=DELETE");
      std::string mode = st.step() ? st.get_text(0) : "";
      if (mode != "delete") throw DbError(SQLITE_ERROR, "copy kept journal mode " + mode);
    }
    std::error_code ec;
    for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(dest_path + suffix, ec);
    fs::rename(tmp, dest_path, ec);
    if (ec) throw std::runtime_error("could not place the copy: " + ec.message());
  } catch (...) {
    remove_file_and_sidecars(tmp);
    throw;
  }
}

}  // namespace ombrel::service
