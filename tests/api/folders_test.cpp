// Folder creation, renaming and deletion over HTTP, with the loopback worker
// peer standing in for the vector index and the object store.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "service/http/after_response.h"
#include "tests/support/api_harness.h"
#include "tests/support/library_rows.h"
#include "tests/support/log_capture.h"
#include "tests/support/worker_peer.h"

namespace ombrel::testing {
namespace {

using test::LogCapture;
using test::WorkerPeer;
using test::WorkerPeerOptions;

// Any method other than POST or PUT is sent as DELETE. Every call goes to /api/folder with the
// JSON body as text, so a test can send a body with missing or wrongly typed fields.
httplib::Result send(ApiHarness& api, const std::string& method, const Json& body) {
  const std::string text = json_text(body);
  if (method == "POST") return api.client().Post("/api/folder", text, "application/json");
  if (method == "PUT") return api.client().Put("/api/folder", text, "application/json");
  return api.client().Delete("/api/folder", text, "application/json");
}

// A small library: a top-level Gita with two levels below it, neighbours
// whose names share a prefix or differ only in case or by a LIKE wildcard,
// and folder-metadata rows.
void seed(ApiHarness& api) {
  // Top-level rows use both NULL and '' as parent_path. Doc 4 sits in Gita with a rel_path outside
  // it. Doc 12 and metadata 'A/E/x' occupy 'A/D' and 'A/E' without any folders row, so renaming
  // into those paths conflicts. Gita/Ch 1 has no metadata row of its own at 'Gita/Ch 1/Sub'.
  api.exec(
      "INSERT INTO folders (id, path, name, parent_path, sort_order) VALUES"
      " (1, 'Gita', 'Gita', NULL, 10), (2, 'Gita/Ch 1', 'Ch 1', 'Gita', 10),"
      " (3, 'Gita/Ch 1/Sub', 'Sub', 'Gita/Ch 1', 10), (4, 'Gita2', 'Gita2', '', 20),"
      " (5, 'GITA', 'GITA', '', 30), (6, 'A', 'A', '', 40), (7, 'A/B', 'B', 'A', 10),"
      " (8, 'A/C', 'C', 'A', 20), (9, 'A/B/x', 'x', 'A/B', 10), (10, 'Part_1', 'Part_1', '', 50),"
      " (11, 'Partx1', 'Partx1', '', 60), (12, 'part_1', 'part_1', '', 70),"
      " (13, 'part_1/z', 'z', 'part_1', 10), (14, 'Part_1/y', 'y', 'Part_1', 10);"
      "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES"
      " (1, 'Gita/Ch 1', 'Ch one', 'dharma field', 'Gita/Ch 1/01_x.rtf'),"
      " (2, 'Gita', 'intro', 'opening words', 'Gita/intro.html'),"
      " (3, 'Gita/Ch 1/Sub', 'deep', 'inner', 'Gita/Ch 1/Sub/d.html'),"
      " (4, 'Gita', 'elsewhere', 'stray', 'Other/e.html'),"
      " (5, 'Gita2', 'g2', '', 'Gita2/g.html'), (6, 'GITA', 'G', '', 'GITA/g.html'),"
      " (7, 'A/B', 'b', '', 'A/B/b.html'), (8, 'A/C', 'c', '', 'A/C/c.html'),"
      " (9, 'Partx1', 'px', '', 'Partx1/p.html'), (10, 'part_1/z', 'pz', '', 'part_1/z/p.html'),"
      " (11, 'Part_1/y', 'py', '', 'Part_1/y/p.html'), (12, 'A', 'stray', '', 'A/D/c.html');"
      "INSERT INTO folder_metadata (folder_path, relative_path) VALUES"
      " ('Gita/Ch 1', 'Ch 1'), ('Gita', NULL), ('Gita2', NULL), ('A/B/x', 'x'), ('A/E/x', 'x'),"
      " ('Partx1', NULL), ('Part_1/y', 'y');");
}

// One rename request and what it must leave behind. An empty changed map means the dumped tree
// must be identical afterwards and op_log must not grow.
struct RenameCase {
  const char* name;
  const char* path;
  const char* new_name;
  int status;
  const char* reply;                                // whole reply body
  std::map<std::string, std::string> changed;       // dump line -> line after
};

TEST(RenameFolderTest, RewritesTheSubtreeOrNothing) {
  // Shared by all three conflict cases. A clash with a folder, a document rel_path or a metadata
  // path each gives this same reply.
  const char* kLevelConflict = R"({"detail": "A folder with that name already exists at this level"})";
  const char* kTooLong = R"({"detail": "Folder path too long"})";
  // 'A' holds 'A/B/x': under this name the folder fits, 'A/B/x' does not.
  static const std::string kSubtreeTooLong(49995, 'n');
  // Far over the limit for the folder's own path, whatever its subtree. As a top-level rename of
  // 'A', the 49995-character name makes 'A' itself 49995 characters, which is 49997 with "/%". It
  // makes 'A/B/x' 49999 characters, which is 50001 with "/%", one past the 50000 that the
  // longest-path test relies on.
  static const std::string kNameTooLong(60000, 'n');
  // The rename cases: successes under the top level and under a nested parent, a no-op to its own
  // name, conflicts, validation errors and case-sensitive lookups.
  const RenameCase cases[] = {
      {"top level",
       "Gita",
       "Bhagavad Gita",
       200,
       R"({"ok": true, "new_path": "Bhagavad Gita"})",
       {{"f Gita | Gita | NULL | 10", "f Bhagavad Gita | Bhagavad Gita | NULL | 10"},
        {"f Gita/Ch 1 | Ch 1 | Gita | 10", "f Bhagavad Gita/Ch 1 | Ch 1 | Bhagavad Gita | 10"},
        {"f Gita/Ch 1/Sub | Sub | Gita/Ch 1 | 10",
         "f Bhagavad Gita/Ch 1/Sub | Sub | Bhagavad Gita/Ch 1 | 10"},
        {"d1 Gita/Ch 1 | Gita/Ch 1/01_x.rtf | Ch one | NULL",
         "d1 Bhagavad Gita/Ch 1 | Bhagavad Gita/Ch 1/01_x.rtf | Ch one | NULL"},
        {"d2 Gita | Gita/intro.html | intro | NULL", "d2 Bhagavad Gita | Bhagavad Gita/intro.html | intro | NULL"},
        {"d3 Gita/Ch 1/Sub | Gita/Ch 1/Sub/d.html | deep | NULL",
         "d3 Bhagavad Gita/Ch 1/Sub | Bhagavad Gita/Ch 1/Sub/d.html | deep | NULL"},
        // A document whose rel_path lies elsewhere keeps it.
        {"d4 Gita | Other/e.html | elsewhere | NULL", "d4 Bhagavad Gita | Other/e.html | elsewhere | NULL"},
        {"m Gita | NULL", "m Bhagavad Gita | NULL"},
        {"m Gita/Ch 1 | Ch 1", "m Bhagavad Gita/Ch 1 | Ch 1"}}},
      {"nested",
       "Gita/Ch 1",
       "Chapter 1",
       200,
       R"({"ok": true, "new_path": "Gita/Chapter 1"})",
       {{"f Gita/Ch 1 | Ch 1 | Gita | 10", "f Gita/Chapter 1 | Chapter 1 | Gita | 10"},
        {"f Gita/Ch 1/Sub | Sub | Gita/Ch 1 | 10", "f Gita/Chapter 1/Sub | Sub | Gita/Chapter 1 | 10"},
        {"d1 Gita/Ch 1 | Gita/Ch 1/01_x.rtf | Ch one | NULL",
         "d1 Gita/Chapter 1 | Gita/Chapter 1/01_x.rtf | Ch one | NULL"},
        {"d3 Gita/Ch 1/Sub | Gita/Ch 1/Sub/d.html | deep | NULL",
         "d3 Gita/Chapter 1/Sub | Gita/Chapter 1/Sub/d.html | deep | NULL"},
        {"m Gita/Ch 1 | Ch 1", "m Gita/Chapter 1 | Ch 1"}}},
      {"own name", "A/B", "B", 200, R"({"ok": true, "new_path": "A/B"})", {}},
      {"folder at the new path", "A/B", "C", 409, kLevelConflict, {}},
      {"document at a new rel_path", "A/C", "D", 409, kLevelConflict, {}},
      {"metadata at a new path", "A/B", "E", 409, kLevelConflict, {}},
      {"wildcard and case neighbours stay",
       "Part_1",
       "Part_2",
       200,
       R"({"ok": true, "new_path": "Part_2"})",
       {{"f Part_1 | Part_1 |  | 50", "f Part_2 | Part_2 |  | 50"},
        {"f Part_1/y | y | Part_1 | 10", "f Part_2/y | y | Part_2 | 10"},
        {"d11 Part_1/y | Part_1/y/p.html | py | NULL", "d11 Part_2/y | Part_2/y/p.html | py | NULL"},
        {"m Part_1/y | y", "m Part_2/y | y"}}},
      {"prefix neighbours stay",
       "Gita2",
       "Gita3",
       200,
       R"({"ok": true, "new_path": "Gita3"})",
       {{"f Gita2 | Gita2 |  | 20", "f Gita3 | Gita3 |  | 20"},
        {"d5 Gita2 | Gita2/g.html | g2 | NULL", "d5 Gita3 | Gita3/g.html | g2 | NULL"},
        {"m Gita2 | NULL", "m Gita3 | NULL"}}},
      {"blank name", "A/B", " \t", 400, R"({"detail": "Folder name must not be empty"})", {}},
      {"name with a slash", "A", "A/x", 400, R"({"detail": "Folder name must not contain '/'"})",
       {}},
      {"a path no later rename or delete could take", "A", kNameTooLong.c_str(), 400, kTooLong, {}},
      {"a subtree path no later rename or delete could take", "A", kSubtreeTooLong.c_str(), 400,
       kTooLong, {}},
      {"missing folder", "Nowhere", "X", 404, R"({"detail": "Folder not found"})", {}},
      {"case of an existing path is another path", "gita", "X", 404,
       R"({"detail": "Folder not found"})", {}},
  };
  // One harness serves every case. Each iteration clears and reseeds the tree, so every case
  // starts from the same rows regardless of what earlier cases wrote.
  ApiHarness api;
  for (const RenameCase& c : cases) {
    clear_tree(api.db());
    seed(api);
    const std::vector<std::string> before = tree_rows(api.db());
    // Counted before the request so a refused or no-op rename can be shown to log nothing.
    const std::int64_t logged = query_count(api.db(), "SELECT COUNT(*) FROM op_log");
    auto res = send(api, "PUT", {{"path", c.path}, {"new_name", c.new_name}});
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(c.status, res->status) << c.name;
    EXPECT_EQ(c.reply, res->body) << c.name;

    // rows_after substitutes each changed line in the snapshot. Equality then also proves every
    // unlisted row is untouched, such as Gita2 and GITA when Gita is renamed.
    EXPECT_EQ(rows_after(before, c.changed), tree_rows(api.db())) << c.name;
    // Covers refusals and the 200 "own name" case alike. Neither may append to the change log.
    if (c.changed.empty()) {
      EXPECT_EQ(logged, query_count(api.db(), "SELECT COUNT(*) FROM op_log")) << c.name;
    }
  }
}

TEST(RenameFolderTest, SearchFindsTheDocumentsUnderTheNewPath) {
  ApiHarness api;
  seed(api);
  ASSERT_EQ(200, send(api, "PUT", {{"path", "Gita"}, {"new_name", "Bhagavad Gita"}})->status);
  // The full-text rows followed their documents.
  for (const char* table : {"docs_fts", "docs_fts_nd", "docs_fts_ai"}) {
    Database db = api.db();
    EXPECT_NO_THROW(db.exec(std::string("INSERT INTO ") + table + "(" + table +
                            ") VALUES('integrity-check')"))
        << table;
  }
  // %20 is the encoded space of "Bhagavad Gita". Only doc 1 holds "dharma", and its folder and
  // rel_path must both report the new prefix.
  Json hits = body_json(api.client().Get("/api/search?q=dharma&folder=Bhagavad%20Gita"));
  ASSERT_EQ(1u, hits["results"].size()) << hits;
  EXPECT_EQ("Bhagavad Gita/Ch 1/01_x.rtf", hits["results"][0]["rel_path"]);
  EXPECT_EQ("Bhagavad Gita/Ch 1", hits["results"][0]["folder_path"]);
  // The old folder name must no longer match, so no full-text row still carries the old path.
  EXPECT_EQ(0u, body_json(api.client().Get("/api/search?q=dharma&folder=Gita"))["results"].size());
}

TEST(RenameFolderTest, EveryChangeIsInTheChangeLog) {
  ApiHarness api;
  seed(api);
  // MAX(id) rather than a count, so the check below counts only entries appended by this rename.
  const std::int64_t before = query_count(api.db(), "SELECT MAX(id) FROM op_log");
  ASSERT_EQ(200, send(api, "PUT", {{"path", "Gita/Ch 1"}, {"new_name", "Chapter 1"}})->status);
  // Folder, subfolder, two documents and one metadata row.
  EXPECT_EQ(5, query_count(api.db(), "SELECT COUNT(*) FROM op_log WHERE id > " + std::to_string(before)));
}

// A create request and its expected outcome. row is the new folders row as "path | name |
// parent_path-or-NULL | sort_order", and nullptr means no row may be added.
struct CreateCase {
  const char* name;
  Json body;
  int status;
  const char* reply;
  const char* row;  // the new folders row, or nullptr
};

TEST(CreateFolderTest, Cases) {
  // sort_order goes 10 past the largest among siblings: A's children hold 10 and 20, so A/New gets
  // 30. Top level counts both NULL and '' parents, whose largest is part_1's 70, so Top gets 80. A
  // parent with no children, even one with no folders row like Ghost, starts at 10.
  const CreateCase cases[] = {
      {"trimmed, under a parent, after its largest",
       {{"name", " New "}, {"parent_path", "A"}},
       200,
       R"({"ok": true, "path": "A/New"})",
       "A/New | New | A | 30"},
      {"top level with a null parent",
       {{"name", "Top"}, {"parent_path", nullptr}},
       200,
       R"({"ok": true, "path": "Top"})",
       "Top | Top | NULL | 80"},
      {"top level without parent_path", {{"name", "Top"}}, 200, R"({"ok": true, "path": "Top"})",
       "Top | Top | NULL | 80"},
      {"empty parent stays empty",
       {{"name", "Top"}, {"parent_path", ""}},
       200,
       R"({"ok": true, "path": "Top"})",
       "Top | Top |  | 80"},
      {"parent that does not exist",
       {{"name", "n"}, {"parent_path", "Ghost"}},
       200,
       R"({"ok": true, "path": "Ghost/n"})",
       "Ghost/n | n | Ghost | 10"},
      {"existing path",
       {{"name", "B"}, {"parent_path", "A"}},
       409,
       R"({"detail": "A folder with that name already exists here"})",
       nullptr},
      {"blank", {{"name", "   "}}, 400, R"({"detail": "Folder name must not be empty"})", nullptr},
      // A path that rename and delete could not take is refused as they refuse it.
      {"a name too long for a later rename or delete",
       {{"name", std::string(60000, 'n')}},
       400,
       R"({"detail": "Folder path too long"})",
       nullptr},
      {"escaped wildcards count",
       {{"name", std::string(25000, '%')}},
       400,
       R"({"detail": "Folder path too long"})",
       nullptr},

      {"slash",
       {{"name", "a/b"}, {"parent_path", "A"}},
       400,
       R"({"detail": "Folder name must not contain '/'"})",
       nullptr},
  };
  // Same reset-per-case pattern as the rename table, with one harness and a fresh seed each time.
  ApiHarness api;
  for (const CreateCase& c : cases) {
    clear_tree(api.db());
    seed(api);
    const std::int64_t folders = query_count(api.db(), "SELECT COUNT(*) FROM folders");
    auto res = send(api, "POST", c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(c.status, res->status) << c.name;
    EXPECT_EQ(c.reply, res->body) << c.name;
    // The row is looked up by the path in the reply, which also checks that the reply names the
    // row actually written.
    if (c.row != nullptr) {
      Json reply = body_json(res);
      EXPECT_EQ(std::vector<std::string>{c.row},
                column_texts(api.db(), "SELECT path || ' | ' || name || ' | ' || COALESCE(parent_path,"
                                  " 'NULL') || ' | ' || sort_order FROM folders WHERE path = '" +
                                      reply["path"].get<std::string>() + "'"))
          << c.name;
    } else {
      // Every refused create must leave the folder count unchanged.
      EXPECT_EQ(folders, query_count(api.db(), "SELECT COUNT(*) FROM folders")) << c.name;
    }
  }
}

// Round trip at the length limit: create, rename away, create again under the freed name, then
// delete. It proves that a path create accepts is never one rename or delete must refuse.
TEST(CreateFolderTest, TheLongestPathItTakesCanBeRenamedAndDeleted) {
  ApiHarness api;
  const std::string longest(49998, 'n');  // with "/%" the longest pattern SQLite takes
  auto res = send(api, "POST", {{"name", longest}});
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status) << res->body.substr(0, 200);
  res = send(api, "PUT", {{"path", longest}, {"new_name", "short"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(R"({"ok": true, "new_path": "short"})", res->body);
  // The rename freed the long path, so creating it again must succeed rather than conflict.
  res = send(api, "POST", {{"name", longest}});
  ASSERT_EQ(200, res->status);
  res = send(api, "DELETE", {{"path", longest}});
  ASSERT_TRUE(res);
  EXPECT_EQ(R"({"ok": true, "docs_deleted": 0, "folders_deleted": 1})", res->body);
}

// An empty object lacks required fields for every route and is rejected with 422 before any folder
// logic runs.
TEST(FolderRoutesTest, MissingFieldsAre422) {
  ApiHarness api;
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    auto res = send(api, method, Json::object());
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(422, res->status) << method;
  }
  // A number where a string is required is also 422. Compare the 400 for a blank string name.
  auto res = send(api, "PUT", {{"path", "A"}, {"new_name", 5}});
  EXPECT_EQ(422, res->status);
}

// Deletes against the worker peer: documents with passages and stored
// objects in 'Gita' and below, neighbours that must stay.
class DeleteFolderTest : public ::testing::Test {
 protected:
  // Under Gita, docs 1 and 2 get storage keys, doc 3 gets an empty one and doc 4 stays NULL.
  // Chunks 101–103 belong to docs 1 and 3. Doc 5 in Gita2 has both a key and chunk 104 and must
  // survive.
  void seed_passages(ApiHarness& api) {
    seed(api);
    api.exec(
        "UPDATE docs SET storage_url = 'documents/' || id || '.html' WHERE id IN (1, 2, 5);"
        "UPDATE docs SET storage_url = '' WHERE id = 3;"
        "INSERT INTO doc_chunks (id, doc_id, chunk_index, chunk_text) VALUES"
        " (101, 1, 0, 'a'), (102, 1, 1, 'b'), (103, 3, 0, 'c'), (104, 5, 0, 'd');");
  }
  httplib::Result remove(ApiHarness& api, const std::string& path) {
    return send(api, "DELETE", {{"path", path}});
  }
};

// docs_deleted 4 covers docs 1–4, including doc 4 whose rel_path lies elsewhere, because
// membership goes by folder_path. folders_deleted 3 covers Gita, Gita/Ch 1 and Gita/Ch 1/Sub.
TEST_F(DeleteFolderTest, RemovesTheSubtreeExactlyAndCleansUp) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  LogCapture log;
  ApiHarness api;
  seed_passages(api);
  auto res = remove(api, "Gita");
  ASSERT_TRUE(res);
  EXPECT_EQ(R"({"ok": true, "docs_deleted": 4, "folders_deleted": 3})", res->body);

  // The vector-index points went before the reply, exactly these.
  std::vector<Json> points = peer.requests_to("/qdrant/delete");
  ASSERT_EQ(1u, points.size());
  // One request carries all chunk ids of the deleted documents, and chunk 104 is not among them.
  EXPECT_EQ(Json::parse("[101, 102, 103]"), points[0]["id_list"]);

  // Object deletion runs after the reply, so the batches are only counted once that work has
  // drained.
  ASSERT_TRUE(service::wait_after_response_idle(std::chrono::seconds(60)));
  std::vector<Json> batches = peer.requests_to("/r2/delete-batch");
  ASSERT_EQ(1u, batches.size());
  // Two keys, from docs 1 and 2. Doc 3's empty storage_url and doc 4's NULL produce no key.
  EXPECT_EQ(2, batches[0]["keys"]);

  // SQLite's LIKE ignores ASCII case, so 'gita%' matches GITA and Gita2 too, and exactly those two
  // survive.
  EXPECT_EQ((std::vector<std::string>{"GITA", "Gita2"}),
            column_texts(api.db(), "SELECT path FROM folders WHERE path LIKE 'gita%' ORDER BY path"));
  EXPECT_EQ((std::vector<std::string>{"5", "6"}),
            column_texts(api.db(), "SELECT id FROM docs WHERE id IN (1, 2, 3, 4, 5, 6) ORDER BY id"));
  EXPECT_EQ((std::vector<std::string>{"104"}), column_texts(api.db(), "SELECT id FROM doc_chunks"));
  // The metadata rows of the deleted paths stay as they are, and no delete
  // of them is logged for the next push.
  EXPECT_EQ((std::vector<std::string>{"Gita", "Gita/Ch 1", "Gita2"}),
            column_texts(api.db(), "SELECT folder_path FROM folder_metadata WHERE folder_path LIKE "
                              "'gita%' ORDER BY 1"));
  EXPECT_EQ(0, query_count(api.db(), "SELECT COUNT(*) FROM op_log WHERE sql_text LIKE "
                                     "'DELETE FROM folder_metadata%'"));

  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("INFO ombrel: delete_folder: removing 2 R2 objects for 'Gita'\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("INFO ombrel: delete_folder: R2 cleanup done (2 objects)\n"))
      << text;
}

// The 'A' subtree removes A, A/B, A/C and A/B/x, plus docs 7, 8 and 12. None of them has a chunk
// or a storage key, so the peer must see no request, even after the background work finishes.
TEST_F(DeleteFolderTest, NothingRemoteWithoutPassagesOrObjects) {
  WorkerPeer peer;
  ApiHarness api;
  seed(api);
  auto res = remove(api, "A");
  ASSERT_TRUE(res);
  EXPECT_EQ(R"({"ok": true, "docs_deleted": 3, "folders_deleted": 4})", res->body);
  ASSERT_TRUE(service::wait_after_response_idle(std::chrono::seconds(60)));
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(0, query_count(api.db(), "SELECT COUNT(*) FROM folders WHERE path = 'A' OR path LIKE 'A/%'"));
}

// '_' is a LIKE wildcard and LIKE ignores case, so an unescaped pattern would also take Partx1,
// part_1 and part_1/z. Only Part_1, Part_1/y and doc 11 may go.
TEST_F(DeleteFolderTest, WildcardAndCaseNeighboursStay) {
  ApiHarness api;
  seed(api);
  auto res = remove(api, "Part_1");
  ASSERT_TRUE(res);
  EXPECT_EQ(R"({"ok": true, "docs_deleted": 1, "folders_deleted": 2})", res->body);
  EXPECT_EQ((std::vector<std::string>{"Partx1", "part_1", "part_1/z"}),
            column_texts(api.db(), "SELECT path FROM folders WHERE path LIKE 'part%' ORDER BY path"));
  EXPECT_EQ((std::vector<std::string>{"9", "10"}),
            column_texts(api.db(), "SELECT id FROM docs WHERE id IN (9, 10, 11) ORDER BY id"));
}

// Lookup is case-sensitive: 'gita' misses although 'Gita' and 'GITA' exist.
TEST_F(DeleteFolderTest, MissingFolderIs404AndChangesNothing) {
  ApiHarness api;
  seed(api);
  const std::vector<std::string> before = tree_rows(api.db());
  auto res = remove(api, "gita");
  ASSERT_TRUE(res);
  EXPECT_EQ(404, res->status);
  EXPECT_EQ(R"({"detail": "Folder not found"})", res->body);
  EXPECT_EQ(before, tree_rows(api.db()));
}

// 1001 documents, each with a storage key and no chunks. Object keys go out in batches of at most
// 1000, giving 1000 then 1, and no vector delete is sent at all.
TEST_F(DeleteFolderTest, ThousandAndOneKeysGoInTwoBatches) {
  WorkerPeer peer;
  ApiHarness api;
  api.exec(
      "INSERT INTO folders (path, name, parent_path) VALUES ('Big', 'Big', '');"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
      "INSERT INTO docs (id, folder_path, title, body, rel_path, storage_url) "
      "SELECT i, 'Big', 't', '', 'Big/' || i, 'documents/' || i || '.html' FROM n;");
  auto res = remove(api, "Big");
  ASSERT_TRUE(res);
  EXPECT_EQ(R"({"ok": true, "docs_deleted": 1001, "folders_deleted": 1})", res->body);
  ASSERT_TRUE(service::wait_after_response_idle(std::chrono::seconds(60)));
  std::vector<Json> batches = peer.requests_to("/r2/delete-batch");
  ASSERT_EQ(2u, batches.size());
  EXPECT_EQ(1000, batches[0]["keys"]);
  EXPECT_EQ(1, batches[1]["keys"]);
  EXPECT_TRUE(peer.requests_to("/qdrant/delete").empty());
}

// The peer is set to fail the vector-delete request. The reply stays 200 and carries the error as
// cleanup_error, while the committed row deletions are not undone.
TEST_F(DeleteFolderTest, FailedVectorDeleteIsReportedAndTheRowsStayDeleted) {
  WorkerPeerOptions o;
  o.extra_args = {"--fail", "/qdrant/delete:500:1"};
  WorkerPeer peer(o);
  LogCapture log;
  ApiHarness api;
  seed_passages(api);
  auto res = remove(api, "Gita");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  Json reply = body_json(res);
  EXPECT_EQ(4, reply["docs_deleted"]);
  ASSERT_TRUE(reply.contains("cleanup_error")) << res->body;
  const std::string error = reply["cleanup_error"].get<std::string>();
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(0, query_count(api.db(), "SELECT COUNT(*) FROM folders WHERE path = 'Gita'"));
  ASSERT_TRUE(service::wait_after_response_idle(std::chrono::seconds(60)));
  // The objects still go after the reply.
  EXPECT_EQ(1u, peer.requests_to("/r2/delete-batch").size());
  EXPECT_NE(std::string::npos,
            log.text().find("ERROR ombrel: [delete_folder] Qdrant cleanup failed for 'Gita' \u2014 " +
                            error + "\n"))
      << log.text();
}

// A failing object delete happens after the reply, so the client sees plain success and the
// failure shows only in the log.
TEST_F(DeleteFolderTest, FailedObjectDeleteIsLoggedAfterTheReply) {
  WorkerPeerOptions o;
  o.extra_args = {"--fail", "/r2/delete-batch:500:1"};
  WorkerPeer peer(o);
  LogCapture log;
  ApiHarness api;
  seed_passages(api);
  auto res = remove(api, "Gita");
  ASSERT_TRUE(res);
  EXPECT_EQ(R"({"ok": true, "docs_deleted": 4, "folders_deleted": 3})", res->body);
  ASSERT_TRUE(service::wait_after_response_idle(std::chrono::seconds(60)));
  EXPECT_NE(std::string::npos, log.text().find("ERROR ombrel: delete_folder: R2 cleanup failed for 'Gita'"))
      << log.text();
}

// Both remote calls are held by the peer. A create must succeed while the delete waits on the
// vector call, which shows that the delete's database work is committed and not blocking other
// writes during remote cleanup.
TEST_F(DeleteFolderTest, OtherWritesGoOnWhileTheWorkerStalls) {
  WorkerPeerOptions o;
  o.held = {{"/qdrant/delete"}, {"/r2/delete-batch"}};
  WorkerPeer peer(o);
  ApiHarness api;
  seed_passages(api);
  std::atomic<bool> deleted{false};
  std::thread del([&] {
    remove(api, "Gita");
    deleted = true;
  });
  // Wait until the rows are gone (committed) and the peer holds the vector
  // delete, then write while it is held.
  EXPECT_TRUE(test::wait_until(
      [&] { return query_count(api.db(), "SELECT COUNT(*) FROM folders WHERE path = 'Gita'") == 0; }));
  EXPECT_TRUE(peer.wait_held("/qdrant/delete"));
  // A second client is needed because the harness client is blocked inside the delete thread.
  httplib::Client other("127.0.0.1", api.port());  // the harness's client is busy
  other.set_read_timeout(60, 0);
  auto res = other.Post("/api/folder", R"({"name": "During"})", "application/json");
  EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
  // Confirms that the create above succeeded while the delete was still in progress, not after it.
  EXPECT_FALSE(deleted.load());  // the delete is still waiting on the worker
  peer.release("/qdrant/delete");
  del.join();
  // The reply did not wait for the held object delete.
  EXPECT_TRUE(peer.requests_to("/r2/delete-batch").empty());
  // Releasing the held object delete before the next request and the final idle wait lets
  // background work finish before teardown.
  peer.release("/r2/delete-batch");
  EXPECT_EQ(200, remove(api, "A")->status);
  ASSERT_TRUE(service::wait_after_response_idle(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace ombrel::testing
