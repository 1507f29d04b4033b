// Fuzz target of a pulled patch: every input is applied as one patch of the
// shared library (apply_pulled_patch) to a fresh file copy of a small
// migrated library that holds one unpublished local change.
//
// Whatever the script does: when it fails, or is refused for touching the
// row of the local change, the library is as it was, row for row; when it succeeds, the schema, the settings other than `db_version`,
// the passages and the folder of the library are unchanged, `db_version` is
// the patch's, `op_log` holds exactly the local change, the local change is
// still in effect, and the three full-text tables stay in step with docs.
// A crash, a leak or a broken invariant is a finding.

#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_library.h"
#include "ombrel/core/sqlite.h"
#include "service/sync/sync.h"

namespace {

namespace fs = std::filesystem;
using ombrel::Database;
using ombrel::Statement;

using fuzz_library::fail;

const std::string& work_dir() {
  static const std::string dir = fuzz_library::make_dir("ombrel-fuzz-pull");
  return dir;
}

// The library the copies are made from, at shared version 3, with doc 2
// retitled locally (its op_log row is the unpublished change).
const std::string& template_path() {
  static const std::string path = [] {
    fs::create_directories(work_dir() + "/template");
    std::string p = work_dir() + "/template/ombrel.db";
    fuzz_library::make_library(p);
    Database db(p);
    db.exec(
        "UPDATE settings SET value = '3' WHERE key = 'db_version';"
        "UPDATE docs SET title = 'Mine' WHERE id = 2;");
    db.commit();
    db.exec("PRAGMA journal_mode=DELETE");
    return p;
  }();
  return path;
}

std::string text_of(Database& db, const char* sql) {
  Statement st = db.prepare(sql);
  return st.step() ? st.get_text(0) : "";
}

// What no patch may change, and what a failed patch leaves as it was.
std::string fixed_part(Database& db) {
  std::string out;
  for (const char* sql : {"SELECT group_concat(type || ':' || name || ':' || ifnull(sql, ''), ';')"
                          " FROM (SELECT * FROM sqlite_master ORDER BY name)",
                          "SELECT group_concat(key || '=' || ifnull(value, ''), ';')"
                          " FROM (SELECT * FROM settings WHERE key <> 'db_version' ORDER BY key)",
                          "SELECT group_concat(id || ':' || chunk_text, ';') FROM doc_chunks",
                          "SELECT group_concat(sql_text, ';') FROM (SELECT sql_text FROM op_log ORDER BY id)"}) {
    out += text_of(db, sql) + "\n";
  }
  return out;
}

// Every row of every table (the full-text tables through their shadow
// tables), byte for byte.
std::string whole(Database& db) {
  std::string out;
  std::vector<std::string> tables;
  {
    Statement st = db.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%'"
        " ORDER BY name");
    while (st.step()) tables.push_back(st.get_text(0));
  }
  for (const std::string& table : tables) {
    out += table + "\n";
    Statement st = db.prepare("SELECT * FROM " + ombrel::quote_identifier(table));
    while (st.step()) {
      for (int i = 0; i < st.column_count(); ++i) {
        const void* bytes = sqlite3_column_blob(st.raw(), i);
        int n = sqlite3_column_bytes(st.raw(), i);
        out += std::to_string(sqlite3_column_type(st.raw(), i)) + ":";
        if (bytes != nullptr) out.append(static_cast<const char*>(bytes), static_cast<size_t>(n));
        out += "|";
      }
      out += "\n";
    }
  }
  return out;
}

void check_full_text(Database& db) {
  for (const char* table : {"docs_fts", "docs_fts_nd", "docs_fts_ai"}) {
    try {
      db.exec(std::string("INSERT INTO ") + table + "(" + table + ", rank) VALUES ('integrity-check', 1)");
    } catch (const ombrel::DbError& e) {
      fail(table, e.what());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& source = template_path();
  static const std::string before = [&] {
    Database db(source);
    return whole(db);
  }();
  static const std::string fixed = [&] {
    Database db(source);
    return fixed_part(db);
  }();
  const std::string dir = work_dir() + "/run";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = dir + "/ombrel.db";
  fs::copy_file(source, path);

  std::string script(reinterpret_cast<const char*>(data), size);
  bool applied = false;
  {
    Database db(path);
    // Bounded work per input: no script may run for long.
    int steps = 0;
    sqlite3_progress_handler(
        db.raw(), 1000, [](void* n) { return ++*static_cast<int*>(n) > 5000 ? 1 : 0; }, &steps);
    try {
      ombrel::service::apply_pulled_patch(db, script, 4);
      applied = true;
    } catch (const std::runtime_error&) {
      // Refused or failed (a DbError), or refused for touching the local
      // change: either way nothing may be left of it.
    }
    sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
    if (db.in_transaction()) fail("a transaction stayed open", script);
  }
  Database db(path);
  if (applied) {
    if (fixed_part(db) != fixed) fail("the patch changed what no patch may", fixed_part(db));
    if (text_of(db, "SELECT value FROM settings WHERE key = 'db_version'") != "4") {
      fail("db_version", text_of(db, "SELECT value FROM settings WHERE key = 'db_version'"));
    }
    const std::string mine = text_of(db, "SELECT title FROM docs WHERE id = 2");
    if (mine != "Mine") fail("the local change was undone", mine);
  } else if (whole(db) != before) {
    fail("a failed patch left a change", whole(db));
  }
  check_full_text(db);
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != "ombrel.db" && name != "ombrel.db-journal") fail("a file was made", name);
  }
  return 0;
}
