// Start-up schema set-up and one-shot migrations.

#include "service/db/migrations.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "ombrel/core/log.h"
#include "ombrel/core/unicode.h"
#include "service/db/connection.h"
#include "service/db/schema.h"
#include "service/stored_copies.h"

namespace ombrel::service {
namespace {

bool has_column(Database& db, const std::string& table, const std::string& column) {
  std::vector<std::string> cols = db.table_columns(table);
  return std::find(cols.begin(), cols.end(), column) != cols.end();
}

// Adds a column unless the table already has it.
void add_column(Database& db, const std::string& table, const std::string& column,
                const std::string& type) {
  if (has_column(db, table, column)) return;
  db.exec("ALTER TABLE " + quote_identifier(table) + " ADD COLUMN " + quote_identifier(column) +
          " " + type);
}

// Drops a column when the table has it. A column that the database refuses
// to drop (an index of another device names it) is kept and logged.
void drop_column(Database& db, const std::string& table, const std::string& column) {
  if (!has_column(db, table, column)) return;
  try {
    db.exec("ALTER TABLE " + quote_identifier(table) + " DROP COLUMN " + quote_identifier(column));
  } catch (const DbError& e) {
    log_warning(kLogService, "Could not drop column " + table + "." + column + ": " + e.what());
  }
}

// Numbers the siblings 10, 20, 30 ... within each parent (null and empty
// text are one top level), folders by name and documents by rel_path, both
// compared byte-wise.
void number_siblings(Database& db) {
  db.exec(
      "UPDATE folders SET sort_order = (SELECT r.n * 10 FROM (SELECT id, ROW_NUMBER() OVER ("
      "PARTITION BY COALESCE(parent_path, '') ORDER BY name COLLATE BINARY, id) AS n "
      "FROM folders) AS r WHERE r.id = folders.id)");
  db.exec(
      "UPDATE docs SET sort_order = (SELECT r.n * 10 FROM (SELECT id, ROW_NUMBER() OVER ("
      "PARTITION BY COALESCE(folder_path, '') ORDER BY rel_path COLLATE BINARY, id) AS n "
      "FROM docs) AS r WHERE r.id = docs.id)");
}

// Removes the leftover vector table of an older version. An ordinary table
// is dropped, which frees its pages and its indexes; only an entry the
// database cannot drop (a virtual table whose module is not available) is
// deleted from the schema table directly. Returns true when that deletion
// left pages of the file unused, so the caller must rebuild the file.
bool remove_chunks_vec(Database& db) {
  std::optional<std::int64_t> root =
      db.query_int("SELECT rootpage FROM sqlite_master WHERE type='table' AND name='chunks_vec'");
  if (!root) return false;
  try {
    db.exec("DROP TABLE chunks_vec");
    return false;
  } catch (const DbError&) {
  }
  try {
    db.exec("PRAGMA writable_schema=ON");
    db.exec("DELETE FROM sqlite_master WHERE type='table' AND name='chunks_vec'");
    db.exec("PRAGMA writable_schema=OFF");
    db.exec("PRAGMA writable_schema=RESET");
  } catch (const DbError& e) {
    try {
      db.exec("PRAGMA writable_schema=OFF");
    } catch (const DbError&) {
    }
    log_warning(kLogService, std::string("Could not remove chunks_vec: ") + e.what());
    return false;
  }
  return *root > 0;
}

void create_catalogue_tables(Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS authors ("
      " id INTEGER PRIMARY KEY,"
      " name TEXT NOT NULL UNIQUE,"
      " tradition TEXT,"
      " century TEXT,"
      " aliases TEXT);"
      "CREATE TABLE IF NOT EXISTS works ("
      " id INTEGER PRIMARY KEY,"
      " title TEXT NOT NULL,"
      " language TEXT,"
      " category TEXT,"
      " source_work_id INTEGER REFERENCES works(id),"
      " subject TEXT,"
      " subject_group TEXT,"
      " focus TEXT,"
      " subtype TEXT,"
      " literary_type TEXT);"
      "CREATE TABLE IF NOT EXISTS work_authors ("
      " work_id INTEGER NOT NULL REFERENCES works(id) ON DELETE CASCADE,"
      " author_id INTEGER NOT NULL REFERENCES authors(id) ON DELETE CASCADE,"
      " role TEXT NOT NULL,"
      " PRIMARY KEY (work_id, author_id, role));"
      "CREATE TABLE IF NOT EXISTS folder_metadata ("
      " folder_path TEXT PRIMARY KEY,"
      " work_id INTEGER REFERENCES works(id),"
      " relative_path TEXT,"
      " updated_at TEXT);"
      "CREATE INDEX IF NOT EXISTS idx_works_title ON works(title);"
      "CREATE INDEX IF NOT EXISTS idx_work_authors_work ON work_authors(work_id);"
      "CREATE INDEX IF NOT EXISTS idx_work_authors_author ON work_authors(author_id);"
      "CREATE INDEX IF NOT EXISTS idx_folder_metadata_work ON folder_metadata(work_id);");
}

}  // namespace

bool has_flag(Database& db, const std::string& key) {
  Statement st = db.prepare("SELECT 1 FROM settings WHERE key = ?1");
  st.bind(1, key);
  return st.step();
}

void set_flag(Database& db, const std::string& key) {
  db.run("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, '1')", key);
}

bool bring_full_text_tables_to_form(Database& db) {
  const std::vector<std::string> outdated = outdated_fts_tables(db);
  const bool settings = db.table_exists("settings");
  if (outdated.empty() && (!settings || has_flag(db, kFtsMarksFlag))) return false;
  begin_write(db);
  const auto start = std::chrono::steady_clock::now();
  if (!outdated.empty()) {
    // Written once the transaction holds the write lock: from here to the
    // commit below the old tables stay what every other reader sees.
    log_info(kLogService, "Rebuilding full-text tables " + join_texts(outdated, ", ") +
                              " so that words keep their marks");
  }
  try {
    for (const std::string& table : outdated) rebuild_fts_table(db, table);
    if (settings) set_flag(db, kFtsMarksFlag);
    db.commit();
  } catch (const DbError&) {
    db.rollback();
    throw;
  }
  if (outdated.empty()) return false;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  log_info(kLogService, "Rebuilt full-text tables " + join_texts(outdated, ", ") + " in " +
                            seconds + " s");
  return true;
}

bool repair_full_text_tables_once(Database& db) {
  if (!db.table_exists("settings") || has_flag(db, kFtsRepairFlag)) return false;
  begin_write(db);
  std::vector<std::string> failing;
  try {
    failing = failing_fts_tables(db);
    refill_fts_tables(db, failing);
    set_flag(db, kFtsRepairFlag);
    db.commit();
  } catch (const DbError&) {
    db.rollback();
    throw;
  }
  if (failing.empty()) return false;
  log_info(kLogService, "Rebuilt full-text tables " + join_texts(failing, ", ") +
                            ", whose index did not match the documents");
  return true;
}

int move_object_keys(Database& db, ObjectKeyStore& store) {
  // Each document's move commits on its own; the work of the earlier steps
  // goes first, with its flags, so that a failed document rolls back only
  // itself.
  db.commit();
  struct Row {
    std::int64_t id;
    std::string key;
  };
  std::vector<Row> rows;
  {
    Statement st = db.prepare(
        "SELECT id, storage_url FROM docs WHERE storage_url IS NOT NULL AND storage_url <> ''");
    while (st.step()) rows.push_back({st.get_int(0), st.get_text(1)});
  }
  int changed = 0;
  for (const Row& row : rows) {
    if (row.key == document_object_key(row.id)) continue;
    try {
      move_object_key(db, store, row.id, row.key);
      ++changed;
    } catch (const std::exception& e) {
      log_warning(kLogService, "Key move failed for document " + std::to_string(row.id) + ": " +
                                   e.what());
    }
  }
  return changed;
}

void _migrate_db(const std::string& db_path, ObjectKeyStore* store, bool move_keys) {
  Database db = get_db(db_path);
  // Readers never wait for a writer in write-ahead logging; the mode is
  // stored in the file, so this changes a file once.
  use_write_ahead_log(db);

  // 1-3: base schema, passages, settings.
  init_db_schema(db);
  create_doc_chunks(db);
  db.exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)");
  db.exec(
      "INSERT OR IGNORE INTO settings (key, value) VALUES ('db_version', '0');"
      "INSERT OR IGNORE INTO settings (key, value) VALUES ('last_push_mtime', '0');");

  // 4: columns of later versions.
  add_column(db, "docs", "source_type", "TEXT");
  add_column(db, "docs", "storage_url", "TEXT");
  add_column(db, "docs", "language", "TEXT");
  add_column(db, "docs", "author", "TEXT");
  add_column(db, "docs", "publication_year", "INTEGER");
  add_column(db, "docs", "sort_order", "INTEGER");
  add_column(db, "folders", "sort_order", "INTEGER");
  add_column(db, "folders", "category", "TEXT");
  add_column(db, "docs", "category", "TEXT");

  // 5: number the siblings once.
  if (!has_flag(db, "sort_order_prefix_init")) {
    number_siblings(db);
    set_flag(db, "sort_order_prefix_init");
  }

  // 6: stored HTML under id-based keys.
  if (move_keys && !has_flag(db, "r2_id_key_migration")) {
    try {
      std::unique_ptr<ObjectKeyStore> own;
      if (store == nullptr) {
        own = open_object_key_store();
        store = own.get();
      }
      if (store != nullptr) move_object_keys(db, *store);
    } catch (const std::exception& e) {
      log_warning(kLogService, std::string("Object key migration skipped: ") + e.what());
    }
    set_flag(db, "r2_id_key_migration");
  }

  // 7: the accent-folding full-text table.
  if (!has_flag(db, "fts_nd_rebuild")) {
    create_fts_table(db, "docs_fts_nd");
    db.exec("INSERT INTO docs_fts_nd(docs_fts_nd) VALUES('rebuild')");
    set_flag(db, "fts_nd_rebuild");
  }

  // 8: remains of the local vector store. The change-log triggers name
  // every column of their tables and would make a column drop fail; they
  // are dropped first and rebuilt at the end.
  if (!has_flag(db, "qdrant_phase3_cleanup")) {
    drop_op_log_triggers(db);
    bool leaked = remove_chunks_vec(db);
    drop_column(db, "doc_chunks", "embedding");
    set_flag(db, "qdrant_phase3_cleanup");
    db.commit();
    if (leaked) db.exec("VACUUM");  // reclaims the pages the deleted entry owned
  }

  // 9: the research full-text table, rebuilt once.
  if (!has_flag(db, "fts_ai_rebuild")) {
    db.exec(
        "DROP TRIGGER IF EXISTS docs_ins_fai;"
        "DROP TRIGGER IF EXISTS docs_del_fai;"
        "DROP TRIGGER IF EXISTS docs_upd_fai;"
        "DROP TABLE IF EXISTS docs_fts_ai;");
    create_fts_table(db, "docs_fts_ai");
    db.exec("INSERT INTO docs_fts_ai(docs_fts_ai) VALUES('rebuild')");
    set_flag(db, "fts_ai_rebuild");
    db.commit();
  }

  // 10: the works catalogue.
  if (!has_flag(db, "works_schema_v1")) {
    create_catalogue_tables(db);
    add_column(db, "docs", "work_id", "INTEGER REFERENCES works(id)");
    add_column(db, "docs", "chapter", "TEXT");
    db.exec("CREATE INDEX IF NOT EXISTS idx_docs_work_id ON docs(work_id)");
    set_flag(db, "works_schema_v1");
    db.commit();
  }

  // 11
  if (db.table_exists("works")) add_column(db, "works", "subject_group", "TEXT");

  // 12: work roots.
  if (!has_flag(db, "works_schema_v2")) {
    add_column(db, "docs", "relative_path", "TEXT");
    add_column(db, "docs", "is_work_root", "INTEGER DEFAULT 0");
    set_flag(db, "works_schema_v2");
    db.commit();
  }

  // 13: folder metadata no longer keeps a category (see step 8 on the
  // change-log triggers).
  if (!has_flag(db, "works_schema_v6")) {
    drop_op_log_triggers(db);
    if (db.table_exists("folder_metadata")) drop_column(db, "folder_metadata", "category");
    set_flag(db, "works_schema_v6");
    db.commit();
  }

  // 14
  if (!has_flag(db, "works_schema_v7")) {
    if (db.table_exists("folder_metadata") && has_column(db, "folder_metadata", "classified_at") &&
        !has_column(db, "folder_metadata", "updated_at")) {
      db.exec("ALTER TABLE folder_metadata RENAME COLUMN classified_at TO updated_at");
    }
    set_flag(db, "works_schema_v7");
    db.commit();
  }

  // Stored copies that saves made due (local bookkeeping, never logged).
  ensure_pending_uploads(db);

  // Full-text tables whose tokens keep their marks. Besides the flag, the
  // tables themselves are checked: a file may come from elsewhere with
  // tables of another form under the flag.
  bring_full_text_tables_to_form(db);

  // The full-text update triggers of files made by older versions, which
  // re-indexed a row whatever column changed.
  renew_fts_update_triggers(db);

  // Once per file, now that those triggers name the row id: an id changed
  // under the older ones left index entries under ids that hold no row.
  repair_full_text_tables_once(db);

  // 15-17: the change log.
  db.exec(
      "CREATE TABLE IF NOT EXISTS op_log ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " sql_text TEXT NOT NULL)");
  _rebuild_op_log_triggers(db);
  db.commit();
}

}  // namespace ombrel::service
