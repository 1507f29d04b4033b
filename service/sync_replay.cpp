// Shared database sync: unpublished local changes carried over a pull.

#include "service/sync.h"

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
#include "service/db/script_sandbox.h"
#include "service/settings_keys.h"
#include "service/sync_internal.h"

namespace ombrel::service {
namespace sync_detail {

namespace fs = std::filesystem;

// Re-applies unpublished local changes after the statements of a patch or
// onto a downloaded copy, and leaves `op_log` holding exactly them: the rows
// above `keep_up_to` (what the patch and the replay made) go.
void reapply_local_changes(Database& db, const std::vector<std::string>& statements,
                           std::int64_t keep_up_to) {
  for (const std::string& sql : statements) run_sandboxed_script_in_transaction(db, sql);
  db.run("DELETE FROM op_log WHERE id > ?1", keep_up_to);
}

// Carries the local settings rows (all but `db_version`, which becomes the
// server's) and the unpublished changes into the downloaded copy, leaves
// the copy in write-ahead logging with no "-wal" beside it. Throws.
void merge_into_copy(const std::string& db_path, const std::string& tmp_path,
                     std::int64_t server_version) {
  std::vector<std::pair<std::string, std::optional<std::string>>> carried;
  LogRead local;
  {
    Database live(db_path, kBusyTimeoutMs);
    try {
      Statement st = live.prepare("SELECT key, value FROM settings");
      while (st.step()) carried.emplace_back(st.get_text(0), st.get_optional_text(1));
    } catch (const DbError&) {
      carried.clear();  // no settings to carry
    }
    // Unpublished changes must not be lost: a failure here fails the pull.
    if (live.table_exists("op_log")) {
      Statement st = live.prepare("SELECT sql_text FROM op_log ORDER BY id");
      while (st.step()) local.statements.push_back(st.get_text(0));
    }
  }
  {
    Database copy(tmp_path, kBusyTimeoutMs);
    begin_write(copy);
    copy.exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)");
    for (const auto& [key, value] : carried) {
      if (key == "db_version") continue;
      copy.run("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value);
    }
    set_db_version(copy, server_version);
    if (copy.table_exists("op_log")) _clear_op_log(copy);
    if (!local.statements.empty()) {
      copy.exec(
          "CREATE TABLE IF NOT EXISTS op_log ("
          " id INTEGER PRIMARY KEY AUTOINCREMENT, sql_text TEXT NOT NULL)");
      reapply_local_changes(copy, local.statements, 0);
      for (const std::string& sql : local.statements) {
        copy.run("INSERT INTO op_log (sql_text) VALUES (?1)", sql);
      }
    }
    copy.commit();
    Statement st = copy.prepare("PRAGMA journal_mode=WAL");
    std::string mode = st.step() ? st.get_text(0) : "";
    if (mode != "wal") throw std::runtime_error("the copy refused write-ahead logging");
  }
  std::error_code ec;
  if (fs::exists(tmp_path + "-wal", ec)) throw std::runtime_error("the copy kept a write-ahead log");
  fs::remove(tmp_path + "-shm", ec);
}

}  // namespace sync_detail

}  // namespace ombrel::service
