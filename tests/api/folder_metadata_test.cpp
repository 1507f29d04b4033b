// Folder tags, work roots, the metadata status and the review queue.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "service/folder_metadata.h"
#include "tests/support/api_harness.h"

namespace ombrel::testing {
namespace {

// Pins iso_utc_time's format. The offset is always "+00:00". A whole second prints no fraction.
// Any other instant prints exactly six fraction digits, so 100000 µs becomes ".100000" and 1 µs
// becomes ".000001". Negative times count back from the epoch: -1 µs gives 23:59:59.999999 on the
// day before, not a truncated 00:00:00.
TEST(IsoUtcTimeTest, KnownAnswers) {
  using namespace std::chrono;
  struct Case { std::int64_t micros; const char* want; };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1738314902123456, "2025-01-31T09:15:02.123456+00:00"},
      {1738314902000000, "2025-01-31T09:15:02+00:00"},
      {1738314902000001, "2025-01-31T09:15:02.000001+00:00"},
      {1738314902100000, "2025-01-31T09:15:02.100000+00:00"},
      {-1, "1969-12-31T23:59:59.999999+00:00"},
  };
  for (const Case& c : cases) {
    // The microsecond count is converted to the clock's own tick type with duration_cast before it
    // builds the time point that is passed in.
    system_clock::time_point t{duration_cast<system_clock::duration>(microseconds(c.micros))};
    // Streaming the raw count names the failing case, because all cases share this one EXPECT.
    EXPECT_EQ(c.want, service::iso_utc_time(t)) << c.micros;
  }
}

class FolderMetadataTest : public ::testing::Test {
 protected:
  // Posts the raw JSON text unchanged and sends no Origin header, so each test can send malformed
  // or partial bodies.
  httplib::Result tag(const std::string& body) {
    return api.client().Post("/api/folders/metadata", body, "application/json");
  }
  // Every folder_metadata row as "path=work/relative", in path order.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    Database db = api.db();
    Statement st = db.prepare(
        "SELECT folder_path, ifnull(work_id, 'NULL'), ifnull(relative_path, 'NULL') "
        "FROM folder_metadata ORDER BY folder_path");
    while (st.step()) out.push_back(st.get_text(0) + "=" + st.get_text(1) + "/" + st.get_text(2));
    return out;
  }
  // Every document as "id=work/relative/root", in id order.
  std::vector<std::string> docs() {
    std::vector<std::string> out;
    Database db = api.db();
    Statement st = db.prepare(
        "SELECT id, ifnull(work_id, 'NULL'), ifnull(relative_path, 'NULL'), is_work_root "
        "FROM docs ORDER BY id");
    while (st.step()) {
      out.push_back(st.get_text(0) + "=" + st.get_text(1) + "/" + st.get_text(2) + "/" +
                    st.get_text(3));
    }
    return out;
  }
  // Dereferences query_int's result without checking it, so the SQL must always return a row.
  std::int64_t count(const std::string& sql) { return *api.db().query_int(sql); }

  ApiHarness api;
};

// Compares the whole body byte for byte, spacing included. Because the ASSERTs sit in a helper, a
// failure returns only from this function, and the calling test runs on.
void expect_counts(const httplib::Result& res, int folders, int docs, const std::string& what) {
  ASSERT_TRUE(res) << what;
  ASSERT_EQ(200, res->status) << what << ": " << res->body;
  EXPECT_EQ("{\"ok\": true, \"sub_folders_tagged\": " + std::to_string(folders) +
                ", \"docs_tagged\": " + std::to_string(docs) + "}",
            res->body)
      << what;
}

// With no "cascade" member the request still cascades. The tagged folder gets a NULL relative
// path. The subfolder gets "Ch 1", its path below "Gita". The document gets its rel_path with the
// leading "Gita/" removed: "Ch 1/01_x.rtf".
TEST_F(FolderMetadataTest, TaggingWithCascadeTagsEverythingBelow) {
  api.exec(
      "INSERT INTO folders (id, path, name, parent_path) VALUES"
      " (1, 'Gita', 'Gita', ''), (2, 'Gita/Ch 1', 'Ch 1', 'Gita');"
      "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES"
      " (1, 'Gita/Ch 1', 'x', '', 'Gita/Ch 1/01_x.rtf');");
  expect_counts(tag(R"({"folder_path": "Gita", "work_id": 7})"), 1, 1, "tag");
  EXPECT_EQ((std::vector<std::string>{"Gita=7/NULL", "Gita/Ch 1=7/Ch 1"}), rows());
  EXPECT_EQ((std::vector<std::string>{"1=7/Ch 1/01_x.rtf/0"}), docs());
}

// A folder path too long for any pattern of the database is refused with
// its reason, readable by the page, and changes nothing.
TEST_F(FolderMetadataTest, OverLongFolderPathIsRefusedWithItsReason) {
  // The request path is 60000 copies of 'a'.
  const std::string path(60000, 'a');
  // hex(zeroblob(30000)) yields 60000 '0' characters, and replace turns them into the same
  // 60000-'a' path. The folder therefore exists, and the refusal can come only from the path's
  // length.
  api.exec("INSERT INTO folders (path, name, parent_path) VALUES (replace(hex(zeroblob(30000)), '0', 'a'), 'a', '')");
  const httplib::Headers origin = {{"Origin", "ombrel://localhost"}};
  auto tagged = api.client().Post("/api/folders/metadata", origin,
                                  json_text(Json{{"folder_path", path}, {"work_id", 7}}), "application/json");
  // Deleting the folder by the same path must be refused in the same way.
  auto deleted = api.client().Delete("/api/folder", origin, json_text(Json{{"path", path}}), "application/json");
  for (const httplib::Result* res : {&tagged, &deleted}) {
    ASSERT_TRUE(*res);
    EXPECT_EQ(400, (*res)->status) << (*res)->body;
    EXPECT_EQ(R"({"detail": "Folder path too long"})", (*res)->body);
    // The error response still echoes the request's Origin, so the page can read the reason.
    EXPECT_EQ("ombrel://localhost", (*res)->get_header_value("Access-Control-Allow-Origin"));
  }
  EXPECT_TRUE(rows().empty());
  // The folder inserted above is still the only folder row.
  EXPECT_EQ(1, api.db().query_int("SELECT COUNT(*) FROM folders"));
}

// In a LIKE pattern '_' matches any one character, and SQLite LIKE ignores ASCII case. "Part 1",
// "Partx1" and "part_1" would therefore match a LIKE on "Part_1". "Part_10" shares the prefix but
// has no slash after it.
TEST_F(FolderMetadataTest, SiblingsWithLikeCharactersAreUntouched) {
  api.exec(
      "INSERT INTO folders (id, path, name, parent_path) VALUES"
      " (1, 'Part_1', 'Part_1', ''), (2, 'Part_1/a', 'a', 'Part_1'), (3, 'Part 1', 'Part 1', ''),"
      " (4, 'Part 1/b', 'b', 'Part 1'), (5, 'Partx1', 'Partx1', ''), (6, 'Partx1/c', 'c', 'Partx1'),"
      " (7, 'part_1/d', 'd', 'part_1'), (8, 'Part_10/e', 'e', 'Part_10');"
      "INSERT INTO folder_metadata (folder_path, work_id, relative_path) VALUES"
      " ('Part 1/b', 3, 'b'), ('Partx1', 4, NULL);"
      "INSERT INTO docs (id, folder_path, title, body, rel_path, work_id, relative_path) VALUES"
      " (1, 'Part_1', 'd', '', 'Part_1/d.rtf', NULL, NULL),"
      " (2, 'Part 1', 'd', '', 'Part 1/d.rtf', 3, 'd.rtf'),"
      " (3, 'Partx1', 'd', '', 'Partx1/d.rtf', NULL, NULL),"
      " (4, 'part_1', 'd', '', 'part_1/d.rtf', NULL, NULL),"
      " (5, 'Part_10', 'd', '', 'Part_10/d.rtf', NULL, NULL);");
  // One subfolder (Part_1/a) and one document (doc 1, directly in Part_1) are counted. Every
  // lookalike folder keeps its former row or its lack of one.
  expect_counts(tag(R"({"folder_path": "Part_1", "work_id": 9})"), 1, 1, "tag");
  EXPECT_EQ((std::vector<std::string>{"Part 1/b=3/b", "Part_1=9/NULL", "Part_1/a=9/a", "Partx1=4/NULL"}),
            rows());
  EXPECT_EQ((std::vector<std::string>{"1=9/d.rtf/0", "2=3/d.rtf/0", "3=NULL/NULL/0", "4=NULL/NULL/0",
                                      "5=NULL/NULL/0"}),
            docs());

  // A null work_id removes the tag. It deletes the rows for Part_1 and Part_1/a and clears doc 1,
  // but no folder rows are counted.
  expect_counts(tag(R"({"folder_path": "Part_1", "work_id": null})"), 0, 1, "remove");
  EXPECT_EQ((std::vector<std::string>{"Part 1/b=3/b", "Partx1=4/NULL"}), rows());
  // Entry 1 is doc id 2, the "Part 1" document, and it keeps its work 3.
  EXPECT_EQ("2=3/d.rtf/0", docs()[1]);
}

// Cascading overwrites rows that already held other works: G/a changes from 2 to 5 with relative
// path "a". The counts are 2 subfolders (G/a, G/a/b) and 3 documents, one of them directly in G.
TEST_F(FolderMetadataTest, CascadeReplacesFormerRowsAndKeepsRootMarks) {
  api.exec(
      "INSERT INTO folders (id, path, name, parent_path) VALUES"
      " (1, 'G', 'G', ''), (2, 'G/a', 'a', 'G'), (3, 'G/a/b', 'b', 'G/a');"
      "INSERT INTO folder_metadata (folder_path, work_id, relative_path, updated_at) VALUES"
      " ('G', 1, NULL, 'old'), ('G/a', 2, NULL, 'old'), ('G/a/b', 2, 'b', 'old'),"
      " ('G/stale', 2, 'stale', 'old');"
      "INSERT INTO docs (id, folder_path, title, body, rel_path, work_id, relative_path, is_work_root)"
      " VALUES (1, 'G/a', 'd', '', 'G/a/one.html', 2, NULL, 1),"
      " (2, 'G/a/b', 'd', '', 'G/a/b/two.html', 2, 'two.html', 0), (3, 'G', 'd', '', 'G/top.html', NULL, NULL, 0);");
  expect_counts(tag(R"({"folder_path": "G", "work_id": 5, "cascade": true})"), 2, 3, "tag");
  // A row without a folder below is left as it was.
  EXPECT_EQ((std::vector<std::string>{"G=5/NULL", "G/a=5/a", "G/a/b=5/a/b", "G/stale=2/stale"}),
            rows());
  // Doc 1 keeps is_work_root 1. Its relative path still becomes "a/one.html", not NULL.
  EXPECT_EQ((std::vector<std::string>{"1=5/a/one.html/1", "2=5/a/b/two.html/0", "3=5/top.html/0"}),
            docs());

  // Tagging again counts everything below, changed or not.
  expect_counts(tag(R"({"folder_path": "G", "work_id": 5})"), 2, 3, "again");

  // Removing with cascade clears the documents, also the one marked as a root.
  expect_counts(tag(R"({"folder_path": "G"})"), 0, 3, "remove");
  // The removal also deletes "G/stale", which tagging left alone because no folder exists for it.
  EXPECT_EQ((std::vector<std::string>{}), rows());
  // The documents lose their work and relative path, but doc 1's root mark stays 1.
  EXPECT_EQ((std::vector<std::string>{"1=NULL/NULL/1", "2=NULL/NULL/0", "3=NULL/NULL/0"}), docs());
}

TEST_F(FolderMetadataTest, WithoutCascadeOnlyTheFolderItself) {
  api.exec(
      "INSERT INTO folders (id, path, name, parent_path) VALUES (1, 'G', 'G', ''), (2, 'G/a', 'a', 'G');"
      "INSERT INTO folder_metadata (folder_path, work_id, relative_path) VALUES ('G/a', 2, 'a');"
      "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (1, 'G/a', 'd', '', 'G/a/d.html');");
  // Without cascade only G's own row is written. G/a keeps work 2, its document stays untagged,
  // and both counts are 0.
  expect_counts(tag(R"({"folder_path": "G", "work_id": 5, "cascade": false})"), 0, 0, "tag");
  EXPECT_EQ((std::vector<std::string>{"G=5/NULL", "G/a=2/a"}), rows());
  EXPECT_EQ((std::vector<std::string>{"1=NULL/NULL/0"}), docs());
  // Removing without cascade deletes only G's row.
  expect_counts(tag(R"({"folder_path": "G", "work_id": null, "cascade": false})"), 0, 0, "remove");
  EXPECT_EQ((std::vector<std::string>{"G/a=2/a"}), rows());
  // Neither the folder nor the work need exist.
  expect_counts(tag(R"({"folder_path": "Nowhere", "work_id": 404})"), 0, 0, "nowhere");
}

// Folders G/f1 to G/f50 are made, but no row for "G" itself. The tag still writes 51 rows: 50
// subfolders and G.
TEST_F(FolderMetadataTest, OneTimeInEveryRowOfARequest) {
  api.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
      " INSERT INTO folders (path, name, parent_path) SELECT 'G/f' || i, 'f' || i, 'G' FROM n;");
  // The one-second slack on each side keeps a tag that falls near a second boundary from failing
  // the bounds below.
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  expect_counts(tag(R"({"folder_path": "G", "work_id": 1})"), 50, 0, "tag");
  auto after = std::chrono::system_clock::now() + std::chrono::seconds(1);
  // All 51 rows share one updated_at, so the time is taken once per request and not per row.
  EXPECT_EQ(1, count("SELECT COUNT(DISTINCT updated_at) FROM folder_metadata"));
  EXPECT_EQ(51, count("SELECT COUNT(*) FROM folder_metadata"));
  Database db = api.db();
  Statement st = db.prepare("SELECT updated_at FROM folder_metadata LIMIT 1");
  ASSERT_TRUE(st.step());
  const std::string stamp = st.get_text(0);
  // The stamp must be in iso_utc_time's format: seconds precision, an optional six-digit fraction,
  // and "+00:00".
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
      << stamp;
  // Only the first 19 characters, through the seconds, are compared. At fixed width, string order
  // matches time order.
  EXPECT_LE(service::iso_utc_time(before).substr(0, 19), stamp.substr(0, 19));
  EXPECT_GE(service::iso_utc_time(after).substr(0, 19), stamp.substr(0, 19));
}

TEST_F(FolderMetadataTest, TagRequestValidation) {
  struct Case { const char* body; const char* member; };
  const Case cases[] = {
      {R"({"work_id": 1})", "folder_path"},
      {R"({"folder_path": null})", "folder_path"},
      {R"({"folder_path": "G", "work_id": "one"})", "work_id"},
      {R"({"folder_path": "G", "cascade": "yes"})", "cascade"},
  };
  for (const Case& c : cases) {
    auto res = tag(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(422, res->status) << c.body;
    // Each 422 names the offending member at detail[0].loc[1]. This covers a missing or null
    // folder_path and a work_id or cascade of the wrong type.
    EXPECT_EQ(c.member, body_json(res)["detail"][0]["loc"][1]) << c.body;
  }
  // No failed request wrote a row.
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM folder_metadata"));
}

// "Lost" points at work 99, which has no works row. "Waiting" is a row with no work.
TEST_F(FolderMetadataTest, ReadingATag) {
  api.exec(
      "INSERT INTO works (id, title) VALUES (7, 'Gita');"
      "INSERT INTO folder_metadata (folder_path, work_id, relative_path) VALUES"
      " ('Gita', 7, NULL), ('Gita/Ch 1', 7, 'Ch 1'), ('Lost', 99, NULL), ('Waiting', NULL, NULL);");
  struct Case { const char* query; const char* want; };
  // The query is percent-decoded ("%2F" becomes "/"). A path with no row, including "gita", which
  // differs from "Gita" only in case, still answers with the path echoed and every other field
  // null.
  const Case cases[] = {
      {"Gita", R"({"folder_path": "Gita", "work_id": 7, "work_title": "Gita", "relative_path": null})"},
      {"Gita%2FCh%201",
       R"({"folder_path": "Gita/Ch 1", "work_id": 7, "work_title": "Gita", "relative_path": "Ch 1"})"},
      {"Lost", R"({"folder_path": "Lost", "work_id": 99, "work_title": null, "relative_path": null})"},
      {"Waiting",
       R"({"folder_path": "Waiting", "work_id": null, "work_title": null, "relative_path": null})"},
      {"No%20such", R"({"folder_path": "No such", "work_id": null, "work_title": null, "relative_path": null})"},
      {"gita", R"({"folder_path": "gita", "work_id": null, "work_title": null, "relative_path": null})"},
  };
  for (const Case& c : cases) {
    auto res = api.client().Get(std::string("/api/folders/metadata?path=") + c.query);
    ASSERT_TRUE(res);
    EXPECT_EQ(c.want, res->body) << c.query;
  }
  // Leaving out the path parameter is a 422, not an empty answer.
  EXPECT_EQ(422, api.client().Get("/api/folders/metadata")->status);
}

TEST_F(FolderMetadataTest, FolderSearch) {
  // Makes 45 folders Z/01 to Z/45, named "Chapter 1" to "Chapter 45", plus four named folders, 49
  // in all.
  api.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 45)"
      " INSERT INTO folders (path, name, parent_path) SELECT 'Z/' || printf('%02d', i), 'Chapter ' || i, 'Z' FROM n;"
      "INSERT INTO folders (path, name, parent_path) VALUES ('A/Gita', 'Gita', 'A'),"
      " ('B/gītā', 'gītā', 'B'), ('C/100%', '100%', 'C'), ('C/100x', '100x', 'C');");
  struct Case { const char* q; std::vector<std::string> paths; };
  // "GITA" finds only "Gita", not "gītā". The encoded "gītā" finds that folder. The query "100%"
  // returns both "100%" and "100x". "chapter 45" matches only the name "Chapter 45".
  const Case cases[] = {
      {"GITA", {"A/Gita"}},
      {"g%C4%ABt%C4%81", {"B/gītā"}},
      {"100%25", {"C/100%", "C/100x"}},
      {"chapter%2045", {"Z/45"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Json& f : body_json(api.client().Get(std::string("/api/folders/search?q=") + c.q))) {
      got.push_back(f["path"].get<std::string>());
    }
    EXPECT_EQ(c.paths, got) << c.q;
  }
  // With no query at most 40 folders come back, in path order. A/Gita, B/gītā, C/100% and C/100x
  // come first, so Z/01 is at index 4. Each entry has only a path and a name.
  Json all = body_json(api.client().Get("/api/folders/search"));
  ASSERT_EQ(40u, all.size());
  EXPECT_EQ(R"({"path": "A/Gita", "name": "Gita"})", json_text(all[0]));
  EXPECT_EQ("Z/01", all[4]["path"]);
}

TEST_F(FolderMetadataTest, MarkingADocumentAsWorkRoot) {
  auto mark = [&](int doc, const std::string& body) {
    return api.client().Post("/api/docs/" + std::to_string(doc) + "/work-root", body,
                             "application/json");
  };
  // The document already points at work 3, which has no works row.
  api.exec(
      "INSERT INTO works (id, title, category) VALUES (1, 'W', 'old');"
      "INSERT INTO docs (id, folder_path, title, body, rel_path, work_id, relative_path) VALUES"
      " (1, 'G', 'd', '', 'G/d.html', 3, 'd.html');");

  // A missing work gives 404 and leaves the document exactly as it was.
  auto no_work = mark(1, R"({"work_id": 2, "category": "new"})");
  ASSERT_TRUE(no_work);
  EXPECT_EQ(404, no_work->status);
  EXPECT_EQ(R"({"detail": "Work not found"})", no_work->body);
  EXPECT_EQ((std::vector<std::string>{"1=3/d.html/0"}), docs());

  auto no_doc = mark(2, R"({"work_id": 1})");
  EXPECT_EQ(404, no_doc->status);
  EXPECT_EQ(R"({"detail": "Document not found"})", no_doc->body);

  // Marking sets the work, clears the relative path and sets is_work_root. With no category given,
  // the work's category stays 'old'.
  auto ok = mark(1, R"({"work_id": 1})");
  EXPECT_EQ(200, ok->status);
  EXPECT_EQ(R"({"ok": true})", ok->body);
  EXPECT_EQ((std::vector<std::string>{"1=1/NULL/1"}), docs());
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM works WHERE category = 'old'"));

  // A category in the request overwrites the work's category.
  EXPECT_EQ(200, mark(1, R"({"work_id": 1, "category": "source"})")->status);
  {
    Database db = api.db();
    Statement st = db.prepare("SELECT category FROM works WHERE id = 1");
    ASSERT_TRUE(st.step());
    EXPECT_EQ("source", st.get_text(0));
  }
  // A null work_id clears the work, the relative path and the root mark. The category given is not
  // written, so the work keeps 'source'.
  EXPECT_EQ(200, mark(1, R"({"work_id": null, "category": "ignored"})")->status);
  EXPECT_EQ((std::vector<std::string>{"1=NULL/NULL/0"}), docs());
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM works WHERE category = 'source'"));
  EXPECT_EQ(422, mark(1, R"({"work_id": "x"})")->status);
}

TEST_F(FolderMetadataTest, StatusAgreesWithTheTables) {
  api.exec(
      "INSERT INTO folders (path, name, parent_path) VALUES ('A', 'A', ''), ('B', 'B', ''), ('B/c', 'c', 'B');"
      "INSERT INTO docs (folder_path, title, body, rel_path, work_id) VALUES"
      " ('A', 'a', '', 'A/a', 1), ('A', 'b', '', 'A/b', NULL), ('B', 'c', '', 'B/c.html', 2);"
      "INSERT INTO folder_metadata (folder_path, work_id, relative_path) VALUES"
      " ('A', 1, NULL), ('B', NULL, NULL), ('B/c', 2, 'c'), ('X', NULL, 'x');"
      "INSERT INTO works (id, title) VALUES (1, 'a'), (2, 'b'), (3, 'c');"
      "INSERT INTO authors (name) VALUES ('p'), ('q');");
  // The expected status is built from the same counts the endpoint reports. COUNT(work_id) counts
  // only non-NULL values.
  Json want = Json::object();
  want["docs"] = {{"total", count("SELECT COUNT(*) FROM docs")},
                  {"with_work_id", count("SELECT COUNT(work_id) FROM docs")},
                  {"without_work_id", count("SELECT COUNT(*) FROM docs WHERE work_id IS NULL")}};
  // "total" counts the folders table. "work_roots" and "unlinked" count folder_metadata, so row X
  // counts as unlinked though it has no folder.
  want["folders"] = {
      {"total", count("SELECT COUNT(*) FROM folders")},
      {"work_roots",
       count("SELECT COUNT(*) FROM folder_metadata WHERE relative_path IS NULL AND work_id IS NOT NULL")},
      {"unlinked", count("SELECT COUNT(*) FROM folder_metadata WHERE work_id IS NULL")}};
  want["works"] = count("SELECT COUNT(*) FROM works");
  want["authors"] = count("SELECT COUNT(*) FROM authors");
  EXPECT_EQ(json_text(want), api.client().Get("/api/admin/metadata-status")->body);
  // Pins the numbers as well, in case the counts above and the endpoint were wrong in the same
  // way. A is the only work root. B and X are unlinked.
  EXPECT_EQ(
      R"({"docs": {"total": 3, "with_work_id": 2, "without_work_id": 1}, "folders": {"total": 3, "work_roots": 1, "unlinked": 2}, "works": 3, "authors": 2})",
      json_text(want));
}

TEST_F(FolderMetadataTest, ReviewQueuePaging) {
  // 'tagged' has a work and 'never' has no updated_at. Neither appears in the queue.
  api.exec(
      "INSERT INTO folder_metadata (folder_path, work_id, relative_path, updated_at) VALUES"
      " ('e', NULL, NULL, 't5'), ('a', NULL, 'x', 't1'), ('d', NULL, NULL, 't4'),"
      " ('c', NULL, NULL, 't3'), ('b', NULL, NULL, 't2'), ('tagged', 3, NULL, 't'),"
      " ('never', NULL, NULL, NULL);");
  auto paths = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const Json& r : body_json(api.client().Get("/api/admin/review-queue" + query))) {
      out.push_back(r["folder_path"].get<std::string>());
    }
    return out;
  };
  // The five untagged rows with a time come back as a to e. That order matches both their paths
  // and their updated_at values, even though they were inserted out of order.
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d", "e"}), paths(""));
  // The offset skips a and b, and the limit stops after c and d.
  EXPECT_EQ((std::vector<std::string>{"c", "d"}), paths("?limit=2&offset=2"));
  // An offset past the end gives an empty list, not an error.
  EXPECT_EQ((std::vector<std::string>{}), paths("?offset=9"));
  EXPECT_EQ(R"([{"folder_path": "a", "work_id": null, "relative_path": "x", "updated_at": "t1"}])",
            api.client().Get("/api/admin/review-queue?limit=1")->body);
  // A limit that isn't a number is a 422.
  EXPECT_EQ(422, api.client().Get("/api/admin/review-queue?limit=many")->status);

  // Removing a tag without cascade takes a row out of the queue.
  expect_counts(tag(R"({"folder_path": "c", "cascade": false})"), 0, 0, "remove");
  EXPECT_EQ((std::vector<std::string>{"a", "b", "d", "e"}), paths(""));
}

}  // namespace
}  // namespace ombrel::testing
