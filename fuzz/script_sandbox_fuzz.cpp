// Fuzz target of the script sandbox.
//
// Every input runs as a patch script on a fresh in-memory copy of a small
// migrated library. Whatever it does, the schema, the settings rows and
// the passages stay as they were, and the three full-text tables stay in
// step with docs (FTS5's integrity check passes). A refused or failing
// script is fine; a crash, a leak or a broken invariant is not.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "fuzz/fuzz_library.h"
#include "ombrel/core/sqlite.h"
#include "ombrel/core/script_sandbox.h"

namespace {

using ombrel::Database;
using ombrel::DbError;
using ombrel::Statement;

using fuzz_library::fail;

// The migrated library the copies are made from.
const std::string& template_path() {
  static const std::string path = [] {
    std::string p = fuzz_library::make_dir("ombrel-fuzz-sandbox") + "/ombrel.db";
    fuzz_library::make_library(p);
    return p;
  }();
  return path;
}

std::string fingerprint(Database& db) {
  std::string out;
  for (const char* sql : {"SELECT group_concat(type || ':' || name || ':' || ifnull(sql, ''), ';')"
                          " FROM (SELECT * FROM sqlite_master ORDER BY name)",
                          "SELECT group_concat(key || '=' || ifnull(value, ''), ';')"
                          " FROM (SELECT * FROM settings ORDER BY key)",
                          "SELECT group_concat(id || ':' || chunk_text, ';') FROM doc_chunks"}) {
    Statement st = db.prepare(sql);
    st.step();
    out += st.get_text(0) + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string expected = [] {
    Database db(template_path());
    return fingerprint(db);
  }();
  Database source(template_path());
  Database db(":memory:");
  sqlite3_backup* copy = sqlite3_backup_init(db.raw(), "main", source.raw(), "main");
  if (copy == nullptr || sqlite3_backup_step(copy, -1) != SQLITE_DONE) fail("backup", "");
  sqlite3_backup_finish(copy);

  // Bounded work per input: no script may run for long.
  int steps = 0;
  sqlite3_progress_handler(
      db.raw(), 1000, [](void* n) { return ++*static_cast<int*>(n) > 2000 ? 1 : 0; }, &steps);
  std::string script(reinterpret_cast<const char*>(data), size);
  try {
    ombrel::run_sandboxed_script(db, script);
  } catch (const DbError&) {
  }
  sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
  db.rollback();

  if (fingerprint(db) != expected) fail("the sandbox let a script change", fingerprint(db));
  for (const char* table : {"docs_fts", "docs_fts_nd", "docs_fts_ai"}) {
    try {
      db.exec(std::string("INSERT INTO ") + table + "(" + table + ", rank) VALUES ('integrity-check', 1)");
    } catch (const DbError& e) {
      fail(table, e.what());
    }
  }
  return 0;
}
