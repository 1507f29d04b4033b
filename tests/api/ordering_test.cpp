// Reordering, sorting, order suggestions and moves over HTTP; the order
// suggestion against the loopback language-model peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "ombrel/core/config.h"
#include "service/ordering.h"
#include "tests/support/api_harness.h"
#include "tests/support/library_rows.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_peer.h"
#include "tests/support/wait_until.h"

namespace ombrel::testing {
namespace {

using test::LogCapture;

// Sends the body as JSON text. The returned httplib::Result is false only when no HTTP response
// came back, which is why the tests assert on it before reading the status or body.
httplib::Result post(ApiHarness& api, const std::string& route, const Json& body) {
  return api.client().Post(route, json_text(body), "application/json");
}

// "f:<path>=<sort_order>" and "d<id>=<sort_order>" of the children of `path`
// in listing order.
std::string listing(ApiHarness& api, const std::string& path) {
  // Folders appear by name alone and documents as "d" plus their id, joined by single spaces in
  // the order the children endpoint returns them, for example "f1 d7 f2 d3 d5".
  Json body = body_json(api.client().Get("/api/tree/children?path=" + path));
  std::string out;
  for (const Json& item : body["items"]) {
    if (!out.empty()) out += " ";
    out += item["type"] == "folder" ? item["name"].get<std::string>()
                                    : "d" + std::to_string(item["id"].get<int>());
  }
  return out;
}

// Tests read this before and after a request, and the difference is the number of change-log rows
// that request wrote.
std::int64_t op_log_size(ApiHarness& api) {
  return query_count(api.db(), "SELECT COUNT(*) FROM op_log");
}

// Folder T holds folders f1, f2, f3 (10, 20, 30) and documents 3, 5, 7
// (10, 20, 30); folder U holds document 9.
void seed_siblings(ApiHarness& api) {
  // T sits at the top level with an empty parent_path while U has NULL, which the top-level
  // reorder test depends on. U's document 9 serves as a before_id that is not a sibling of T's
  // documents.
  api.exec(
      "INSERT INTO folders (id, path, name, parent_path, sort_order) VALUES"
      " (1, 'T', 'T', '', 10), (2, 'T/f1', 'f1', 'T', 10), (3, 'T/f2', 'f2', 'T', 20),"
      " (4, 'T/f3', 'f3', 'T', 30), (5, 'U', 'U', NULL, 20);"
      "INSERT INTO docs (id, folder_path, title, body, rel_path, sort_order) VALUES"
      " (3, 'T', 'three', '', 'T/3', 10), (5, 'T', 'five', '', 'T/5', 20),"
      " (7, 'T', 'seven', '', 'T/7', 30), (9, 'U', 'nine', '', 'U/9', 10);");
}

// Folder entries come out as name=sort_order and document entries as d<id>=sort_order, each group
// ordered by sort_order and then id. The expected strings in the reorder cases list the folder
// group first.
std::string sort_orders(ApiHarness& api) {
  std::string out;
  for (const std::string& s : column_texts(
           api.db(),
           "SELECT * FROM (SELECT name || '=' || sort_order FROM folders WHERE parent_path = 'T'"
           " ORDER BY sort_order, id) UNION ALL SELECT * FROM (SELECT 'd' || id || '=' ||"
           " sort_order FROM docs WHERE folder_path = 'T' ORDER BY sort_order, id)")) {
    if (!out.empty()) out += " ";
    out += s;
  }
  return out;
}

// One reorder request, with the status, exact reply text, resulting sort orders and change-log
// growth it should produce.
struct ReorderCase {
  const char* name;
  Json body;
  int status;
  const char* reply;
  const char* orders;  // sort_orders() afterwards
  int writes;          // rows written (change-log entries)
};

TEST(ReorderTest, Cases) {
  const char* kSame = "f1=10 f2=20 f3=30 d3=10 d5=20 d7=30";
  // In the first case, documents 3, 5 and 7 sit at 10, 20 and 30; putting 7 before 3 gives 7, 3, 5
  // renumbered 10, 20, 30, so three rows change and three log rows appear. In the second case
  // document 3 keeps 10, so only 5 and 7 are written. Folders keep their numbers when a document
  // moves, and vice versa. Any before_id that names no sibling of the same kind puts the item
  // last.
  const ReorderCase cases[] = {
      {"document before another", {{"item_type", "doc"}, {"item_id", "7"}, {"before_id", "3"}},
       200, R"({"ok": true})", "f1=10 f2=20 f3=30 d7=10 d3=20 d5=30", 3},
      {"only changed rows are written",
       {{"item_type", "doc"}, {"item_id", "7"}, {"before_id", "5"}}, 200, R"({"ok": true})",
       "f1=10 f2=20 f3=30 d3=10 d7=20 d5=30", 2},
      {"null before goes last", {{"item_type", "doc"}, {"item_id", "3"}, {"before_id", nullptr}},
       200, R"({"ok": true})", "f1=10 f2=20 f3=30 d5=10 d7=20 d3=30", 3},
      {"no before goes last", {{"item_type", "doc"}, {"item_id", "3"}}, 200, R"({"ok": true})",
       "f1=10 f2=20 f3=30 d5=10 d7=20 d3=30", 3},
      {"a folder path as before goes last",
       {{"item_type", "doc"}, {"item_id", "3"}, {"before_id", "T/f2"}}, 200, R"({"ok": true})",
       "f1=10 f2=20 f3=30 d5=10 d7=20 d3=30", 3},
      {"a document of another folder as before goes last",
       {{"item_type", "doc"}, {"item_id", "3"}, {"before_id", "9"}}, 200, R"({"ok": true})",
       "f1=10 f2=20 f3=30 d5=10 d7=20 d3=30", 3},
      // Taken out of the list first, the item names no sibling left.
      {"a document before itself goes last",
       {{"item_type", "doc"}, {"item_id", "5"}, {"before_id", "5"}}, 200, R"({"ok": true})",
       "f1=10 f2=20 f3=30 d3=10 d7=20 d5=30", 2},
      {"folder before another",
       {{"item_type", "folder"}, {"item_id", "T/f3"}, {"before_id", "T/f1"}}, 200,
       R"({"ok": true})", "f3=10 f1=20 f2=30 d3=10 d5=20 d7=30", 3},
      {"a document id as a folder's before goes last",
       {{"item_type", "folder"}, {"item_id", "T/f1"}, {"before_id", "5"}}, 200, R"({"ok": true})",
       "f2=10 f3=20 f1=30 d3=10 d5=20 d7=30", 3},
      {"a folder before itself goes last",
       {{"item_type", "folder"}, {"item_id", "T/f2"}, {"before_id", "T/f2"}}, 200,
       R"({"ok": true})", "f1=10 f3=20 f2=30 d3=10 d5=20 d7=30", 2},
      {"missing document", {{"item_type", "doc"}, {"item_id", "99"}}, 404,
       R"({"detail": "Document not found"})", kSame, 0},
      {"missing folder", {{"item_type", "folder"}, {"item_id", "T/F1"}}, 404,
       R"({"detail": "Folder not found"})", kSame, 0},
      {"other item type", {{"item_type", "work"}, {"item_id", "3"}}, 400,
       R"({"detail": "item_type must be 'folder' or 'doc'"})", kSame, 0},
  };
  // One harness serves all cases. Clearing and reseeding before each case keeps a case from seeing
  // the previous case's renumbering.
  ApiHarness api;
  for (const ReorderCase& c : cases) {
    clear_tree(api.db());
    seed_siblings(api);
    // The baseline is taken after seeding, so only rows written by the reorder request itself are
    // counted.
    const std::int64_t logged = op_log_size(api);
    auto res = post(api, "/api/reorder", c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(c.status, res->status) << c.name;
    EXPECT_EQ(c.reply, res->body) << c.name;
    EXPECT_EQ(c.orders, sort_orders(api)) << c.name;
    EXPECT_EQ(c.writes, op_log_size(api) - logged) << c.name;
  }
}

// With f3 gone, the folders sit at 10 and 20 and the reordered documents at 7=10, 3=20, 5=30. The
// listing merges both kinds by number and puts the folder first on each tie, giving f1 d7 f2 d3
// d5.
TEST(ReorderTest, FoldersAndDocumentsInterleaveByNumber) {
  ApiHarness api;
  seed_siblings(api);
  api.exec("DELETE FROM folders WHERE path = 'T/f3'");
  ASSERT_EQ(200, post(api, "/api/reorder", {{"item_type", "doc"}, {"item_id", "7"},
                                            {"before_id", "3"}})->status);
  EXPECT_EQ("f1 d7 f2 d3 d5", listing(api, "T"));
}

// T's parent is '' and U's is NULL, yet putting U before T renumbers both as one sibling group,
// U=10 and T=20. The check query folds NULL into '' to find them.
TEST(ReorderTest, TopLevelFoldersWithNullAndEmptyParentsAreSiblings) {
  ApiHarness api;
  seed_siblings(api);  // T has parent '', U has NULL
  ASSERT_EQ(200, post(api, "/api/reorder", {{"item_type", "folder"}, {"item_id", "U"},
                                            {"before_id", "T"}})->status);
  EXPECT_EQ((std::vector<std::string>{"U=10", "T=20"}),
            column_texts(api.db(), "SELECT path || '=' || sort_order FROM folders WHERE "
                                   "COALESCE(parent_path, '') = '' ORDER BY sort_order"));
}

// Each malformed body must be turned away with 422 and leave every tree row as it was. The bodies
// cover non-numeric or partly numeric document ids, a number where text is expected, a missing
// item_id, a negative or path-like id for a move, and missing or non-text fields for the other
// routes.
TEST(OrderingRoutesTest, BadBodiesAre422) {
  ApiHarness api;
  seed_siblings(api);
  const std::vector<std::string> before = tree_rows(api.db());
  struct Case {
    const char* route;
    Json body;
  };
  const Case cases[] = {
      {"/api/reorder", {{"item_type", "doc"}, {"item_id", "abc"}}},
      {"/api/reorder", {{"item_type", "doc"}, {"item_id", "3x"}}},
      {"/api/reorder", {{"item_type", "doc"}, {"item_id", 3}}},
      {"/api/reorder", {{"item_type", "doc"}}},
      {"/api/move", {{"item_type", "doc"}, {"item_id", "-3"}, {"target_folder_path", "U"}}},
      {"/api/move", {{"item_type", "doc"}, {"item_id", "T/f1"}}},
      {"/api/sort_children_alpha", Json::object()},
      {"/api/apply_sort_order", {{"folder_path", "T"}}},
      {"/api/apply_sort_order", {{"folder_path", "T"}, {"ordered_names", {1, 2}}}},
      {"/api/ai_sort_suggest", Json::object()},
  };
  for (const Case& c : cases) {
    auto res = post(api, c.route, c.body);
    ASSERT_TRUE(res) << c.route << " " << c.body;
    EXPECT_EQ(422, res->status) << c.route << " " << c.body;
  }
  // One comparison after all cases shows that none of the rejected requests wrote anything.
  EXPECT_EQ(before, tree_rows(api.db()));
}

TEST(SortChildrenAlphaTest, LowerCaseCodePointOrderFoldersFirstOnTies) {
  ApiHarness api;
  api.exec(
      "INSERT INTO folders (id, path, name, parent_path, sort_order) VALUES"
      " (1, 'S', 'S', '', 10), (2, 'S/b', 'b', 'S', 10), (3, 'S/Ārati', 'Ārati', 'S', 20),"
      " (4, 'S/X', 'X', 'S', 30);"
      "INSERT INTO docs (id, folder_path, title, body, rel_path, sort_order) VALUES"
      " (1, 'S', 'X', '', 'S/x1', 1), (2, 'S', 'A', '', 'S/a', 2), (3, 'S', '01_x', '', 'S/01', 3);");
  // Names compare lower-cased by code point. So 'Ā' (lower-cased 'ā', U+0101) sorts after every
  // ASCII letter, and '0' sorts before the letters. Folder X precedes document X because they tie.
  // The reply counts all six children.
  auto res = post(api, "/api/sort_children_alpha", {{"folder_path", "S"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(R"({"ok": true, "sorted": 6})", res->body);
  // '01_x', 'A', 'b', 'X' (folder, then document), 'Ārati'.
  EXPECT_EQ("d3 d2 b X d1 Ārati", listing(api, "S"));
}

// An empty folder_path selects the top level, where folders with NULL and '' parents both count.
// Numbering here runs 10, 20, 30 across folders and documents together, so document c lands at 30
// after folders a and b.
TEST(SortChildrenAlphaTest, EmptyPathSortsTheTopLevel) {
  ApiHarness api;
  api.exec(
      "INSERT INTO folders (path, name, parent_path) VALUES ('b', 'b', NULL), ('a', 'a', '');"
      "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (1, '', 'c', '', 'c');");
  auto res = post(api, "/api/sort_children_alpha", {{"folder_path", ""}});
  EXPECT_EQ(R"({"ok": true, "sorted": 3})", res->body);
  EXPECT_EQ((std::vector<std::string>{"a=10", "b=20"}),
            column_texts(api.db(), "SELECT path || '=' || sort_order FROM folders ORDER BY 1"));
  // The docs table holds one row, so query_count returns that document's sort_order.
  EXPECT_EQ(30, query_count(api.db(), "SELECT sort_order FROM docs"));
}

// The ordered_names to send and the listing of P expected afterwards.
struct ApplyCase {
  const char* name;
  std::vector<std::string> names;
  const char* listing;
};

// P holds folders X (30) and Y (40) and documents X (d1, 10) and Z (d2, 20). Each name takes one
// matching child, a folder before a document, so "X", "X" gives folder X and then d1. The children
// left over follow with folders first, which is why an empty list yields X Y d1 d2 even though the
// documents had lower numbers. applied is 4 in every case.
TEST(ApplySortOrderTest, PlacesNamedChildrenThenTheRest) {
  const ApplyCase cases[] = {
      {"a name twice takes the folder, then the document", {"X", "X"}, "X d1 Y d2"},
      {"unknown names are skipped", {"Z", "nope", "Y"}, "d2 Y X d1"},
      {"names compare exactly", {"x", " Y", "Z "}, "X Y d1 d2"},
      {"nothing named keeps folders before documents", {}, "X Y d1 d2"},
  };
  ApiHarness api;
  for (const ApplyCase& c : cases) {
    clear_tree(api.db());
    api.exec(
        "INSERT INTO folders (id, path, name, parent_path, sort_order) VALUES"
        " (1, 'P', 'P', '', 10), (2, 'P/X', 'X', 'P', 30), (3, 'P/Y', 'Y', 'P', 40);"
        "INSERT INTO docs (id, folder_path, title, body, rel_path, sort_order) VALUES"
        " (1, 'P', 'X', '', 'P/x', 10), (2, 'P', 'Z', '', 'P/z', 20);");
    auto res = post(api, "/api/apply_sort_order", {{"folder_path", "P"}, {"ordered_names", c.names}});
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(R"({"ok": true, "applied": 4})", res->body) << c.name;
    EXPECT_EQ(c.listing, listing(api, "P")) << c.name;
  }
}

// The request, its expected status and reply, and the tree rows it should rewrite. Rows not named
// in changed must stay identical.
struct MoveCase {
  const char* name;
  Json body;
  int status;
  const char* reply;
  std::map<std::string, std::string> changed;  // tree_rows line -> line after
};

// Folders A, A/B, A/C, C, A_, AB, AB/C; documents 1 in A, 2 in A/B, 3 at the
// top, 4 in A/C (same file name as 1), 5 in C holding a rel_path below C/B.
void seed_moves(ApiHarness& api) {
  // Row texts in the cases follow tree_rows: "f path | name | parent | sort_order", "d<id> folder
  // | rel_path | title | sort_order" and "m folder_path | relative_path". Document 4 makes moving
  // document 1 into A/C collide on one.html, and C makes moving A/C to the top collide by name.
  // Document 5's rel_path makes moving A/B into Z collide at Z/B/two.html. In a SQL LIKE pattern
  // '_' matches any one character, so A_ as a prefix pattern would also fit AB and AB/C; the
  // expected change touches only the A_ row.
  api.exec(
      "INSERT INTO folders (id, path, name, parent_path, sort_order) VALUES"
      " (1, 'A', 'A', '', 10), (2, 'A/B', 'B', 'A', 10), (3, 'A/C', 'C', 'A', 20),"
      " (4, 'C', 'C', NULL, 20), (5, 'A_', 'A_', '', 30), (6, 'AB', 'AB', '', 40),"
      " (7, 'AB/C', 'C', 'AB', 10), (8, 'Z', 'Z', '', 50);"
      "INSERT INTO docs (id, folder_path, title, body, rel_path, sort_order) VALUES"
      " (1, 'A', 'one', '', 'A/one.html', 10), (2, 'A/B', 'two', '', 'A/B/two.html', 10),"
      " (3, '', 'top', '', 'top.html', 50), (4, 'A/C', 'one', '', 'A/C/one.html', 10),"
      " (5, 'Z', 'stray', '', 'Z/B/two.html', 10);"
      "INSERT INTO folder_metadata (folder_path, relative_path) VALUES ('A/B', NULL);");
}

TEST(MoveTest, Cases) {
  // Shared by the two folder cases that fail on a name already taken at the destination, one by
  // the folder itself and one by a document path below it.
  const char* kDestination = R"({"detail": "A folder with that name already exists at the destination"})";
  // A moved item lands 10 past the highest sibling of its own kind in the destination, or at 10
  // when there is none. Document 1 reaching the top level, where document 3 holds 50, gets 60;
  // moved into A/B beside document 2 at 10, it gets 20. Folder A/B moved into A, whose folders sit
  // at 10 and 20, gets 30. A moved folder's documents and metadata row take the new path prefix
  // but keep their own numbers.
  const MoveCase cases[] = {
      {"document to the top level",
       {{"item_type", "doc"}, {"item_id", "1"}, {"target_folder_path", nullptr}},
       200,
       R"({"ok": true})",
       {{"d1 A | A/one.html | one | 10", "d1  | one.html | one | 60"}}},
      {"document to the top level with empty text",
       {{"item_type", "doc"}, {"item_id", "1"}, {"target_folder_path", ""}},
       200,
       R"({"ok": true})",
       {{"d1 A | A/one.html | one | 10", "d1  | one.html | one | 60"}}},
      {"document into a folder",
       {{"item_type", "doc"}, {"item_id", "1"}, {"target_folder_path", "A/B"}},
       200,
       R"({"ok": true})",
       {{"d1 A | A/one.html | one | 10", "d1 A/B | A/B/one.html | one | 20"}}},
      {"document into its own folder goes last",
       {{"item_type", "doc"}, {"item_id", "1"}, {"target_folder_path", "A"}},
       200,
       R"({"ok": true})",
       {{"d1 A | A/one.html | one | 10", "d1 A | A/one.html | one | 20"}}},
      {"document onto a file name in use",
       {{"item_type", "doc"}, {"item_id", "1"}, {"target_folder_path", "A/C"}},
       409,
       R"({"detail": "A document with that file name already exists in the target folder"})",
       {}},
      {"document into a missing folder",
       {{"item_type", "doc"}, {"item_id", "1"}, {"target_folder_path", "Ghost"}},
       404,
       R"({"detail": "Target folder not found"})",
       {}},
      {"missing document", {{"item_type", "doc"}, {"item_id", "99"}}, 404,
       R"({"detail": "Document not found"})", {}},
      {"folder into its own subfolder",
       {{"item_type", "folder"}, {"item_id", "A"}, {"target_folder_path", "A/B"}},
       400,
       R"({"detail": "Cannot move a folder into itself or its own descendant"})",
       {}},
      {"folder into itself",
       {{"item_type", "folder"}, {"item_id", "A"}, {"target_folder_path", "A"}},
       400,
       R"({"detail": "Cannot move a folder into itself or its own descendant"})",
       {}},
      {"folder to the top level onto a name in use",
       {{"item_type", "folder"}, {"item_id", "A/C"}, {"target_folder_path", nullptr}},
       409,
       kDestination,
       {}},
      {"folder whose document collides below the destination",
       {{"item_type", "folder"}, {"item_id", "A/B"}, {"target_folder_path", "Z"}},
       409,
       kDestination,
       {}},
      {"folder into a missing folder",
       {{"item_type", "folder"}, {"item_id", "A/B"}, {"target_folder_path", "Ghost"}},
       404,
       R"({"detail": "Target folder not found"})",
       {}},
      {"missing folder", {{"item_type", "folder"}, {"item_id", "a"}}, 404,
       R"({"detail": "Folder not found"})", {}},
      {"folder with a wildcard name into a look-alike",
       {{"item_type", "folder"}, {"item_id", "A_"}, {"target_folder_path", "AB/C"}},
       200,
       R"({"ok": true})",
       {{"f A_ | A_ |  | 30", "f AB/C/A_ | A_ | AB/C | 10"}}},
      {"folder with its subtree",
       {{"item_type", "folder"}, {"item_id", "A/B"}, {"target_folder_path", "AB"}},
       200,
       R"({"ok": true})",
       {{"f A/B | B | A | 10", "f AB/B | B | AB | 20"},
        {"d2 A/B | A/B/two.html | two | 10", "d2 AB/B | AB/B/two.html | two | 10"},
        {"m A/B | NULL", "m AB/B | NULL"}}},
      {"folder to the top level",
       {{"item_type", "folder"}, {"item_id", "A/B"}, {"target_folder_path", nullptr}},
       200,
       R"({"ok": true})",
       {{"f A/B | B | A | 10", "f B | B | NULL | 60"},
        {"d2 A/B | A/B/two.html | two | 10", "d2 B | B/two.html | two | 10"},
        {"m A/B | NULL", "m B | NULL"}}},
      {"folder into its own parent goes last",
       {{"item_type", "folder"}, {"item_id", "A/B"}, {"target_folder_path", "A"}},
       200,
       R"({"ok": true})",
       {{"f A/B | B | A | 10", "f A/B | B | A | 30"}}},
      {"other item type", {{"item_type", "doc "}, {"item_id", "1"}}, 400,
       R"({"detail": "item_type must be 'folder' or 'doc'"})", {}},
  };
  // Each case starts from a freshly seeded tree and a snapshot of its rows.
  ApiHarness api;
  for (const MoveCase& c : cases) {
    clear_tree(api.db());
    seed_moves(api);
    const std::vector<std::string> before = tree_rows(api.db());
    auto res = post(api, "/api/move", c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(c.status, res->status) << c.name;
    EXPECT_EQ(c.reply, res->body) << c.name;
    // rows_after swaps each listed row for its replacement and keeps the rest, so an empty map
    // asserts that a failed move changed nothing.
    EXPECT_EQ(rows_after(before, c.changed), tree_rows(api.db())) << c.name;
  }
}

// ---- The order suggestion ----

constexpr const char* kKey = "test-model-key";

// Each test runs with kKey as the configured model key and a loopback model peer built with that
// key. TearDown restores the saved configuration and removes the base URL so later tests see the
// usual settings. Folder S lists Book I, Book II and Book III, and Empty has no children.
class SuggestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *config().snapshot();
    set_key(kKey);
    // This runs after the harness member is constructed, so these tests rely on the base URL being
    // picked up no earlier than the suggestion request.
    setenv("ANTHROPIC_BASE_URL", model_.base_url().c_str(), 1);
    // Listed order: Book I (document, 10), Book II (folder, 20), Book III
    // (document, 30).
    api_.exec(
        "INSERT INTO folders (id, path, name, parent_path, sort_order) VALUES"
        " (1, 'S', 'S', '', 10), (2, 'S/II', 'Book II', 'S', 20), (3, 'Empty', 'Empty', '', 20);"
        "INSERT INTO docs (id, folder_path, title, body, rel_path, sort_order) VALUES"
        " (1, 'S', 'Book I', '', 'S/1', 10), (2, 'S', 'Book III', '', 'S/3', 30);");
  }
  void TearDown() override {
    unsetenv("ANTHROPIC_BASE_URL");
    config().replace_for_testing(saved_);
  }
  // Replaces the whole configuration with a copy that differs only in the model key, so the other
  // settings stay as SetUp left them.
  void set_key(const std::string& key) {
    ConfigValues v = *config().snapshot();
    v.anthropic_api_key = key;
    config().replace_for_testing(v);
  }
  httplib::Result suggest(const std::string& folder) {
    return post(api_, "/api/ai_sort_suggest", {{"folder_path", folder}});
  }

  ConfigValues saved_;
  ModelPeer model_{kKey};
  ApiHarness api_;
};

// One canned model reply and what the service should make of it.
struct SuggestCase {
  const char* text;                // the model's reply
  std::vector<std::string> names;  // the suggestion
  bool fallback;
  const char* warning;             // the warning logged, or nullptr
};

// Replies are read as 1-based indices into the listed items. Duplicates are dropped and
// unmentioned items are appended in listed order, with a warning giving their count; so [2, 2, 1]
// keeps Book II and Book I, appends Book III, logs "1 indices missing", and leaves fallback false.
// A zero, an index above the count, a non-integer or a non-array value rejects the whole list and
// returns the listed order with fallback true. Text holding no JSON logs a parse failure instead.
// Code fences and surrounding prose are ignored, and an object holding the array is accepted
// without a warning.
TEST_F(SuggestTest, ReadsTheModelsReply) {
  const std::vector<std::string> listed = {"Book I", "Book II", "Book III"};
  const SuggestCase cases[] = {
      {"[2, 1, 3]", {"Book II", "Book I", "Book III"}, false, nullptr},
      {"```json\n[3, 1, 2]\n```", {"Book III", "Book I", "Book II"}, false, nullptr},
      {"```\n[3,2,1]", {"Book III", "Book II", "Book I"}, false, nullptr},
      {"Here is the order: [3, 1, 2]. It follows the numbering.", {"Book III", "Book I", "Book II"},
       false, nullptr},
      {"[2, 2, 1]", {"Book II", "Book I", "Book III"}, false,
       "WARNING ombrel: ai_sort_suggest: 1 indices missing, appended at end\n"},
      {"[]", listed, false, "WARNING ombrel: ai_sort_suggest: 3 indices missing, appended at end\n"},
      {"[0, 1, 2]", listed, true,
       "WARNING ombrel: ai_sort_suggest: index list invalid, falling back to original order\n"},
      {"[1, 2, 4]", listed, true,
       "WARNING ombrel: ai_sort_suggest: index list invalid, falling back to original order\n"},
      {"[1.5, 2]", listed, true,
       "WARNING ombrel: ai_sort_suggest: index list invalid, falling back to original order\n"},
      {R"({"order": [1, 2, 3]})", {"Book I", "Book II", "Book III"}, false, nullptr},
      {R"("just text")", listed, true,
       "WARNING ombrel: ai_sort_suggest: index list invalid, falling back to original order\n"},
      {"I would keep them as they are.", listed, true,
       "WARNING ombrel: ai_sort_suggest: JSON parse failed, falling back to original order\n"},
  };
  for (const SuggestCase& c : cases) {
    // A fresh capture per case keeps one case's warning from satisfying or failing the next.
    LogCapture log;
    // Each suggestion call consumes one queued reply.
    model_.queue({{"text", c.text}});
    auto res = suggest("S");
    ASSERT_TRUE(res) << c.text;
    ASSERT_EQ(200, res->status) << c.text << " " << res->body;
    Json reply = body_json(res);
    EXPECT_EQ(Json(c.names), reply["names"]) << c.text;
    // original carries the listed order whatever the model replied.
    EXPECT_EQ(Json(listed), reply["original"]) << c.text;
    EXPECT_EQ(c.fallback, reply["fallback"]) << c.text;
    const std::string text = log.text();
    if (c.warning != nullptr) {
      EXPECT_NE(std::string::npos, text.find(c.warning)) << c.text << "\n" << text;
    } else {
      EXPECT_EQ(std::string::npos, text.find("WARNING")) << c.text << "\n" << text;
    }
  }
}

// The request must carry exactly three members and be authorized with the configured key. It must
// hold a single user message whose text is exactly what service::sort_prompt builds from the
// listed names.
TEST_F(SuggestTest, SendsOnePromptWithTheListedItems) {
  model_.queue({{"text", "[1, 2, 3]"}});
  ASSERT_EQ(200, suggest("S")->status);
  Json requests = model_.requests();
  ASSERT_EQ(1u, requests.size());
  const Json& body = requests[0]["body"];
  EXPECT_EQ(true, requests[0]["authorized"]);
  // Exactly these members: no system prompt, no other parameters.
  Json want = {{"model", "claude-haiku-4-5-20251001"}, {"max_tokens", 8192}};
  EXPECT_EQ((std::vector<std::string>{"max_tokens", "messages", "model"}),
            [&] {
              std::vector<std::string> keys;
              for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
              std::sort(keys.begin(), keys.end());
              return keys;
            }());
  EXPECT_EQ(want["model"], body["model"]);
  EXPECT_EQ(want["max_tokens"], body["max_tokens"]);
  ASSERT_EQ(1u, body["messages"].size());
  EXPECT_EQ("user", body["messages"][0]["role"]);
  const std::string prompt = body["messages"][0]["content"].get<std::string>();
  EXPECT_EQ(service::sort_prompt({"Book I", "Book II", "Book III"}), prompt);
  // Items appear numbered from 1 in listed order, matching the 1-based indices the reply is read
  // with.
  EXPECT_NE(std::string::npos, prompt.find("\n\nItems:\n1. Book I\n2. Book II\n3. Book III\n\n"));
  EXPECT_NE(std::string::npos,
            prompt.find("Return ONLY a JSON array of the item numbers (1-based integers) in your "
                        "suggested order."));
  EXPECT_NE(std::string::npos, prompt.find("Include every number exactly once."));
}

// A model error comes back as 500 with the model's message inside detail, and the same detail is
// logged on one ERROR line.
TEST_F(SuggestTest, FailedCallIs500WithItsText) {
  LogCapture log;
  model_.queue({{"status", 500}, {"error", {{"type", "api_error"}, {"message", "model is down"}}}});
  auto res = suggest("S");
  ASSERT_TRUE(res);
  EXPECT_EQ(500, res->status);
  const std::string detail = body_json(res)["detail"].get<std::string>();
  EXPECT_NE(std::string::npos, detail.find("model is down")) << detail;
  EXPECT_NE(std::string::npos,
            log.text().find("ERROR ombrel: ai_sort_suggest Anthropic call failed: " + detail + "\n"))
      << log.text();
}

// A key the peer refuses also ends in 500, and the reply must not echo the key.
TEST_F(SuggestTest, RefusedKeyIs500) {
  set_key("wrong-key");
  auto res = suggest("S");
  ASSERT_TRUE(res);
  EXPECT_EQ(500, res->status);
  EXPECT_EQ(std::string::npos, res->body.find("wrong-key"));
}

// An empty key is turned away with 400 before any request reaches the model.
TEST_F(SuggestTest, NoKeyIs400WithoutACall) {
  set_key("");
  auto res = suggest("S");
  ASSERT_TRUE(res);
  EXPECT_EQ(400, res->status);
  EXPECT_EQ(R"({"detail": "Anthropic API key not configured"})", res->body);
  EXPECT_EQ(0u, model_.requests().size());
}

// A folder with no children answers with an empty names list and no other members, without asking
// the model.
TEST_F(SuggestTest, EmptyFolderAsksNothing) {
  auto res = suggest("Empty");
  ASSERT_TRUE(res);
  EXPECT_EQ(R"({"names": []})", res->body);
  EXPECT_EQ(0u, model_.requests().size());
}

// The held reply keeps the suggestion request open until release("slow"). Meanwhile a reorder
// through the API and a direct write on a second connection must both succeed, so no database lock
// may be held across the model call.
TEST_F(SuggestTest, SlowModelBlocksNoOtherRequestOrWriter) {
  model_.queue({{"text", "[3, 2, 1]"}, {"hold", "slow"}});
  std::atomic<bool> answered{false};
  Json reply;
  std::thread waiting([&] {
    reply = body_json(suggest("S"));
    answered = true;
  });
  // Waits until the peer holds the request, so the writes below happen while the suggestion is in
  // flight.
  EXPECT_TRUE(test::wait_until([&] { return !model_.held().empty(); }));
  // A write through the service and one with no patience for locks both go
  // through while the suggestion waits.
  httplib::Client other_client("127.0.0.1", api_.port());  // the harness's client is busy
  other_client.set_read_timeout(60, 0);
  auto res = other_client.Post(
      "/api/reorder", R"({"item_type": "doc", "item_id": "2", "before_id": "1"})",
      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  Database other(api_.db_path(), 0);
  EXPECT_NO_THROW({
    other.run("UPDATE docs SET title = 'Book I.' WHERE id = 1");
    other.commit();
  });
  // Still unanswered here, so both writes completed during the model call.
  EXPECT_FALSE(answered.load());
  model_.release("slow");
  // The thread writes reply, so it is joined before reply is read.
  waiting.join();
  // The reorder put Book III first and the rename changed Book I's title, yet [3, 2, 1] maps to
  // Book III, Book II, Book I. The indices are applied to the names read before the model call.
  EXPECT_EQ(Json({"Book III", "Book II", "Book I"}), reply["names"]);
}

}  // namespace
}  // namespace ombrel::testing
