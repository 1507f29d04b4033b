// The library database's base schema and change-log triggers.

#include "service/db/schema.h"

#include <cctype>

namespace ombrel::service {
namespace {

struct FtsTable {
  const char* name;
  const char* columns;    // indexed columns, as listed in the table
  const char* tokenizer;
  const char* insert_trigger;
  const char* delete_trigger;
  const char* update_trigger;
  const char* update_columns;  // the docs columns whose change re-indexes a row:
                               // the indexed ones and the row id
};

// Token classes of every full-text table: letters, numbers, private-use
// characters (the default classes of unicode61) and marks. With marks
// outside them the vowel signs, viramas, anusvara and nukta of the Indic
// scripts would be separators, and भगवान would be indexed as भगव and न.
// The Latin combining diacritics that the folding removes are still removed
// as token characters, so each table's folding is unchanged.
#define OMBREL_FTS_CATEGORIES "categories 'L* N* Co M*'"

// The names under which an UPDATE can change a docs row's id: the column
// and the three names of the row id. A trigger's column list is matched
// against the names the UPDATE writes, so `SET rowid = ...` passes a trigger
// that lists only `id`.
#define OMBREL_FTS_ID_NAMES "id, rowid, oid, _rowid_, "

const FtsTable kFtsTables[] = {
    {"docs_fts", "title, body", "unicode61 " OMBREL_FTS_CATEGORIES, "docs_ai", "docs_ad",
     "docs_au", OMBREL_FTS_ID_NAMES "title, body"},
    {"docs_fts_nd", "title, body", "unicode61 remove_diacritics 2 " OMBREL_FTS_CATEGORIES,
     "docs_ai_nd", "docs_ad_nd", "docs_au_nd", OMBREL_FTS_ID_NAMES "title, body"},
    {"docs_fts_ai", "title, body, rel_path", "unicode61 remove_diacritics 2 " OMBREL_FTS_CATEGORIES,
     "docs_ins_fai", "docs_del_fai", "docs_upd_fai", OMBREL_FTS_ID_NAMES "title, body, rel_path"},
};

#undef OMBREL_FTS_CATEGORIES
#undef OMBREL_FTS_ID_NAMES

const FtsTable& fts_table(const std::string& name) {
  for (const FtsTable& t : kFtsTables) {
    if (name == t.name) return t;
  }
  throw DbError(SQLITE_MISUSE, "unknown full-text table " + name);
}

// "new.title, new.body" for prefix "new.".
std::string prefixed(const char* columns, const char* prefix) {
  std::string out;
  std::string cols(columns);
  size_t start = 0;
  while (start < cols.size()) {
    size_t comma = cols.find(',', start);
    std::string col = cols.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    while (!col.empty() && col.front() == ' ') col.erase(col.begin());
    if (!out.empty()) out += ", ";
    out += prefix + col;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string insert_new_sql(const FtsTable& t) {
  return std::string("INSERT INTO ") + t.name + "(rowid, " + t.columns + ") VALUES (new.id, " +
         prefixed(t.columns, "new.") + ");";
}

std::string delete_old_sql(const FtsTable& t) {
  return std::string("INSERT INTO ") + t.name + "(" + t.name + ", rowid, " + t.columns +
         ") VALUES ('delete', old.id, " + prefixed(t.columns, "old.") + ");";
}

// The update trigger re-indexes a row when the UPDATE names one of its
// indexed columns or the row id (the index is kept under the id, so a row
// whose id changes must leave its old entry and take a new one, or the
// index names rows that are not there). A change of category or sort_order
// (categorising, reordering, moving) leaves the index as it is, which would
// otherwise delete and re-insert every word of the row's text in each
// full-text table.
std::string update_trigger_sql(const FtsTable& t, bool if_not_exists) {
  return std::string("CREATE TRIGGER ") + (if_not_exists ? "IF NOT EXISTS " : "") +
         t.update_trigger + " AFTER UPDATE OF " + t.update_columns + " ON docs BEGIN " +
         delete_old_sql(t) + " " + insert_new_sql(t) + " END";
}

// The statement that creates `t`, as the file keeps it in its schema table
// (which drops an IF NOT EXISTS).
std::string create_fts_sql(const FtsTable& t) {
  return std::string("CREATE VIRTUAL TABLE ") + t.name + " USING fts5(" + t.columns +
         ", content='docs', content_rowid='id', tokenize=\"" + t.tokenizer + "\")";
}

// True when the file holds `t` exactly as this version creates it.
bool fts_table_current(Database& db, const FtsTable& t) {
  Statement st = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
  st.bind(1, t.name);
  return st.step() && st.get_text(0) == create_fts_sql(t);
}

// Creates the table and its triggers when missing. A table made over a docs
// table that already holds rows is filled at once: its update and delete
// triggers issue "delete" commands for the old rows, and FTS5 reports the
// file as malformed when it is told to delete a row it never indexed.
void create_fts(Database& db, const FtsTable& t) {
  const bool existed = db.table_exists(t.name);
  if (!existed) db.exec(create_fts_sql(t));
  if (!existed && db.query_int("SELECT EXISTS (SELECT 1 FROM docs)").value_or(0) != 0) {
    db.exec(std::string("INSERT INTO ") + t.name + "(" + t.name + ") VALUES('rebuild')");
  }
  db.exec(std::string("CREATE TRIGGER IF NOT EXISTS ") + t.insert_trigger +
          " AFTER INSERT ON docs BEGIN " + insert_new_sql(t) + " END");
  db.exec(std::string("CREATE TRIGGER IF NOT EXISTS ") + t.delete_trigger +
          " AFTER DELETE ON docs BEGIN " + delete_old_sql(t) + " END");
  db.exec(update_trigger_sql(t, true));
}

bool is_plain_identifier(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// A name as it appears inside a captured statement: bare when it is a plain
// identifier (the usual case), else double-quoted so the statement still
// parses on replay.
std::string logged_name(const std::string& name) {
  return is_plain_identifier(name) ? name : quote_identifier(name);
}

// `text` as an SQL string literal.
std::string sql_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

void init_db_schema(Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS folders ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " path TEXT NOT NULL UNIQUE,"
      " name TEXT NOT NULL,"
      " parent_path TEXT,"
      " description TEXT);"
      "CREATE TABLE IF NOT EXISTS docs ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " folder_path TEXT NOT NULL,"
      " title TEXT NOT NULL,"
      " body TEXT NOT NULL,"
      " rel_path TEXT NOT NULL UNIQUE);"
      "CREATE INDEX IF NOT EXISTS idx_folders_parent ON folders(parent_path);"
      "CREATE INDEX IF NOT EXISTS idx_docs_folder ON docs(folder_path);");
  create_doc_chunks(db);
  create_pending_passages(db);
  for (const FtsTable& t : kFtsTables) create_fts(db, t);
  db.commit();
}

void create_pending_passages(Database& db) {
  db.exec("CREATE TABLE IF NOT EXISTS pending_passages (doc_id INTEGER PRIMARY KEY)");
}

void create_doc_chunks(Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS doc_chunks ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " doc_id INTEGER NOT NULL REFERENCES docs(id) ON DELETE CASCADE,"
      " chunk_index INTEGER NOT NULL,"
      " chunk_text TEXT NOT NULL,"
      " language TEXT,"
      " page_number INTEGER);"
      "CREATE INDEX IF NOT EXISTS idx_doc_chunks_doc_id ON doc_chunks(doc_id);");
}

void create_fts_table(Database& db, const std::string& table) { create_fts(db, fts_table(table)); }

std::vector<std::string> outdated_fts_tables(Database& db) {
  std::vector<std::string> names;
  if (!db.table_exists("docs")) return names;
  for (const FtsTable& t : kFtsTables) {
    if (!fts_table_current(db, t)) names.push_back(t.name);
  }
  return names;
}

void rebuild_fts_table(Database& db, const std::string& table) {
  const FtsTable& t = fts_table(table);
  db.exec(std::string("DROP TRIGGER IF EXISTS ") + t.insert_trigger + ";" +
          "DROP TRIGGER IF EXISTS " + t.delete_trigger + ";" + "DROP TRIGGER IF EXISTS " +
          t.update_trigger + ";" + "DROP TABLE IF EXISTS " + t.name + ";");
  create_fts(db, t);
}

int renew_fts_update_triggers(Database& db) {
  int renewed = 0;
  for (const FtsTable& t : kFtsTables) {
    if (!db.table_exists(t.name)) continue;
    const std::string wanted = update_trigger_sql(t, false);
    Statement st = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
    st.bind(1, t.update_trigger);
    if (st.step() && st.get_text(0) == wanted) continue;
    st = Statement();
    db.commit();  // what earlier steps left pending goes first
    db.exec("BEGIN");
    db.exec(std::string("DROP TRIGGER IF EXISTS ") + t.update_trigger);
    db.exec(wanted);
    db.commit();
    ++renewed;
  }
  return renewed;
}

std::vector<std::string> failing_fts_tables(Database& db) {
  std::vector<std::string> failing;
  for (const FtsTable& t : kFtsTables) {
    if (!db.table_exists(t.name)) continue;
    try {
      // rank 1: the index is also checked against the rows of docs.
      db.exec(std::string("INSERT INTO ") + t.name + "(" + t.name + ", rank) VALUES('integrity-check', 1)");
    } catch (const DbError& e) {
      // The check reports what it finds as a damaged file.
      if ((e.code() & 0xff) != SQLITE_CORRUPT) throw;
      failing.push_back(t.name);
    }
  }
  return failing;
}

void refill_fts_tables(Database& db, const std::vector<std::string>& tables) {
  for (const std::string& table : tables) {
    const FtsTable& t = fts_table(table);
    db.exec(std::string("INSERT INTO ") + t.name + "(" + t.name + ") VALUES('rebuild')");
  }
}

void recreate_library_triggers(Database& db) {
  std::vector<std::string> names;
  {
    Statement st = db.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger'");
    while (st.step()) names.push_back(st.get_text(0));
  }
  for (const std::string& name : names) db.exec("DROP TRIGGER " + quote_identifier(name));
  for (const FtsTable& t : kFtsTables) {
    if (db.table_exists(t.name)) create_fts(db, t);
  }
  _rebuild_op_log_triggers(db);
}

void drop_op_log_triggers(Database& db) {
  std::vector<std::string> names;
  {
    Statement st = db.prepare(
        "SELECT name FROM sqlite_master WHERE type='trigger' AND substr(name, 1, 7) = '_oplog_'");
    while (st.step()) names.push_back(st.get_text(0));
  }
  for (const std::string& name : names) db.exec("DROP TRIGGER IF EXISTS " + quote_identifier(name));
}

std::vector<std::string> op_log_trigger_sql(const std::string& table,
                                            const std::vector<std::string>& columns,
                                            const std::vector<std::string>& key_columns) {
  const std::string qtable = quote_identifier(table);
  std::string column_list;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) column_list += ", ";
    column_list += logged_name(columns[i]);
  }
  // printf('INSERT OR REPLACE INTO t (a, b) VALUES (%s,%s);', quote(NEW."a"), ...): the
  // statement is written once, at its full length. A chain of || would make
  // a copy of the growing text at every step, all alive until the statement
  // ends: for a document of a few megabytes, a hundred megabytes.
  auto format_literal = [](const std::string& text) {
    std::string escaped;
    for (char c : text) {
      if (c == '%') escaped += '%';
      escaped += c;
    }
    return escaped;
  };
  std::string format = format_literal("INSERT OR REPLACE INTO " + logged_name(table) + " (" +
                                      column_list + ") VALUES (");
  std::string arguments;
  for (size_t i = 0; i < columns.size(); ++i) {
    format += i > 0 ? ",%s" : "%s";
    arguments += ", quote(NEW." + quote_identifier(columns[i]) + ")";
  }
  format += ");";
  const std::string upsert = "printf(" + sql_literal(format) + arguments + ")";

  std::string remove = sql_literal("DELETE FROM " + logged_name(table) + " WHERE ");
  for (size_t i = 0; i < key_columns.size(); ++i) {
    std::string piece = (i > 0 ? " AND " : "") + logged_name(key_columns[i]) + "=";
    remove += " || " + sql_literal(piece) + " || quote(OLD." + quote_identifier(key_columns[i]) + ")";
  }
  remove += " || ';'";

  auto trigger = [&](const char* event, const std::string& suffix, const std::string& text) {
    return "CREATE TRIGGER " + quote_identifier("_oplog_" + table + "_" + suffix) + " AFTER " +
           event + " ON " + qtable + " BEGIN INSERT INTO op_log(sql_text) VALUES (" + text +
           "); END";
  };
  return {trigger("INSERT", "insert", upsert), trigger("UPDATE", "update", upsert),
          trigger("DELETE", "delete", remove)};
}

void _rebuild_op_log_triggers(Database& db) {
  drop_op_log_triggers(db);
  for (const char* table : OPLOG_TABLES) {
    if (!db.table_exists(table)) continue;
    std::vector<std::string> columns;
    std::vector<std::string> keys;
    {
      Statement st = db.prepare("SELECT name, pk FROM pragma_table_info(?1) ORDER BY cid");
      st.bind(1, table);
      while (st.step()) {
        columns.push_back(st.get_text(0));
        if (st.get_int(1) > 0) keys.push_back(st.get_text(0));
      }
    }
    if (keys.empty()) continue;
    for (const std::string& sql : op_log_trigger_sql(table, columns, keys)) db.exec(sql);
  }
}

}  // namespace ombrel::service
