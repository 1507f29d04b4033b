// Start-up schema set-up and migrations over real files.

#include "service/db/migrations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "service/db/connection.h"
#include "service/db/schema.h"
#include "tests/support/temp_dir.h"

namespace ombrel::service {
namespace {

using ombrel::testing::read_file;
using ombrel::testing::TempDir;

const std::string kFixtures = OMBREL_TEST_FIXTURES;

std::vector<std::string> strings(Database& db, const std::string& sql) {
  std::vector<std::string> out;
  Statement st = db.prepare(sql);
  while (st.step()) out.push_back(st.get_text(0));
  return out;
}

std::string dump_rows(Database& db, const std::string& table) {
  std::string out;
  Statement st = db.prepare("SELECT * FROM " + table + " ORDER BY 1");
  while (st.step()) {
    for (int i = 0; i < st.column_count(); ++i) out += st.get_text(i) + "|";
    out += "\n";
  }
  return out;
}

void load_fixture(const std::string& db_path, const std::string& name) {
  Database db(db_path);
  db.exec(read_file(kFixtures + "/db/" + name));
  db.commit();
}

const std::vector<std::string> kFlags = {
    "sort_order_prefix_init", "r2_id_key_migration", "fts_nd_rebuild",
    "qdrant_phase3_cleanup",  "fts_ai_rebuild",      "works_schema_v1",
    "works_schema_v2",        "works_schema_v6",     "works_schema_v7"};

void expect_full_schema(Database& db) {
  const std::map<std::string, std::vector<std::string>> tables = {
      {"folders", {"id", "path", "name", "parent_path", "description", "sort_order", "category"}},
      {"docs",
       {"id", "folder_path", "title", "body", "rel_path", "source_type", "storage_url", "language",
        "author", "publication_year", "sort_order", "category", "work_id", "chapter",
        "relative_path", "is_work_root"}},
      {"doc_chunks", {"id", "doc_id", "chunk_index", "chunk_text", "language", "page_number"}},
      {"settings", {"key", "value"}},
      {"authors", {"id", "name", "tradition", "century", "aliases"}},
      {"work_authors", {"work_id", "author_id", "role"}},
      {"folder_metadata", {"folder_path", "work_id", "relative_path", "updated_at"}},
      {"op_log", {"id", "sql_text"}},
  };
  for (const auto& [table, columns] : tables) {
    EXPECT_EQ(columns, db.table_columns(table)) << table;
  }
  const std::vector<std::string> work_columns = db.table_columns("works");
  std::set<std::string> works(work_columns.begin(), work_columns.end());
  for (const char* c : {"id", "title", "language", "category", "source_work_id", "subject",
                        "subject_group", "focus", "subtype", "literary_type"}) {
    EXPECT_TRUE(works.count(c)) << "works." << c;
  }
  std::vector<std::string> objects =
      strings(db, "SELECT name FROM sqlite_master WHERE type IN ('index','trigger','table')");
  std::set<std::string> have(objects.begin(), objects.end());
  for (const char* name :
       {"idx_folders_parent", "idx_docs_folder", "idx_doc_chunks_doc_id", "idx_works_title",
        "idx_work_authors_work", "idx_work_authors_author", "idx_folder_metadata_work",
        "idx_docs_work_id", "docs_fts", "docs_fts_nd", "docs_fts_ai", "docs_ai", "docs_ad",
        "docs_au", "docs_ai_nd", "docs_ad_nd", "docs_au_nd", "docs_ins_fai", "docs_del_fai",
        "docs_upd_fai"}) {
    EXPECT_TRUE(have.count(name)) << name;
  }
  for (const char* table : {"folders", "docs", "works", "authors", "work_authors",
                            "folder_metadata"}) {
    for (const char* event : {"insert", "update", "delete"}) {
      std::string t = std::string("_oplog_") + table + "_" + event;
      EXPECT_TRUE(have.count(t)) << t;
    }
  }
  for (const std::string& flag : kFlags) {
    EXPECT_TRUE(has_flag(db, flag)) << flag;
  }
  EXPECT_EQ((std::vector<std::string>{"ok"}), strings(db, "PRAGMA integrity_check"));
}

TEST(MigrationsTest, NewFileGetsEveryObject) {
  TempDir dir;
  const std::string path = dir.file("ombrel.db");
  _migrate_db(path, nullptr);
  Database db = get_db(path);
  expect_full_schema(db);
  EXPECT_EQ("0", strings(db, "SELECT value FROM settings WHERE key='db_version'").at(0));
  EXPECT_EQ("0", strings(db, "SELECT value FROM settings WHERE key='last_push_mtime'").at(0));
  EXPECT_EQ(0, db.query_int("SELECT COUNT(*) FROM op_log").value());
}

TEST(MigrationsTest, OldestSchemaMigratesKeepingRows) {
  TempDir dir;
  const std::string path = dir.file("ombrel.db");
  load_fixture(path, "oldest.sql");
  _migrate_db(path, nullptr);

  Database db = get_db(path);
  expect_full_schema(db);
  EXPECT_FALSE(db.table_exists("chunks_vec"));
  EXPECT_TRUE(strings(db, "SELECT name FROM sqlite_master WHERE name LIKE '%chunks_vec%'").empty());
  EXPECT_EQ(3, db.query_int("SELECT COUNT(*) FROM docs").value());
  EXPECT_EQ(1, db.query_int("SELECT COUNT(*) FROM doc_chunks").value());

  // Siblings numbered byte-wise: upper case before lower case; null and
  // empty parents are one level.
  EXPECT_EQ((std::vector<std::string>{"Agama:10", "Vedanta:20", "bhakti:30",
                                      "Vedanta/Brahma Sutra:10", "Vedanta/Gita:20"}),
            strings(db, "SELECT path || ':' || sort_order FROM folders "
                        "ORDER BY COALESCE(parent_path, ''), sort_order"));
  EXPECT_EQ((std::vector<std::string>{"3:10", "2:10", "1:20"}),
            strings(db, "SELECT id || ':' || sort_order FROM docs ORDER BY folder_path, sort_order"));

  // The full-text tables made by the migrations hold the old rows.
  EXPECT_EQ(1, db.query_int("SELECT rowid FROM docs_fts_nd WHERE docs_fts_nd MATCH 'karmany'"));
  EXPECT_EQ(2, db.query_int("SELECT rowid FROM docs_fts_ai WHERE docs_fts_ai MATCH 'kuruksetre'"));
  EXPECT_EQ(3, db.query_int("SELECT rowid FROM docs_fts WHERE docs_fts MATCH 'preface' "
                            "AND rowid = 3"));
}

TEST(MigrationsTest, DroppedColumnsGoDespiteOldChangeLogTriggers) {
  TempDir dir;
  const std::string path = dir.file("ombrel.db");
  load_fixture(path, "works_v5.sql");
  _migrate_db(path, nullptr);

  Database db = get_db(path);
  expect_full_schema(db);
  EXPECT_EQ("Vedanta/Gita|1||2024-01-02T03:04:05|\n", dump_rows(db, "folder_metadata"));
  EXPECT_EQ("12", strings(db, "SELECT value FROM settings WHERE key='db_version'").at(0));
  EXPECT_EQ("70", strings(db, "SELECT value FROM settings WHERE key='research_search_balance'").at(0));
  // Guarded steps already done by that version do not run again.
  EXPECT_EQ(30, db.query_int("SELECT sort_order FROM folders WHERE id = 1"));
  // The rebuilt triggers capture the current columns.
  db.run("UPDATE folder_metadata SET relative_path = 'x' WHERE folder_path = 'Vedanta/Gita'");
  db.commit();
  EXPECT_EQ(
      "INSERT OR REPLACE INTO folder_metadata (folder_path, work_id, relative_path, updated_at) "
      "VALUES ('Vedanta/Gita',1,'x','2024-01-02T03:04:05');",
      strings(db, "SELECT sql_text FROM op_log ORDER BY id DESC LIMIT 1").at(0));
}

// A file whose full-text update trigger fires on any column gets the
// trigger that fires on the indexed columns only; the index stays whole.
TEST(MigrationsTest, OldFullTextUpdateTriggersAreRenewed) {
  TempDir dir;
  const std::string path = dir.file("ombrel.db");
  load_fixture(path, "oldest.sql");
  _migrate_db(path, nullptr);
  Database db = get_db(path);
  const std::map<std::string, std::string> wanted = {
      {"docs_au", "AFTER UPDATE OF title, body ON docs"},
      {"docs_au_nd", "AFTER UPDATE OF title, body ON docs"},
      {"docs_upd_fai", "AFTER UPDATE OF title, body, rel_path ON docs"},
  };
  for (const auto& [name, clause] : wanted) {
    std::vector<std::string> sql =
        strings(db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = '" + name + "'");
    ASSERT_EQ(1u, sql.size()) << name;
    EXPECT_NE(std::string::npos, sql[0].find(clause)) << sql[0];
  }
  db.exec("UPDATE docs SET category = 'x', sort_order = 7");
  db.commit();
  for (const char* t : {"docs_fts", "docs_fts_nd", "docs_fts_ai"}) {
    db.exec(std::string("INSERT INTO ") + t + "(" + t + ") VALUES('integrity-check')");
  }
  EXPECT_EQ(0, renew_fts_update_triggers(db));  // a second start leaves them
}

// The library file is kept in write-ahead logging, so readers never wait
// for a writer: a read during an open write transaction sees the state
// before it, at once.
TEST(MigrationsTest, LibraryFileUsesWriteAheadLogging) {
  TempDir dir;
  const std::string path = dir.file("ombrel.db");
  _migrate_db(path, nullptr);
  Database writer = get_db(path);
  EXPECT_EQ((std::vector<std::string>{"wal"}), strings(writer, "PRAGMA journal_mode"));
  writer.run("INSERT INTO folders (path, name, parent_path) VALUES ('A', 'A', '')");
  Database reader(path, 0);  // no waiting at all
  EXPECT_EQ(0, reader.query_int("SELECT COUNT(*) FROM folders").value());
  writer.commit();
  EXPECT_EQ(1, reader.query_int("SELECT COUNT(*) FROM folders").value());
}

// A hand-over copy is one self-contained file in rollback-journal mode with
// every committed change, made while a writer holds its transaction open.
TEST(HandoverCopyTest, SelfContainedFileWithoutLogBesideIt) {
  TempDir dir;
  const std::string path = dir.file("ombrel.db");
  _migrate_db(path, nullptr);
  Database db = get_db(path);
  db.run("INSERT INTO docs (folder_path, title, body, rel_path) VALUES ('A', 't', 'quiet river', 'A/t')");
  db.commit();
  db.run("INSERT INTO docs (folder_path, title, body, rel_path) VALUES ('A', 'u', 'open', 'A/u')");
  // The second insert is not committed: the copy holds the first only.
  const std::string dest = dir.file("upload/ombrel.db");
  std::filesystem::create_directories(dir.file("upload"));
  write_handover_copy(path, dest);
  db.rollback();
  for (const char* suffix : {"-wal", "-shm", "-journal", ".part"}) {
    EXPECT_FALSE(std::filesystem::exists(dest + suffix)) << suffix;
  }
  const std::string bytes = read_file(dest);
  ASSERT_GT(bytes.size(), 100u);
  EXPECT_EQ(1, bytes[18]) << "file format write version";
  EXPECT_EQ(1, bytes[19]) << "file format read version";
  Database copy(dest);
  EXPECT_EQ((std::vector<std::string>{"delete"}), strings(copy, "PRAGMA journal_mode"));
  EXPECT_EQ((std::vector<std::string>{"t"}), strings(copy, "SELECT title FROM docs"));
  EXPECT_EQ(1, copy.query_int("SELECT COUNT(*) FROM docs_fts WHERE docs_fts MATCH 'river'").value());
}

TEST(MigrationsTest, SecondStartChangesNoRows) {
  TempDir dir;
  const std::string path = dir.file("ombrel.db");
  load_fixture(path, "oldest.sql");
  _migrate_db(path, nullptr);
  std::map<std::string, std::string> before;
  {
    Database db = get_db(path);
    db.run("DELETE FROM op_log");
    db.commit();
    for (const char* t : {"folders", "docs", "doc_chunks", "settings", "op_log"}) {
      before[t] = dump_rows(db, t);
    }
  }
  _migrate_db(path, nullptr);
  Database db = get_db(path);
  for (const auto& [table, rows] : before) EXPECT_EQ(rows, dump_rows(db, table)) << table;
}

TEST(MigrationsTest, VectorTableOfAMissingModuleIsRemoved) {
  TempDir dir;
  const std::string path = dir.file("ombrel.db");
  {
    Database db(path);
    db.exec(read_file(kFixtures + "/db/oldest.sql"));
    db.exec("DROP TABLE chunks_vec");
    db.exec("PRAGMA writable_schema=ON");
    db.exec(
        "INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) VALUES ('table', "
        "'chunks_vec', 'chunks_vec', 0, 'CREATE VIRTUAL TABLE chunks_vec USING vec0(v float[4])')");
    db.exec("PRAGMA writable_schema=OFF");
    db.commit();
  }
  _migrate_db(path, nullptr);
  Database db = get_db(path);
  EXPECT_FALSE(db.table_exists("chunks_vec"));
  expect_full_schema(db);
}

// An object store in memory; keys listed in `fail` throw.
class FakeStore : public ObjectKeyStore {
 public:
  std::set<std::string> objects;
  std::set<std::string> fail;
  bool exists(const std::string& key) override {
    if (fail.count(key)) throw std::runtime_error("unreachable");
    return objects.count(key) > 0;
  }
  void copy(const std::string& from, const std::string& to) override { objects.insert(to); }
  void remove(const std::string& key) override { objects.erase(key); }
};

TEST(MigrationsTest, StoredHtmlMovesToIdKeys) {
  TempDir dir;
  const std::string path = dir.file("ombrel.db");
  {
    Database db(path);
    db.exec(read_file(kFixtures + "/db/oldest.sql"));
    db.exec(
        "ALTER TABLE docs ADD COLUMN source_type TEXT; ALTER TABLE docs ADD COLUMN storage_url TEXT;"
        "UPDATE docs SET storage_url = 'documents/Vedanta/Gita/b.html' WHERE id = 1;"
        "UPDATE docs SET storage_url = 'documents/gone.html' WHERE id = 2;"
        "UPDATE docs SET storage_url = 'documents/3.html' WHERE id = 3;");
    db.exec(
        "INSERT INTO docs (id, folder_path, title, body, rel_path, storage_url) "
        "VALUES (4, '', 'x', '', 'x.html', 'documents/flaky.html')");
    db.commit();
  }
  FakeStore store;
  store.objects = {"documents/Vedanta/Gita/b.html", "documents/3.html"};
  store.fail = {"documents/flaky.html"};
  _migrate_db(path, &store);

  Database db = get_db(path);
  EXPECT_EQ((std::vector<std::string>{"1:documents/1.html", "2:", "3:documents/3.html",
                                      "4:documents/flaky.html"}),
            strings(db, "SELECT id || ':' || COALESCE(storage_url, '') FROM docs ORDER BY id"));
  EXPECT_EQ((std::set<std::string>{"documents/1.html", "documents/3.html"}), store.objects);
  EXPECT_TRUE(has_flag(db, "r2_id_key_migration"));
}


// A store that, when an old object is deleted, records which key the
// document's row names in the committed file at that moment.
class WatchingStore : public FakeStore {
 public:
  explicit WatchingStore(std::string db_path) : db_path_(std::move(db_path)) {}
  std::set<std::string> fail_remove;
  std::vector<std::string> seen_at_remove;
  void remove(const std::string& key) override {
    Database other(db_path_);
    seen_at_remove.push_back(
        strings(other, "SELECT COALESCE(storage_url, '-') FROM docs WHERE id = 1").at(0));
    if (fail_remove.count(key)) throw std::runtime_error("delete refused");
    FakeStore::remove(key);
  }

 private:
  std::string db_path_;
};

TEST(MigrationsTest, StartUpMoveCommitsEachKeyBeforeDeletingAndAdoptsEarlierCopies) {
  TempDir dir;
  const std::string path = dir.file("ombrel.db");
  _migrate_db(path, nullptr);
  {
    Database db = get_db(path);
    db.exec(
        "DELETE FROM settings WHERE key = 'r2_id_key_migration';"
        "INSERT INTO docs (id, folder_path, title, body, rel_path, storage_url) VALUES"
        " (1, '', 'a', '', 'a.html', 'documents/A/a.html'),"
        " (2, '', 'b', '', 'b.html', 'documents/B/b.html'),"  // moved before a kill
        " (3, '', 'c', '', 'c.html', 'documents/C/c.html'),"  // its old object stays
        " (4, '', 'd', '', 'd.html', '')");
    db.commit();
  }
  WatchingStore store(path);
  store.objects = {"documents/A/a.html", "documents/2.html", "documents/C/c.html"};
  store.fail_remove = {"documents/C/c.html"};
  _migrate_db(path, &store);

  // When the old object of document 1 went, its new key was already committed.
  ASSERT_FALSE(store.seen_at_remove.empty());
  EXPECT_EQ("documents/1.html", store.seen_at_remove.front());
  Database db = get_db(path);
  EXPECT_EQ((std::vector<std::string>{"1:documents/1.html", "2:documents/2.html",
                                      "3:documents/3.html", "4:"}),
            strings(db, "SELECT id || ':' || COALESCE(storage_url, '') FROM docs ORDER BY id"));
  EXPECT_EQ((std::set<std::string>{"documents/1.html", "documents/2.html", "documents/3.html",
                                   "documents/C/c.html"}),
            store.objects);
  EXPECT_TRUE(has_flag(db, "r2_id_key_migration"));
}

}  // namespace
}  // namespace ombrel::service
