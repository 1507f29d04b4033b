// The check of a library copy from outside this device.

#include "service/db/library_check.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "service/db/schema.h"

namespace ombrel::service {
namespace {

namespace fs = std::filesystem;

// One table, index or view of a file's schema table.
struct SchemaObject {
  std::string type;
  std::string name;
  std::string table;
  std::string sql;  // white space runs as single blanks; empty for an automatic index
};

std::string collapse_blanks(const std::string& sql) {
  std::string out;
  bool blank = false;
  for (char c : sql) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Every table, index and view but SQLite's own bookkeeping tables (the
// AUTOINCREMENT counters and what ANALYZE keeps), by name.
std::map<std::string, SchemaObject> schema_objects(Database& db) {
  std::map<std::string, SchemaObject> out;
  Statement st = db.prepare(
      "SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_master "
      "WHERE type IN ('table', 'index', 'view') AND name <> 'sqlite_sequence' "
      "AND name NOT LIKE 'sqlite\\_stat%' ESCAPE '\\'");
  while (st.step()) {
    SchemaObject o{st.get_text(0), st.get_text(1), st.get_text(2), collapse_blanks(st.get_text(3))};
    out.emplace(o.name, std::move(o));
  }
  return out;
}

// The schema this version makes: a new library put through the start-up
// migrations, in a scratch file beside `near` (removed again).
std::map<std::string, SchemaObject> make_reference(const std::string& near) {
  const std::string path = near + ".reference";
  auto remove_all = [&] {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix, ec);
  };
  remove_all();
  std::map<std::string, SchemaObject> objects;
  try {
    _migrate_db(path, nullptr, false);
    Database db(path);
    objects = schema_objects(db);
  } catch (...) {
    remove_all();
    throw;
  }
  remove_all();
  return objects;
}

const std::map<std::string, SchemaObject>& reference_schema(const std::string& near) {
  static std::mutex mutex;
  static std::optional<std::map<std::string, SchemaObject>> reference;
  std::lock_guard<std::mutex> lock(mutex);
  if (!reference) reference = make_reference(near);
  return *reference;
}

// Every trigger of the file, name and statement.
std::map<std::string, std::string> triggers(Database& db) {
  std::map<std::string, std::string> out;
  Statement st = db.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'");
  while (st.step()) out[st.get_text(0)] = st.get_text(1);
  return out;
}

// Why the copy's tables, indexes and views are not the reference's; empty
// when they are. Objects the copy lacks are listed in *missing.
std::string compare_schema(const std::map<std::string, SchemaObject>& copy,
                           const std::map<std::string, SchemaObject>& reference,
                           std::vector<const SchemaObject*>* missing) {
  for (const auto& [name, o] : copy) {
    auto it = reference.find(name);
    if (it == reference.end()) return "the copy has a " + o.type + " " + name + " that the library has not";
    if (it->second.type != o.type || it->second.table != o.table || it->second.sql != o.sql) {
      return "the copy's " + o.type + " " + name + " is not made as the library's";
    }
  }
  for (const auto& [name, o] : reference) {
    if (copy.count(name) == 0) missing->push_back(&o);
  }
  return "";
}

}  // namespace

std::string bring_copy_to_library_form(Database& copy) {
  if (!copy.table_exists("docs")) return "the copy is not a library (it has no docs table)";
  // Full-text tables of an older form are made anew first (their own
  // transaction, on the copy only), so that they compare as this version's.
  bring_full_text_tables_to_form(copy);
  const std::map<std::string, SchemaObject>& reference = reference_schema(copy.path());
  // The checks write nothing; each runs on its own.
  const std::vector<std::string> failing = failing_fts_tables(copy);
  copy.rollback();
  const std::map<std::string, std::string> brought = triggers(copy);
  begin_write(copy);
  try {
    std::vector<const SchemaObject*> missing;
    std::string why = compare_schema(schema_objects(copy), reference, &missing);
    if (!why.empty()) {
      copy.rollback();
      return why;
    }
    // Tables before the indexes over them.
    for (const char* type : {"table", "index"}) {
      for (const SchemaObject* o : missing) {
        if (o->type == type && !o->sql.empty()) copy.exec(o->sql);
      }
    }
    recreate_library_triggers(copy);
    refill_fts_tables(copy, failing);
    // A copy already in form is left byte for byte.
    if (missing.empty() && failing.empty() && triggers(copy) == brought) {
      copy.rollback();
    } else {
      copy.commit();
    }
  } catch (...) {
    copy.rollback();
    throw;
  }
  const std::vector<std::string> still = failing_fts_tables(copy);
  copy.rollback();
  if (!still.empty()) return "the copy's full-text table " + still.front() + " fails its integrity check";
  return "";
}

}  // namespace ombrel::service
