// The change log: every change of the six logged tables replays on a copy.

#include <gtest/gtest.h>

#include <filesystem>

#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "tests/support/temp_dir.h"

namespace ombrel::service {
namespace {

using ombrel::testing::TempDir;

// Renders every row of a table as text, each cell followed by "|" and each row by a newline, so
// two databases can be compared as plain strings. Sorting by the first three columns makes the
// text independent of insertion order. SQLite rejects an ORDER BY position past the last column,
// so each dumped table needs at least three columns.
std::string dump(Database& db, const std::string& table) {
  std::string out;
  Statement st = db.prepare("SELECT * FROM " + table + " ORDER BY 1, 2, 3");
  while (st.step()) {
    for (int i = 0; i < st.column_count(); ++i) {
      // NULL is written as "<null>", so a NULL cell and an empty text cell do not dump alike.
      out += st.is_null(i) ? "<null>" : st.get_text(i);
      out += "|";
    }
    out += "\n";
  }
  return out;
}

std::vector<std::string> op_log(Database& db) {
  std::vector<std::string> out;
  // Entries are read in id order, the order they were recorded, which is the order a replay must
  // follow.
  Statement st = db.prepare("SELECT sql_text FROM op_log ORDER BY id");
  while (st.step()) out.push_back(st.get_text(0));
  return out;
}

class OpLogTest : public ::testing::Test {
 protected:
  // Each test starts from a freshly migrated database in its own temporary folder. The tests rely
  // on that migration having made the op_log table.
  void SetUp() override {
    path = dir.file("ombrel.db");
    _migrate_db(path, nullptr);
  }
  TempDir dir;
  std::string path;
};

TEST_F(OpLogTest, EveryChangeReplaysOnACopy) {
  const std::string copy = dir.file("copy.db");
  // The copy is taken right after migration, before any change, so only replaying the log can
  // bring it level with the original.
  std::filesystem::copy_file(path, copy);

  {
    Database db = get_db(path);
    // The batch inserts, updates and deletes on all six logged tables. It includes a quote inside
    // a string ('it''s'), non-ASCII text, an embedded newline and NULLs, all of which the logged
    // SQL must reproduce exactly.
    db.exec(
        "INSERT INTO folders (path, name, parent_path, description) VALUES"
        " ('A', 'A', NULL, 'it''s'), ('A/B', 'B', 'A', NULL);"
        "UPDATE folders SET sort_order = 10, category = 'scriptural' WHERE path = 'A';"
        "INSERT INTO docs (folder_path, title, body, rel_path, sort_order, publication_year) VALUES"
        " ('A', 'Gītā ''1''', 'line one\nline two', 'A/g.html', 10, 1900),"
        " ('A', 'gone', 'x', 'A/x.html', 20, NULL);"
        "DELETE FROM docs WHERE rel_path = 'A/x.html';"
        "INSERT INTO works (id, title, language) VALUES (1, 'Work', 'sa'), (2, 'Other', NULL);"
        "UPDATE works SET subject = 'dharma' WHERE id = 1;"
        "DELETE FROM works WHERE id = 2;"
        "INSERT INTO authors (id, name) VALUES (1, 'Śaṅkara'), (2, 'X');"
        "INSERT INTO work_authors (work_id, author_id, role) VALUES (1, 1, 'author'),"
        " (1, 2, 'translator'), (1, 2, 'editor');"
        "DELETE FROM work_authors WHERE role = 'editor';"
        "INSERT INTO folder_metadata (folder_path, work_id, relative_path, updated_at)"
        " VALUES ('A', 1, NULL, '2026-01-01'), ('A/B', 1, 'B', NULL);"
        "DELETE FROM folder_metadata WHERE folder_path = 'A/B';"
        "DELETE FROM folders WHERE path = 'A/B';");
    db.commit();
  }

  // The writing connection is closed at the end of the block above, after its commit, and both
  // files are then opened afresh.
  Database original = get_db(path);
  Database replica = get_db(copy);
  for (const std::string& sql : op_log(original)) replica.exec(sql);
  replica.commit();
  // Each table is compared in full; the streamed table name tells which one differs.
  for (const char* t : {"folders", "docs", "works", "authors", "work_authors", "folder_metadata"}) {
    EXPECT_EQ(dump(original, t), dump(replica, t)) << t;
  }
}

// The rows are inserted and op_log is then cleared, so only the two deletes are recorded. The
// delete on work_authors is logged by all three of its key columns, and the delete on folders by
// id alone.
TEST_F(OpLogTest, StatementTextsAreExact) {
  Database db = get_db(path);
  db.exec(
      "INSERT INTO folders (id, path, name, parent_path) VALUES (1, 'Top', 'Top', NULL);"
      "INSERT INTO works (id, title) VALUES (4, 'W');"
      "INSERT INTO authors (id, name) VALUES (5, 'A');"
      "INSERT INTO work_authors (work_id, author_id, role) VALUES (4, 5, 'author');"
      "DELETE FROM op_log;"
      "DELETE FROM work_authors;"
      "DELETE FROM folders;");
  db.commit();
  EXPECT_EQ((std::vector<std::string>{
                "DELETE FROM work_authors WHERE work_id=4 AND author_id=5 AND role='author';",
                "DELETE FROM folders WHERE id=1;"}),
            op_log(db));

  // An insert is logged as INSERT OR REPLACE listing every column, with unset ones as NULL, so
  // replaying it over an existing row overwrites it.
  db.exec("DELETE FROM op_log; INSERT INTO folders (id, path, name, parent_path) VALUES"
          " (2, 'Top', 'Top', NULL)");
  db.commit();
  EXPECT_EQ((std::vector<std::string>{
                "INSERT OR REPLACE INTO folders (id, path, name, parent_path, description, "
                "sort_order, category) VALUES (2,'Top','Top',NULL,NULL,NULL,NULL);"}),
            op_log(db));
}

TEST_F(OpLogTest, SortOrderUpdateReindexesAndLogsFullRow) {
  Database db = get_db(path);
  db.exec(
      "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES"
      " (1, '', 'Gita', 'dharmakṣetre kurukṣetre', 'g.html');"
      "DELETE FROM op_log;"
      "UPDATE docs SET sort_order = 30 WHERE id = 1;");
  db.commit();
  std::vector<std::string> log = op_log(db);
  ASSERT_EQ(1u, log.size());
  // A find result of 0 means the entry begins with this text: the update is logged as a full-row
  // INSERT OR REPLACE, not as an UPDATE.
  EXPECT_EQ(0u, log[0].find("INSERT OR REPLACE INTO docs (id, folder_path, title, body, rel_path,"));
  EXPECT_NE(std::string::npos, log[0].find("'dharmakṣetre kurukṣetre'"));
  // FTS5's 'integrity-check' command fails if an index disagrees with its content table, so each
  // of the three indexes must still match docs after the update.
  for (const char* t : {"docs_fts", "docs_fts_nd", "docs_fts_ai"}) {
    Statement st = db.prepare(std::string("INSERT INTO ") + t + "(" + t +
                              ") VALUES('integrity-check')");
    EXPECT_NO_THROW(st.run()) << t;
  }
  // The plain spelling 'kuruksetre' must find the body's 'kurukṣetre' through docs_fts_nd at rowid
  // 1.
  EXPECT_EQ(1, db.query_int("SELECT rowid FROM docs_fts_nd WHERE docs_fts_nd MATCH 'kuruksetre'"));
}

// The insert into settings and the update of doc_chunks must add no entry. Deleting the doc must
// log only its own row and must leave its chunk in place.
TEST_F(OpLogTest, UnloggedTablesAndNoCascade) {
  Database db = get_db(path);
  db.exec(
      "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (1, '', 't', 'b', 'r');"
      "INSERT INTO doc_chunks (doc_id, chunk_index, chunk_text) VALUES (1, 0, 'b');"
      "DELETE FROM op_log;"
      "INSERT INTO settings (key, value) VALUES ('k', 'v');"
      "UPDATE doc_chunks SET language = 'en';"
      "DELETE FROM docs WHERE id = 1;");
  db.commit();
  EXPECT_EQ((std::vector<std::string>{"DELETE FROM docs WHERE id=1;"}), op_log(db));
  EXPECT_EQ(1, db.query_int("SELECT COUNT(*) FROM doc_chunks"));
}

}  // namespace
}  // namespace ombrel::service
