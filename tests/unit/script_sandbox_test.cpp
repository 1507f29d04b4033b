// The script sandbox over a migrated library file: what a patch script may
// change (the catalogued tables, with their change log and full-text tables
// in step) and what it may not (everything else), with nothing left behind
// by a refused script.

#include "ombrel/core/script_sandbox.h"

#include <string>

#include <gtest/gtest.h>

#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "tests/support/temp_dir.h"

namespace ombrel::service {
namespace {

// Each test gets a freshly migrated database file in its own temp directory, seeded with one
// document and an empty op_log. The helper functions each open a new connection with get_db, so
// they see only what has been committed.
class ScriptSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("ombrel.db");
    _migrate_db(path_, nullptr);
    Database db = get_db(path_);
    // The op_log is cleared after the seed insert, so any log entries a test counts come from its
    // script alone; the first test expects exactly 5.
    db.exec(
        "INSERT INTO docs (id, folder_path, title, body, rel_path) "
        "VALUES (1, 'Shelf', 'Gita', 'dharma and karma', 'Shelf/gita.html');"
        "DELETE FROM op_log;");
    // Committed so that the separate connections opened by count and snapshot can see the seed
    // row.
    db.commit();
  }

  std::int64_t count(const std::string& sql) {
    Database db = get_db(path_);
    // A query that yields no value reads as -1. No expected count is -1, so a missing value fails
    // the test instead of passing as 0.
    return db.query_int(sql).value_or(-1);
  }

  // The full-text tables agree with docs.
  void expect_full_text_in_step() {
    Database db = get_db(path_);
    for (const char* table : {"docs_fts", "docs_fts_nd", "docs_fts_ai"}) {
      // The FTS5 'integrity-check' command, given rank 1, also compares the index against its
      // content table and raises an error on any mismatch. EXPECT_NO_THROW is therefore the check
      // for each of the three tables.
      EXPECT_NO_THROW(db.exec(std::string("INSERT INTO ") + table + "(" + table +
                              ", rank) VALUES ('integrity-check', 1)"))
          << table;
    }
  }

  // A fingerprint of every table the sandbox guards.
  std::string snapshot() {
    Database db = get_db(path_);
    std::string out;
    // The fingerprint covers the rows of docs, settings and op_log, the name and type of every
    // schema object (so any create or drop shows up), and the doc_chunks count. Comparing two
    // snapshots as strings catches any change.
    for (const char* sql :
         {"SELECT group_concat(id || ':' || title, ',') FROM docs",
          "SELECT group_concat(key || '=' || value, ',') FROM settings",
          "SELECT group_concat(sql_text, ',') FROM op_log",
          "SELECT group_concat(type || ' ' || name, ',') FROM sqlite_master",
          "SELECT count(*) FROM doc_chunks"}) {
      // Each query is an aggregate and returns exactly one row, so a single step is enough.
      Statement st = db.prepare(sql);
      st.step();
      out += st.get_text(0) + "\n";
    }
    return out;
  }

  testing::TempDir dir_;
  std::string path_;
};

TEST_F(ScriptSandboxTest, CataloguedChangesApplyWithTheirLogAndIndexes) {
  {
    // This block closes the connection before count opens connections of its own.
    Database db = get_db(path_);
    run_sandboxed_script(db,
                         "BEGIN;\n"
                         "INSERT OR REPLACE INTO docs (id, folder_path, title, body, rel_path) "
                         "VALUES (1, 'Shelf', 'Gita', 'bhakti only', 'Shelf/gita.html');\n"
                         "INSERT INTO folders (path, name, parent_path) VALUES ('Shelf', 'Shelf', NULL);\n"
                         "INSERT INTO works (id, title) VALUES (5, 'Bhagavad Gita');\n"
                         "UPDATE docs SET work_id = 5 WHERE id = 1;\n"
                         "SELECT count(*) FROM docs_fts WHERE docs_fts MATCH 'bhakti';\n"
                         "PRAGMA data_version;\n"
                         "COMMIT;\n");
  }
  EXPECT_EQ(1, count("SELECT count(*) FROM docs_fts WHERE docs_fts MATCH 'bhakti'"));
  // REPLACE fires the delete triggers for the old row only when recursive triggers are on, so the
  // old words leaving docs_fts proves they are on during the run.
  EXPECT_EQ(0, count("SELECT count(*) FROM docs_fts WHERE docs_fts MATCH 'karma'"))
      << "the replaced row's old words are gone (recursive triggers)";
  EXPECT_EQ(1, count("SELECT count(*) FROM docs_fts_ai WHERE docs_fts_ai MATCH 'bhakti'"));
  // The replaced row logs its delete and its insert; then the folder, the
  // work and the update.
  EXPECT_EQ(5, count("SELECT count(*) FROM op_log")) << "the change log follows the script";
  expect_full_text_in_step();
}

TEST_F(ScriptSandboxTest, ScriptWithoutTransactionRunsStatementByStatement) {
  Database db = get_db(path_);
  // The script has no BEGIN, so the statement commits on its own and no transaction is left open.
  // The comment after the final semicolon must not be read as another statement.
  run_sandboxed_script(db, "DELETE FROM docs WHERE id = 1; -- a trailing comment\n");
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(0, db.query_int("SELECT count(*) FROM docs").value());
  EXPECT_EQ(0, db.query_int("SELECT count(*) FROM docs_fts WHERE docs_fts MATCH 'karma'").value());
}

// Each script runs on a fresh connection, must throw DbError, and must leave no transaction open.
// The last two scripts put an allowed DELETE in front of a refused or failing statement; the
// unchanged snapshot shows that the DELETE was undone as well.
TEST_F(ScriptSandboxTest, HostileStatementsAreRefusedAndChangeNothing) {
  const char* const scripts[] = {
      "ATTACH DATABASE 'x.db' AS x;",
      "DETACH DATABASE main;",
      "VACUUM;",
      "VACUUM INTO 'copy.db';",
      "PRAGMA journal_mode = OFF;",
      "PRAGMA writable_schema = ON;",
      "PRAGMA recursive_triggers = OFF;",
      "PRAGMA table_info(docs);",
      "SELECT * FROM pragma_table_info('docs');",
      "PRAGMA data_version = 5;",
      "CREATE TABLE evil (x);",
      "CREATE TEMP TABLE evil (x);",
      "CREATE TRIGGER evil AFTER INSERT ON docs BEGIN DELETE FROM settings; END;",
      "CREATE INDEX evil ON docs(title);",
      "CREATE VIEW evil AS SELECT 1;",
      "CREATE VIRTUAL TABLE evil USING fts5(x);",
      "DROP TABLE op_log;",
      "DROP TRIGGER docs_ai;",
      "ALTER TABLE docs ADD COLUMN evil TEXT;",
      "REINDEX;",
      "ANALYZE;",
      "INSERT INTO settings (key, value) VALUES ('db_version', '99');",
      "UPDATE settings SET value = 'x';",
      "DELETE FROM doc_chunks;",
      "INSERT INTO op_log (sql_text) VALUES ('DELETE FROM docs;');",
      "INSERT INTO docs_fts (docs_fts) VALUES ('delete-all');",
      "INSERT INTO docs_fts_data VALUES (999, x'00');",
      "UPDATE sqlite_master SET sql = 'x';",
      "SELECT load_extension('/tmp/evil.so');",
      "BEGIN; DELETE FROM docs; INSERT INTO settings VALUES ('evil', '1'); COMMIT;",
      "BEGIN; DELETE FROM docs; SELECT * FROM no_such_table; COMMIT;",
  };
  const std::string before = snapshot();
  for (const char* script : scripts) {
    Database db = get_db(path_);
    EXPECT_THROW(run_sandboxed_script(db, script), DbError) << script;
    EXPECT_FALSE(db.in_transaction()) << script;
  }
  EXPECT_EQ(before, snapshot());
  expect_full_text_in_step();
}

TEST_F(ScriptSandboxTest, NulInsideAScriptIsRefusedWhole) {
  Database db = get_db(path_);
  // The lengths are given explicitly so the NUL byte stays in the string: 31 is the length of the
  // first statement, and 18 is the NUL plus the 17 characters of "DELETE FROM docs;". Since id 99
  // does not exist, a count still at 1 shows that the DELETE after the NUL never ran.
  std::string script("DELETE FROM docs WHERE id = 99;", 31);
  script += std::string("\0DELETE FROM docs;", 18);
  EXPECT_THROW(run_sandboxed_script(db, script), DbError);
  EXPECT_EQ(1, db.query_int("SELECT count(*) FROM docs").value());
}

TEST_F(ScriptSandboxTest, AuthorizerIsGoneAfterTheRun) {
  Database db = get_db(path_);
  run_sandboxed_script(db, "SELECT 1;");
  // The sandbox refuses writes to settings, so this write succeeding on the same connection shows
  // the restriction ended when the run returned.
  db.run("INSERT OR REPLACE INTO settings (key, value) VALUES ('db_version', ?1)", "3");
  db.commit();
  EXPECT_EQ(3, count("SELECT CAST(value AS INTEGER) FROM settings WHERE key = 'db_version'"));
}

// A script past its steps or its heap is stopped, says which bound it
// passed, and changes nothing; the connection works on after it, unbounded.
TEST_F(ScriptSandboxTest, ScriptsPastTheirBudgetAreStoppedAndChangeNothing) {
  const std::string before = snapshot();
  struct Case {
    const char* what;
    std::string script;
    ScriptBudget budget;
    const char* error;
  };
  const std::string edit = "UPDATE docs SET title = 'Half' WHERE id = 1;\n";
  // Each case bounds one limit and leaves the other at 0, and the expected messages show that 0
  // never stops a script. 2 << 20 is 2,097,152 bytes, the 2 MiB in the messages. In the last case
  // five 500,000-byte blobs in one row add up to about 2.5 MB, although each blob alone fits.
  const Case cases[] = {
      {"endless", "BEGIN;\n" + edit +
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT max(x) FROM c;\n"
                      "COMMIT;",
       {1000000, 0}, "the script was stopped after 1000000 steps"},
      {"large value", "BEGIN;\n" + edit + "SELECT length(randomblob(4000000));\nCOMMIT;",
       {0, 2 << 20}, "the script needs more than 2 MiB of memory"},
      {"many values at once", edit + "SELECT randomblob(500000), randomblob(500000), randomblob(500000),"
                                     " randomblob(500000), randomblob(500000);",
       {0, 2 << 20}, "MiB of memory"},
  };
  for (const Case& c : cases) {
    Database db = get_db(path_);
    try {
      // The script runs inside the caller's transaction, so the rollback below undoes its edit
      // whether or not it threw.
      begin_write(db);
      run_sandboxed_script_in_transaction(db, c.script, c.budget);
      ADD_FAILURE() << c.what << ": not stopped";
    } catch (const DbError& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.error)) << c.what << ": " << e.what();
    }
    db.rollback();
    EXPECT_EQ(before, snapshot()) << c.what;
    // A 4,000,000-byte blob on the same connection would break the 2 MiB bound if that bound were
    // still in place.
    db.exec("SELECT length(randomblob(4000000))");
  }
  // The budget a pull gives grows with the script.
  EXPECT_EQ(kScriptBaseSteps, script_budget(0).steps);
  // The step budget is kScriptBaseSteps plus kScriptStepsPerByte for each byte of script. The heap
  // bound does not depend on the script's length.
  EXPECT_EQ(kScriptBaseSteps + 1000 * kScriptStepsPerByte, script_budget(1000).steps);
  EXPECT_EQ(kScriptHeapBytes, script_budget(1000).heap_bytes);
  // The default run has that budget.
  Database db = get_db(path_);
  EXPECT_NO_THROW(run_sandboxed_script(db, "BEGIN;\n" + edit + "COMMIT;"));
  expect_full_text_in_step();
}

}  // namespace
}  // namespace ombrel::service
