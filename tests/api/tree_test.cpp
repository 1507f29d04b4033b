// Tree listing, categorising and document reading.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "tests/support/api_harness.h"

namespace ombrel::testing {
namespace {

// Items of a listing as "f:<path>" and "d:<id>".
std::vector<std::string> listing(ApiHarness& api, const std::string& url) {
  // The items array keeps the server's order, so comparing the returned vector checks sibling
  // ordering as well as membership.
  Json body = body_json(api.client().Get(url));
  std::vector<std::string> out;
  for (const Json& item : body["items"]) {
    // Any item whose type is not "folder" is read as a document by its integer id.
    if (item["type"] == "folder") {
      out.push_back("f:" + item["path"].get<std::string>());
    } else {
      out.push_back("d:" + std::to_string(item["id"].get<int>()));
    }
  }
  return out;
}

// Ties show the rule: folder c and doc 2 both have key 5, and folder a and doc 1 both have 20, and
// in each pair the folder comes first.
TEST(TreeListingTest, SiblingOrderBySortKeyFoldersFirst) {
  ApiHarness api;
  api.exec(
      "INSERT INTO folders (id, path, name, parent_path, sort_order) VALUES"
      " (1, 'T/a', 'a', 'T', 20), (7, 'T/b', 'b', 'T', NULL), (3, 'T/c', 'c', 'T', 5);"
      "INSERT INTO docs (id, folder_path, title, body, rel_path, sort_order) VALUES"
      " (1, 'T', 'one', '', 'T/one.html', 20), (2, 'T', 'two', '', 'T/two.html', 5),"
      " (3, 'T', 'three', '', 'T/three.html', 6);");
  // keys: folder c 5, doc 2 5, doc 3 6, folder b 7 (its id), folder a 20, doc 1 20
  EXPECT_EQ((std::vector<std::string>{"f:T/c", "d:2", "d:3", "f:T/b", "f:T/a", "d:1"}),
            listing(api, "/api/tree/children?path=T"));
}

TEST(TreeListingTest, TopLevelTakesNullAndEmptyParents) {
  ApiHarness api;
  api.exec(
      "INSERT INTO folders (id, path, name, parent_path) VALUES"
      " (1, 'A', 'A', NULL), (2, 'B', 'B', ''), (3, 'B/x', 'x', 'B');"
      "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES"
      " (10, '', 'top', '', 'top.html');");
  // The plain tree route lists folders whose parent is NULL or empty text, plus documents with an
  // empty folder_path; B/x sits under B and stays out.
  Json body = body_json(api.client().Get("/api/tree"));
  // Three items come back: folders A and B, then document 10, with folders ahead of the document.
  ASSERT_EQ(3u, body["items"].size());
  // parent_path is returned as stored, so null stays null and empty text stays empty text.
  EXPECT_TRUE(body["items"][0]["parent_path"].is_null());
  EXPECT_EQ("", body["items"][1]["parent_path"]);
  // B has the child folder B/x, so has_children is true; nothing has A as its parent.
  EXPECT_EQ(true, body["items"][1]["has_children"]);
  EXPECT_EQ(false, body["items"][0]["has_children"]);
  EXPECT_EQ("doc", body["items"][2]["type"]);

  // An empty path lists only what is stored with empty text.
  EXPECT_EQ((std::vector<std::string>{"f:B", "d:10"}), listing(api, "/api/tree/children?path="));
}

TEST(TreeListingTest, FolderMadeAtTheTopWithNullParentIsListed) {
  ApiHarness api;
  api.exec(
      "INSERT INTO folders (path, name, parent_path, sort_order) VALUES"
      " ('01_Books', '01_Books', NULL, 10), ('01_Books/02_Gita', '02_Gita', '01_Books', 10),"
      " ('12_Notes', '12_Notes', '', 20), ('12-Notes', '12-Notes', NULL, 30),"
      " ('Odd', 'Odd', NULL, 40);"
      "INSERT INTO docs (folder_path, title, body, rel_path, sort_order) VALUES"
      " ('01_Books', '0_Intro', 'Introduction.', '01_Books/0_Intro.md', 20),"
      " ('', '007_x', 'Top level.', '007_x.md', 50);");
  // Creates a top-level folder by sending a JSON null parent_path.
  auto made = api.client().Post("/api/folder", R"({"name": "Fresh", "parent_path": null})",
                                "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(200, made->status) << made->body;
  // Stored with a null parent, numbered 10 after the last top-level folder
  // (null and empty parents alike), so it stands before the document of
  // equal key.
  EXPECT_EQ((std::vector<std::string>{"f:01_Books", "f:12_Notes", "f:12-Notes", "f:Odd", "f:Fresh",
                                      "d:2"}),
            listing(api, "/api/tree"));
  Json top = body_json(api.client().Get("/api/tree"));
  // Index 4 is Fresh, since the nested 01_Books/02_Gita is not top level and only four folders
  // come before it.
  EXPECT_EQ(
      R"({"type": "folder", "path": "Fresh", "name": "Fresh", "parent_path": null, "description": null, "category": null, "has_children": false})",
      json_text(top["items"][4]));
}

TEST(TreeListingTest, NodeMembersInOrder) {
  ApiHarness api;
  api.exec(
      "INSERT INTO folders (id, path, name, parent_path, description, category) VALUES"
      " (1, 'A', '01_A', '', 'about A', 'scriptural');"
      "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES"
      " (5, 'A', 'Doc', 'text', 'A/Doc.html');");
  Json top = body_json(api.client().Get("/api/tree"));
  // Comparing exact JSON text checks member order, and that unset members such as the document's
  // category are written as null rather than left out.
  EXPECT_EQ(
      R"({"type": "folder", "path": "A", "name": "01_A", "parent_path": "", "description": "about A", "category": "scriptural", "has_children": true})",
      json_text(top["items"][0]));
  Json children = body_json(api.client().Get("/api/tree/children?path=A"));
  // A document node has five members; it has no path or has_children.
  EXPECT_EQ(R"({"type": "doc", "id": 5, "title": "Doc", "rel_path": "A/Doc.html", "category": null})",
            json_text(children["items"][0]));
}

TEST(TreeListingTest, MissingPathQueryIs422) {
  ApiHarness api;
  // With no path parameter, the children route answers 422, and the first detail entry's loc names
  // the query parameter path.
  auto res = api.client().Get("/api/tree/children");
  ASSERT_TRUE(res);
  EXPECT_EQ(422, res->status);
  EXPECT_EQ(Json::parse(R"(["query", "path"])"), body_json(res)["detail"][0]["loc"]);
}

TEST(TreeListingTest, PathsWithLikeCharactersListExactly) {
  ApiHarness api;
  api.exec(
      "INSERT INTO folders (id, path, name, parent_path) VALUES"
      " (1, 'a_b', 'a_b', ''), (2, 'a_b/x', 'x', 'a_b'), (3, 'axb/y', 'y', 'axb');");
  // With an unescaped LIKE match, '_' would also match axb/y; only the real child of a_b may
  // appear.
  EXPECT_EQ((std::vector<std::string>{"f:a_b/x"}), listing(api, "/api/tree/children?path=a_b"));
}

// The seed rows test how exactly a subtree is matched: AB shares a prefix with A without a slash,
// a/x differs only by case, and A_ and A% hold LIKE wildcard characters.
class CategorizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api.exec(
        "INSERT INTO folders (id, path, name, parent_path) VALUES"
        " (1, 'A', 'A', ''), (2, 'A/B', 'B', 'A'), (3, 'AB', 'AB', ''), (4, 'a/x', 'x', 'a'),"
        " (5, 'A_', 'A_', ''), (6, 'A%/z', 'z', 'A%');"
        "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES"
        " (1, 'A', 'd1', '', 'A/d1'), (2, 'A/B', 'd2', '', 'A/B/d2'), (3, 'AB', 'd3', '', 'AB/d3'),"
        " (4, 'a/x', 'd4', '', 'a/x/d4'), (5, '', 'd5', '', 'd5');");
  }
  // Reads back every categorised folder and document as "f:path" or "d:id". ORDER BY 1 sorts the
  // union as text, so document entries come before folder entries.
  std::vector<std::string> categorised() {
    std::vector<std::string> out;
    Database db = api.db();
    Statement st = db.prepare(
        "SELECT 'f:' || path FROM folders WHERE category IS NOT NULL UNION ALL "
        "SELECT 'd:' || id FROM docs WHERE category IS NOT NULL ORDER BY 1");
    while (st.step()) out.push_back(st.get_text(0));
    return out;
  }
  ApiHarness api;
};

TEST_F(CategorizeTest, FolderAndEverythingBelowExactly) {
  auto res = api.client().Post("/api/tree/categorize",
                               R"({"folder_paths": ["A"], "category": "scriptural"})",
                               "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  EXPECT_EQ(R"({"ok": true})", res->body);
  // A, its descendant A/B and their documents 1 and 2 are set; AB, a/x and the top-level document
  // 5 are not.
  EXPECT_EQ((std::vector<std::string>{"d:1", "d:2", "f:A", "f:A/B"}), categorised());
}

TEST_F(CategorizeTest, WildcardCharactersMatchThemselvesOnly) {
  api.client().Post("/api/tree/categorize", R"({"folder_paths": ["A_", "A%"], "category": "g"})",
                    "application/json");
  // "A_" catches only its own folder row. "A%" has no folder row, but its child A%/z is caught. A
  // and AB stay untouched, so neither character acted as a wildcard.
  EXPECT_EQ((std::vector<std::string>{"f:A%/z", "f:A_"}), categorised());
}

TEST_F(CategorizeTest, DocumentIdsAndNullRemoves) {
  // The unknown id 999 is skipped and does not fail the request.
  api.client().Post("/api/tree/categorize", R"({"doc_ids": [5, 999], "category": "general"})",
                    "application/json");
  EXPECT_EQ((std::vector<std::string>{"d:5"}), categorised());
  // A null category clears the value, so document 5 drops out of the categorised set.
  api.client().Post("/api/tree/categorize", R"({"doc_ids": [5], "category": null})",
                    "application/json");
  EXPECT_TRUE(categorised().empty());
}

TEST_F(CategorizeTest, ChangesReachTheChangeLog) {
  api.exec("DELETE FROM op_log");
  api.client().Post("/api/tree/categorize", R"({"folder_paths": ["A/B"], "category": "x"})",
                    "application/json");
  Database db = api.db();
  // Folder A/B and its one document, doc 2, changed, which gives two log rows.
  EXPECT_EQ(2, db.query_int("SELECT COUNT(*) FROM op_log").value());
}

// Nested and repeated paths are one update each; the outcome is that of
// every path given, and a row is written (and logged) once.
TEST_F(CategorizeTest, RepeatedAndNestedPathsAreCollapsed) {
  api.exec("DELETE FROM op_log");
  Json paths = Json::array();
  // 1000 copies of "A" and the nested "A/B" must come to the same result as a single "A".
  for (int i = 0; i < 1000; ++i) paths.push_back("A");
  paths.push_back("A/B");
  paths.push_back("A_");
  Json body = {{"folder_paths", paths}, {"doc_ids", {5, 5, 5}}, {"category", "g"}};
  auto res = api.client().Post("/api/tree/categorize", json_text(body), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  EXPECT_EQ((std::vector<std::string>{"d:1", "d:2", "d:5", "f:A", "f:A/B", "f:A_"}), categorised());
  Database db = api.db();
  // Six rows changed, six log rows: folders A, A/B and A_ and documents 1, 2 and 5.
  EXPECT_EQ(6, db.query_int("SELECT COUNT(*) FROM op_log").value());
  // The same again changes nothing, so nothing more is logged.
  api.client().Post("/api/tree/categorize", json_text(body), "application/json");
  EXPECT_EQ(6, db.query_int("SELECT COUNT(*) FROM op_log").value());
}

// Thousands of distinct folders in one request: one indexed range read each.
TEST(CategorizeManyTest, ThousandsOfFoldersAnswerPromptly) {
  ApiHarness api;
  // Seeds 5000 top-level folders F1 to F5000 and 10000 documents. Document i goes to folder i %
  // 5000 + 1, with "/sub" added when i is a multiple of 3; for example i = 3 gives F4/sub, a path
  // that has no folders row of its own.
  api.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)"
      " INSERT INTO folders (path, name, parent_path) SELECT 'F' || i, 'F' || i, '' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)"
      " INSERT INTO docs (folder_path, title, body, rel_path)"
      " SELECT 'F' || (i % 5000 + 1) || CASE WHEN i % 3 = 0 THEN '/sub' ELSE '' END,"
      " 't' || i, 'body ' || i, 'F/' || i FROM n;");
  Json paths = Json::array();
  for (int i = 1; i <= 5000; ++i) paths.push_back("F" + std::to_string(i));
  Json body = {{"folder_paths", paths}, {"category", "scriptural"}};
  const auto t0 = std::chrono::steady_clock::now();
  auto res = api.client().Post("/api/tree/categorize", json_text(body), "application/json");
  // The elapsed seconds are only printed; no time limit is asserted.
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  std::printf("[ time ] categorise of 5,000 folders and 10,000 documents: %.2f s\n", s);
  Database db = api.db();
  // Every document is reached, including the third that sit in "/sub" paths, which only the
  // path-prefix match below each listed folder can find.
  EXPECT_EQ(10000, db.query_int("SELECT COUNT(*) FROM docs WHERE category = 'scriptural'").value());
  EXPECT_EQ(5000, db.query_int("SELECT COUNT(*) FROM folders WHERE category = 'scriptural'").value());
}

// The full-text tables follow a change of the indexed columns only: a
// change of category or sort_order writes nothing to them, a change of the
// title or body (or of rel_path for the research table) re-indexes the row.
TEST(FullTextTriggerTest, OnlyIndexedColumnsReindex) {
  ApiHarness api;
  api.exec(
      "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES"
      " (1, 'A', 'Gita', 'the quiet river', 'A/gita.html'),"
      " (2, 'A', 'Upanishad', 'the eternal self', 'A/up.html');");
  Database db = api.db();
  // Counts rows in the FTS5 shadow table <name>_data; a re-index writes new rows there, so an
  // unchanged count means nothing was written.
  auto segments = [&db](const char* table) {
    return db.query_int(std::string("SELECT COUNT(*) FROM ") + table + "_data").value();
  };
  const std::int64_t before[3] = {segments("docs_fts"), segments("docs_fts_nd"),
                                  segments("docs_fts_ai")};
  // This changes both rows, but only in columns that no full-text table indexes.
  api.exec("UPDATE docs SET category = 'scriptural', sort_order = 40");
  EXPECT_EQ(before[0], segments("docs_fts"));
  EXPECT_EQ(before[1], segments("docs_fts_nd"));
  EXPECT_EQ(before[2], segments("docs_fts_ai"));
  // rel_path is indexed only by docs_fts_ai, so docs_fts must keep its count while docs_fts_ai
  // grows.
  api.exec("UPDATE docs SET rel_path = 'B/gita.html' WHERE id = 1");
  EXPECT_EQ(before[0], segments("docs_fts"));
  EXPECT_LT(before[2], segments("docs_fts_ai"));
  api.exec("UPDATE docs SET body = 'a flowing stream' WHERE id = 1");
  EXPECT_LT(before[0], segments("docs_fts"));
  // After the body changes, the old word no longer matches and the new one does.
  EXPECT_EQ(0, db.query_int("SELECT COUNT(*) FROM docs_fts WHERE docs_fts MATCH 'river'").value());
  EXPECT_EQ(1, db.query_int("SELECT COUNT(*) FROM docs_fts_nd WHERE docs_fts_nd MATCH 'stream'").value());
  EXPECT_EQ(1, db.query_int("SELECT COUNT(*) FROM docs_fts_ai WHERE docs_fts_ai MATCH 'B'").value());
  // FTS5's 'integrity-check' command reports an error when an index no longer agrees with its
  // content.
  for (const char* t : {"docs_fts", "docs_fts_nd", "docs_fts_ai"}) {
    db.exec(std::string("INSERT INTO ") + t + "(" + t + ") VALUES('integrity-check')");
  }
}

TEST(DocumentTest, ReadsTheTenMembersInOrder) {
  ApiHarness api;
  // The doubled quote is SQL escaping, so the stored title is It's.
  api.exec(
      "INSERT INTO docs (id, folder_path, title, body, rel_path, source_type, chapter) VALUES"
      " (3, 'A', 'It''s', 'body text', 'A/x.html', 'html', '2');");
  auto res = api.client().Get("/api/doc/3");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  // Exact text checks the ten members in order; columns the insert left unset come back as null.
  EXPECT_EQ(
      R"({"id": 3, "title": "It's", "folder_path": "A", "rel_path": "A/x.html", "body": "body text", "source_type": "html", "storage_url": null, "work_id": null, "chapter": "2", "relative_path": null})",
      res->body);
  auto missing = api.client().Get("/api/doc/4");
  ASSERT_TRUE(missing);
  EXPECT_EQ(404, missing->status);
  // An unknown id gives 404 with a fixed detail message.
  EXPECT_EQ(R"({"detail": "Document not found"})", missing->body);
}

}  // namespace
}  // namespace ombrel::testing
