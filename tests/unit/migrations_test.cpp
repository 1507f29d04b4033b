// Start-up schema set-up and migrations over real files.

#include "service/db/migrations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "service/db/connection.h"
#include "service/db/file_swap.h"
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
    "works_schema_v2",        "works_schema_v6",     "works_schema_v7",
    "fts_marks_rebuild",      "fts_id_repair"};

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
      {"pending_uploads",
       {"doc_id", "storage_key", "content", "content_type", "body_sha256", "replace_passages"}},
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
  // The device's own bookkeeping is never in the change log.
  EXPECT_EQ(std::vector<std::string>{},
            strings(db, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND "
                        "tbl_name IN ('pending_uploads', 'pending_passages')"));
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
// trigger that fires on the indexed columns and the row id only; the index
// stays whole, also when ids change.
TEST(MigrationsTest, OldFullTextUpdateTriggersAreRenewed) {
  TempDir dir;
  const std::string path = dir.file("ombrel.db");
  load_fixture(path, "oldest.sql");
  _migrate_db(path, nullptr);
  Database db = get_db(path);
  const std::map<std::string, std::string> wanted = {
      {"docs_au", "AFTER UPDATE OF id, rowid, oid, _rowid_, title, body ON docs"},
      {"docs_au_nd", "AFTER UPDATE OF id, rowid, oid, _rowid_, title, body ON docs"},
      {"docs_upd_fai", "AFTER UPDATE OF id, rowid, oid, _rowid_, title, body, rel_path ON docs"},
  };
  for (const auto& [name, clause] : wanted) {
    std::vector<std::string> sql =
        strings(db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = '" + name + "'");
    ASSERT_EQ(1u, sql.size()) << name;
    EXPECT_NE(std::string::npos, sql[0].find(clause)) << sql[0];
  }
  db.exec("UPDATE docs SET category = 'x', sort_order = 7");
  db.exec("UPDATE docs SET id = id + 100000");
  db.exec("UPDATE docs SET rowid = rowid + 1000000; UPDATE docs SET oid = oid + 1000000;"
          "UPDATE docs SET _rowid_ = _rowid_ + 1000000");
  db.commit();
  EXPECT_TRUE(failing_fts_tables(db).empty());
  EXPECT_EQ(0, renew_fts_update_triggers(db));  // a second start leaves them
}

// A file whose index an id change broke under the narrower triggers of an
// earlier version: the start that renews them rebuilds each failing table
// once, and search finds the documents under their new ids.
TEST(MigrationsTest, FullTextTablesBrokenByAnIdChangeAreRebuiltOnce) {
  TempDir dir;
  const std::string path = dir.file("ombrel.db");
  _migrate_db(path, nullptr);
  {
    Database db = get_db(path);
    db.exec("INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (1, '', 'Gita', 'dharma', 'g')");
    for (const char* name : {"docs_au", "docs_au_nd", "docs_upd_fai"}) {
      std::string sql = strings(db, std::string("SELECT sql FROM sqlite_master WHERE name = '") + name + "'").at(0);
      const std::string ids = "id, rowid, oid, _rowid_, ";
      const size_t at = sql.find("OF " + ids);
      ASSERT_NE(std::string::npos, at) << sql;
      sql.erase(at + 3, ids.size());  // the older column list, without the id
      db.exec(std::string("DROP TRIGGER ") + name);
      db.exec(sql);
    }
    db.exec("UPDATE docs SET id = id + 100000");
    db.run("DELETE FROM settings WHERE key = ?1", std::string(kFtsRepairFlag));
    db.commit();
    EXPECT_EQ((std::vector<std::string>{"docs_fts", "docs_fts_nd", "docs_fts_ai"}), failing_fts_tables(db));
    db.rollback();
  }
  _migrate_db(path, nullptr);
  Database db = get_db(path);
  EXPECT_TRUE(failing_fts_tables(db).empty());
  EXPECT_TRUE(has_flag(db, kFtsRepairFlag));
  for (const char* t : {"docs_fts", "docs_fts_nd", "docs_fts_ai"}) {
    EXPECT_EQ((std::vector<std::string>{"100001"}),
              strings(db, std::string("SELECT rowid FROM ") + t + " WHERE " + t + " MATCH 'dharma'")) << t;
  }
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

/* Full-text tables whose tokens keep their marks. */

// Documents in Devanagari, Kannada and IAST (precomposed, and decomposed as
// NFD text holds it); the tables then made as older versions made them.
void make_library_with_old_tables(const std::string& path) {
  _migrate_db(path, nullptr);
  Database db = get_db(path);
  db.exec(
      "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES"
      " (1, 'Gita', 'Gita', '\xe0\xa4\xad\xe0\xa4\x97\xe0\xa4\xb5\xe0\xa4\xbe\xe0\xa4\xa8 "
      "\xe0\xa4\x89\xe0\xa4\xb5\xe0\xa4\xbe\xe0\xa4\x9a', 'Gita/1.txt'),"  // भगवान उवाच
      " (2, 'Kannada', 'K', '\xe0\xb2\xa4\xe0\xb2\xac\xe0\xb3\x8d\xe0\xb2\xac\xe0\xb2\xbf"
      "\xe0\xb2\xac\xe0\xb3\x8d\xe0\xb2\xac\xe0\xb2\xbe\xe0\xb2\x97\xe0\xb3\x81', 'Kannada/2.txt'),"  // ತಬ್ಬಿಬ್ಬಾಗು
      " (3, 'Veda', 'IAST', 'k\xe1\xb9\x9b" "ta\xe1\xb9\x83 \xe1\xb9\x9d" "ta', 'Veda/3.txt'),"  // kṛtaṃ ṝta
      " (4, 'Veda', 'NFD', 'kr\xcc\xa3tam\xcc\xa3 r\xcc\xa3\xcc\x84ta', 'Veda/4.txt');");
  db.commit();
  db.exec(read_file(kFixtures + "/db/old_tokens.sql"));
  db.commit();
}

std::vector<std::int64_t> ids(Database& db, const std::string& table, const std::string& query) {
  std::vector<std::int64_t> out;
  Statement st = db.prepare("SELECT rowid FROM " + table + " WHERE " + table +
                            " MATCH ?1 ORDER BY rowid");
  st.bind(1, query);
  while (st.step()) out.push_back(st.get_int(0));
  return out;
}

void expect_tables_whole(Database& db) {
  EXPECT_EQ((std::vector<std::string>{"ok"}), strings(db, "PRAGMA integrity_check"));
  for (const char* t : FULL_TEXT_TABLES) {
    // With rank 1 the index is also compared with the rows of docs.
    EXPECT_NO_THROW(db.exec(std::string("INSERT INTO ") + t + "(" + t +
                            ", rank) VALUES('integrity-check', 1)"))
        << t;
  }
}

// Row counts of docs and of the three tables, and the tables' definitions.
std::string table_state(Database& db) {
  std::string out = "docs " + std::to_string(db.query_int("SELECT COUNT(*) FROM docs").value());
  for (const char* t : FULL_TEXT_TABLES) {
    out += std::string(" ") + t + " " +
           std::to_string(db.query_int(std::string("SELECT COUNT(*) FROM ") + t).value());
  }
  return out;
}

TEST(FullTextTokensTest, OldTablesAreRebuiltAtStartWithMarksInsideWords) {
  TempDir dir;
  const std::string path = dir.file("ombrel.db");
  make_library_with_old_tables(path);
  const char* bhagavan = "\xe0\xa4\xad\xe0\xa4\x97\xe0\xa4\xb5\xe0\xa4\xbe\xe0\xa4\xa8";
  const char* fragment = "\xe0\xa4\xad\xe0\xa4\x97\xe0\xa4\xb5";  // भगव
  std::string before;
  {
    Database db = get_db(path);
    EXPECT_EQ((std::vector<std::string>{"docs_fts", "docs_fts_nd", "docs_fts_ai"}),
              outdated_fts_tables(db));
    // The old tables cut the word at its vowel signs.
    EXPECT_EQ((std::vector<std::int64_t>{1}), ids(db, "docs_fts", fragment));
    before = table_state(db);
  }
  _migrate_db(path, nullptr);

  Database db = get_db(path);
  EXPECT_TRUE(outdated_fts_tables(db).empty());
  EXPECT_TRUE(has_flag(db, kFtsMarksFlag));
  for (const char* t : FULL_TEXT_TABLES) {
    std::vector<std::string> sql =
        strings(db, std::string("SELECT sql FROM sqlite_master WHERE name = '") + t + "'");
    ASSERT_EQ(1u, sql.size());
    EXPECT_NE(std::string::npos, sql[0].find("categories 'L* N* Co M*'")) << sql[0];
  }
  EXPECT_EQ(before, table_state(db));
  expect_tables_whole(db);
  for (const char* t : FULL_TEXT_TABLES) {
    EXPECT_EQ((std::vector<std::int64_t>{1}), ids(db, t, bhagavan)) << t;
    EXPECT_TRUE(ids(db, t, fragment).empty()) << t;
    EXPECT_EQ((std::vector<std::int64_t>{2}),
              ids(db, t, "\xe0\xb2\xa4\xe0\xb2\xac\xe0\xb3\x8d\xe0\xb2\xac\xe0\xb2\xbf\xe0\xb2\xac"
                         "\xe0\xb3\x8d\xe0\xb2\xac\xe0\xb2\xbe\xe0\xb2\x97\xe0\xb3\x81"))
        << t;
    EXPECT_TRUE(ids(db, t, "\xe0\xb2\xac\xe0\xb2\xbe\xe0\xb2\xac\xe0\xb2\xbe").empty()) << t;  // ಬಾಬಾ
    // Folding is unchanged: kṛtaṃ as krtam, precomposed or decomposed.
    EXPECT_EQ((std::vector<std::int64_t>{3, 4}), ids(db, t, "krtam")) << t;
    EXPECT_EQ((std::vector<std::int64_t>{3, 4}), ids(db, t, "k\xe1\xb9\x9b" "ta\xe1\xb9\x83")) << t;
  }
  // ṝ (two diacritics in one letter) folds to r in the folding tables only;
  // decomposed, its marks are removed one by one in every table.
  EXPECT_EQ((std::vector<std::int64_t>{4}), ids(db, "docs_fts", "rta"));
  EXPECT_EQ((std::vector<std::int64_t>{3, 4}), ids(db, "docs_fts_nd", "rta"));
  EXPECT_EQ((std::vector<std::int64_t>{3, 4}), ids(db, "docs_fts_ai", "rta"));

  // The new triggers keep the tables in step.
  db.run("INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (5, 'Gita', 't', ?1, 'Gita/5.txt')",
         std::string(bhagavan));
  db.run("UPDATE docs SET body = 'none' WHERE id = 1");
  db.run("DELETE FROM docs WHERE id = 2");
  db.commit();
  for (const char* t : FULL_TEXT_TABLES) {
    EXPECT_EQ((std::vector<std::int64_t>{5}), ids(db, t, bhagavan)) << t;
  }
  expect_tables_whole(db);
  // A second start rebuilds nothing.
  EXPECT_FALSE(bring_full_text_tables_to_form(db));
}

// A file whose flag came from elsewhere (a pull carries the local settings
// into the downloaded copy) is rebuilt when its tables are old all the same.
TEST(FullTextTokensTest, TablesAreCheckedBesidesTheFlag) {
  TempDir dir;
  const std::string path = dir.file("ombrel.db");
  make_library_with_old_tables(path);
  {
    Database db = get_db(path);
    set_flag(db, kFtsMarksFlag);
    db.commit();
  }
  _migrate_db(path, nullptr);
  Database db = get_db(path);
  EXPECT_TRUE(outdated_fts_tables(db).empty());
  expect_tables_whole(db);
}

// A library copy about to replace the live file (a pull, the first-launch
// download) is brought to the same form by its check, in write-ahead
// logging or not, and leaves no log beside it; a copy in form is left as it
// is, byte for byte.
TEST(FullTextTokensTest, CheckedCopyIsBroughtToForm) {
  TempDir dir;
  for (bool wal : {true, false}) {
    const std::string path = dir.file(wal ? "wal.db" : "delete.db");
    make_library_with_old_tables(path);
    if (!wal) {
      Database db(path);
      db.exec("PRAGMA journal_mode=DELETE");
    }
    EXPECT_EQ("", check_database_copy(path, -1)) << wal;
    EXPECT_FALSE(std::filesystem::exists(path + "-wal")) << wal;
    EXPECT_FALSE(std::filesystem::exists(path + "-shm")) << wal;
    const std::string bytes = read_file(path);
    {
      Database db(path);
      EXPECT_TRUE(outdated_fts_tables(db).empty()) << wal;
      EXPECT_TRUE(has_flag(db, kFtsMarksFlag)) << wal;
      expect_tables_whole(db);
      EXPECT_EQ((std::vector<std::int64_t>{1}),
                ids(db, "docs_fts", "\xe0\xa4\x89\xe0\xa4\xb5\xe0\xa4\xbe\xe0\xa4\x9a"));  // उवाच
    }
    EXPECT_EQ("", check_database_copy(path, -1)) << wal;
    EXPECT_EQ(bytes, read_file(path)) << wal;
  }
  // A database that is not a library is refused, and left as it came.
  const std::string other = dir.file("other.db");
  {
    Database db(other);
    db.exec("CREATE TABLE t (x)");
  }
  EXPECT_NE(std::string::npos, check_database_copy(other, -1).find("not a library"));
  Database db(other);
  EXPECT_FALSE(db.table_exists("docs_fts"));
}

}  // namespace
}  // namespace ombrel::service
