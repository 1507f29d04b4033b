// Single-file import and folder indexing against the loopback worker peer.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "ombrel/storage/r2.h"
#include "service/import/import.h"
#include "tests/support/api_harness.h"
#include "tests/support/worker_peer.h"

namespace ombrel::testing {
namespace {

namespace fs = std::filesystem;
using test::WorkerPeer;
using test::WorkerPeerOptions;

// Unlike the resume tests' text, this one has a <title>. The stored body below still holds only
// the two paragraphs.
const char kHtml[] =
    "<html><head><title>t</title></head><body><p>The Self is not born, nor does it die.</p>"
    "<p>Unborn, eternal, everlasting, ancient.</p></body></html>";
// A minimal RTF document with one font table and one line of text.
const char kRtf[] = "{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}\\f0 Hello from RTF.\\par}";

// Returns column 0 of each result row as text, in query order.
std::vector<std::string> strings(Database db, const std::string& sql) {
  std::vector<std::string> out;
  Statement st = db.prepare(sql);
  while (st.step()) out.push_back(st.get_text(0));
  return out;
}

// Returns -1 when no integer comes back, so an empty result cannot pass as a zero count.
std::int64_t count(Database db, const std::string& sql) { return db.query_int(sql).value_or(-1); }

// Stream lines as parsed events.
std::vector<Json> events_of(const httplib::Result& res) {
  std::vector<Json> out;
  if (!res) return out;
  size_t start = 0;
  while (start < res->body.size()) {
    size_t nl = res->body.find('\n', start);
    out.push_back(Json::parse(res->body.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

// The peer is declared first, so it is built before the harness and destroyed after it.
class ImportFilesTest : public ::testing::Test {
 protected:
  WorkerPeer peer;
  ApiHarness api;
  TempDir files;
  // Writes the file into the temp folder and returns its full path for the request body.
  std::string file(const std::string& name, const std::string& content) {
    write_file(files.file(name), content);
    return files.file(name);
  }
  httplib::Result post(const Json& body) {
    return api.client().Post("/api/import-files", json_text(body), "application/json");
  }
};

// Lib already holds the numbers 07 (document) and 010 (subfolder). The largest is 10, so the new
// titles continue at 011 and 012 in three digits. The .docx file is rejected, and its error does
// not shift the numbering of the files after it.
TEST_F(ImportFilesTest, NumbersAfterTheFolderAndStoresEverything) {
  ASSERT_TRUE(peer.started());
  api.exec(
      "INSERT INTO folders (path, name, parent_path) VALUES ('Lib', 'Lib', ''),"
      " ('Lib/010_y', '010_y', 'Lib');"
      "INSERT INTO docs (folder_path, title, body, rel_path) VALUES ('Lib', '07_x', '', 'Lib/07_x.html');");
  Json body = {{"folder_path", "Lib"},
               {"file_paths", {file("a.html", kHtml), file("c.docx", "x"), file("B.RTF", kRtf)}}};
  auto res = post(body);
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status) << res->body;
  Json reply = body_json(res);
  ASSERT_EQ(2u, reply["imported"].size()) << res->body;
  EXPECT_EQ(
      R"({"title": "011_a", "rel_path": "Lib/011_a.html", "ext": ".html", "metadata_unclassified": true})",
      json_text(reply["imported"][0]));
  EXPECT_EQ("012_B", reply["imported"][1]["title"]);
  EXPECT_EQ(".rtf", reply["imported"][1]["ext"]);
  ASSERT_EQ(1u, reply["errors"].size());
  EXPECT_EQ("Unsupported format: .docx. Only .html and .rtf are supported.",
            reply["errors"][0]["error"]);

  // The existing row has id 1, so the imports get 2 and 3. Both are stored under a .html key, the
  // RTF one included, and both are recorded as English.
  EXPECT_EQ((std::vector<std::string>{"html|en|documents/2.html", "rtf|en|documents/3.html"}),
            strings(api.db(), "SELECT source_type || '|' || language || '|' || storage_url FROM docs "
                              "WHERE id > 1 ORDER BY id"));
  EXPECT_TRUE(file_exists("documents/2.html"));
  EXPECT_TRUE(file_exists("documents/3.html"));
  // The body is the paragraph text only, with the two paragraphs separated by a blank run of three
  // newlines.
  EXPECT_EQ("The Self is not born, nor does it die.\n\n\nUnborn, eternal, everlasting, ancient.",
            strings(api.db(), "SELECT body FROM docs WHERE id = 2").at(0));
  // One passage row and one upsert for each of the two documents.
  EXPECT_EQ(2, count(api.db(), "SELECT COUNT(*) FROM doc_chunks"));
  EXPECT_EQ(2u, peer.requests_to("/qdrant/upsert").size());
  // The body is full-text searchable through the triggers.
  EXPECT_EQ(2, count(api.db(), "SELECT rowid FROM docs_fts WHERE docs_fts MATCH 'everlasting'"));
}

// Gita carries work 9 through folder_metadata, and Gita/Ch has no metadata of its own. The import
// into Ch takes work 9, with a relative path measured from the work's folder, and gets no
// unclassified flag.
TEST_F(ImportFilesTest, WorkRootIsInherited) {
  api.exec(
      "INSERT INTO folders (path, name, parent_path) VALUES ('Gita', 'Gita', ''),"
      " ('Gita/Ch', 'Ch', 'Gita');"
      "INSERT INTO works (id, title) VALUES (9, 'Gita');"
      "INSERT INTO folder_metadata (folder_path, work_id, relative_path) VALUES ('Gita', 9, NULL);");
  auto res = post({{"folder_path", "Gita/Ch"}, {"file_paths", {file("v.html", kHtml)}}});
  Json reply = body_json(res);
  ASSERT_EQ(1u, reply["imported"].size()) << res->body;
  EXPECT_FALSE(reply["imported"][0].contains("metadata_unclassified"));
  EXPECT_EQ("9|Ch/01_v.html",
            strings(api.db(), "SELECT work_id || '|' || relative_path FROM docs").at(0));
}

// The whole request fails with 404 and a detail body; no per-file entries are given.
TEST_F(ImportFilesTest, UnknownFolderIs404) {
  auto res = post({{"folder_path", "Nowhere"}, {"file_paths", {file("a.html", kHtml)}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(404, res->status);
  EXPECT_EQ(R"({"detail": "Target folder not found"})", res->body);
}

TEST_F(ImportFilesTest, MissingFileAndDuplicateAreErrorsAndKeepTheirNumber) {
  api.exec("INSERT INTO docs (folder_path, title, body, rel_path) VALUES ('', 'x', '', '01_a.html')");
  // The top level holds no numbered name, so numbering starts at 01; the
  // first file collides with the existing 01_a.html.
  auto res = post({{"file_paths", {file("a.html", kHtml), files.file("gone.html"), file("b.html", kHtml)}}});
  Json reply = body_json(res);
  ASSERT_EQ(2u, reply["errors"].size()) << res->body;
  EXPECT_EQ("Document already exists (duplicate rel_path)", reply["errors"][0]["error"]);
  ASSERT_EQ(1u, reply["imported"].size());
  EXPECT_EQ("01_b", reply["imported"][0]["title"]);
}

// A file reached through a link that leads out of its folder, and a file of
// the library's own data folder, are reported as unreadable and stored
// nowhere; a link within the folder is read.
TEST_F(ImportFilesTest, LinksOutOfTheFolderAndDataFolderFilesAreErrors) {
  // The data folder is the parent of the database file. Only alias.html, a link that stays within
  // the chosen folder, is read, and it is titled after the link's own name. real.html itself is
  // not posted.
  const fs::path data = fs::path(api.db_path()).parent_path();
  write_file((data / ".env").string(), "OMBREL_APP_TOKEN=link-secret-token\n");
  write_file((data / "notes.html").string(), "<p>data folder marker</p>");
  TempDir elsewhere;
  write_file(elsewhere.file("away.html"), "<p>outside marker</p>");
  fs::create_symlink(data / ".env", files.file("env.html"));
  fs::create_symlink(elsewhere.file("away.html"), files.file("away.html"));
  file("real.html", kHtml);
  fs::create_symlink(files.file("real.html"), files.file("alias.html"));
  auto res = post({{"file_paths",
                    {files.file("env.html"), files.file("away.html"), (data / "notes.html").string(),
                     files.file("alias.html")}}});
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status) << res->body;
  Json reply = body_json(res);
  ASSERT_EQ(3u, reply["errors"].size()) << res->body;
  EXPECT_EQ("cannot read " + files.file("env.html") + ": it is a link that leads out of the chosen folder",
            reply["errors"][0]["error"]);
  EXPECT_EQ("cannot read " + files.file("away.html") + ": it is a link that leads out of the chosen folder",
            reply["errors"][1]["error"]);
  EXPECT_EQ("cannot read " + (data / "notes.html").string() +
                ": it is a file of the library's own data folder",
            reply["errors"][2]["error"]);
  ASSERT_EQ(1u, reply["imported"].size());
  EXPECT_EQ("01_alias", reply["imported"][0]["title"]);
  // Neither the token nor either marker text reached any stored body.
  EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM docs WHERE body LIKE '%secret%' OR body LIKE '%marker%'"));
  // Only the one imported document was uploaded, so nothing from the refused files reached the
  // peer's store.
  EXPECT_EQ(1u, peer.requests_to("/r2/upload").size());
}

// Two requests of two files each run at the same time from separate clients. The four titles must
// be exactly 01 to 04, so neither request took a number the other had used.
TEST_F(ImportFilesTest, ConcurrentImportsNeverShareANumber) {
  const std::vector<std::string> first = {file("a.html", kHtml), file("b.html", kHtml)};
  const std::vector<std::string> second = {file("c.html", kHtml), file("d.html", kHtml)};
  Json replies[2];
  std::thread other([&] {
    httplib::Client c("127.0.0.1", api.port());
    c.set_read_timeout(60, 0);
    replies[1] = body_json(c.Post("/api/import-files", json_text({{"file_paths", second}}),
                                  "application/json"));
  });
  replies[0] = body_json(post({{"file_paths", first}}));
  other.join();
  EXPECT_EQ(2u, replies[0]["imported"].size());
  EXPECT_EQ(2u, replies[1]["imported"].size());
  EXPECT_EQ((std::vector<std::string>{"01", "02", "03", "04"}),
            strings(api.db(), "SELECT substr(title, 1, 2) FROM docs ORDER BY title"));
}

// Tests here make their own peer and harness, so the peer can be given failure options before the
// harness starts.
class ImportFailureTest : public ::testing::Test {
 protected:
  TempDir files;
};

// With every upload failing, the file gets an error entry. No row, no passage and no upsert
// follow, so nothing is left to complete later.
TEST_F(ImportFailureTest, FailedUploadLeavesNoRowAndNoNumberUsed) {
  WorkerPeerOptions o;
  o.extra_args = {"--fail", "/r2/upload:500:1"};
  WorkerPeer peer(o);
  ApiHarness api;
  write_file(files.file("a.html"), kHtml);
  auto res = api.client().Post(
      "/api/import-files", json_text({{"file_paths", {files.file("a.html")}}}), "application/json");
  Json reply = body_json(res);
  ASSERT_EQ(1u, reply["errors"].size()) << res->body;
  EXPECT_EQ(0u, reply["imported"].size());
  EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM docs"));
  EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM doc_chunks"));
  EXPECT_TRUE(peer.requests_to("/qdrant/upsert").empty());
}

// A local folder tree to index: Essays/{category_description, _index.html,
// Early/01_Intro.html, Early/notes.txt, Late/02-Summary.RTF} and a link
// Essays/Elsewhere pointing outside it.
class IndexTest : public ::testing::Test {
 protected:
  // The tree is described in the comment above. hidden.html sits outside the root and can be
  // reached only through the Elsewhere link.
  void SetUp() override {
    root = (local.path() / "Essays").string();
    // The leading and trailing spaces are trimmed, so the folder description is stored as "Essays
    // on the Self".
    write_file(root + "/category_description", "  Essays on the Self \n");
    write_file(root + "/_index.html", kHtml);
    write_file(root + "/Early/01_Intro.html", kHtml);
    write_file(root + "/Early/notes.txt", "not a document");
    write_file(root + "/Late/02-Summary.RTF", kRtf);
    write_file((local.path() / "outside/hidden.html").string(), kHtml);
    // The directory link is not followed: the scan finds three folders, and hidden.html is never a
    // document.
    fs::create_directory_symlink(local.path() / "outside", root + "/Elsewhere");
  }
  // The root is posted with a trailing slash, and stored paths still have no double slash. An
  // empty dest omits dest_path, which places the tree at the top level.
  httplib::Result index(const std::string& dest) {
    Json body = {{"path", root + "/"}};
    if (!dest.empty()) body["dest_path"] = dest;
    return api.client().Post("/api/index", json_text(body), "application/json");
  }
  TempDir local;
  std::string root;
  ApiHarness api;
};

TEST_F(IndexTest, IndexesTheTreeWithTheSpecifiedEvents) {
  WorkerPeer peer;
  auto res = index("Shelf/");
  ASSERT_TRUE(res);
  EXPECT_EQ("application/x-ndjson", res->get_header_value("Content-Type"));
  std::vector<Json> ev = events_of(res);
  // The seven events are two status events, a folder phase start and end, a documents status, one
  // progress event and the complete event.
  ASSERT_EQ(7u, ev.size()) << res->body;
  EXPECT_EQ(R"({"type": "status", "phase": "scanning", "message": "Scanning directory..."})",
            json_text(ev[0]));
  EXPECT_EQ(
      R"({"type": "status", "phase": "scan_complete", "message": "Found 3 folders, 3 documents", "total_folders": 3, "total_files": 3})",
      json_text(ev[1]));
  EXPECT_EQ("indexing_folders", ev[2]["phase"]);
  EXPECT_EQ(R"({"type": "phase_complete", "phase": "indexing_folders", "indexed": 3, "skipped": 0})",
            json_text(ev[3]));
  EXPECT_EQ("Indexing documents...", ev[4]["message"]);
  EXPECT_EQ(
      R"({"type": "progress", "phase": "indexing_docs", "indexed": 3, "skipped": 0, "errors": 0, "total": 3})",
      json_text(ev[5]));
  EXPECT_EQ(
      R"({"type": "complete", "folders_indexed": 3, "folders_skipped": 0, "docs_indexed": 3, "docs_skipped": 0, "docs_errors": 0, "total_folders_in_db": 3, "total_docs_in_db": 3})",
      json_text(ev.back()));

  // Under dest "Shelf/" the root becomes Shelf/Essays, with parent Shelf and the trimmed
  // description. Its subfolders have no description and no sort order.
  EXPECT_EQ((std::vector<std::string>{"Shelf/Essays|Shelf|Essays on the Self|",
                                      "Shelf/Essays/Early|Shelf/Essays||",
                                      "Shelf/Essays/Late|Shelf/Essays||"}),
            strings(api.db(), "SELECT path || '|' || parent_path || '|' || COALESCE(description, '')"
                              " || '|' || COALESCE(sort_order, '') FROM folders ORDER BY path"));
  // Sort orders come from the name prefixes: "01" gives 10, "02" gives 20 and "_index" gives 5.
  // notes.txt is not a document and does not appear.
  EXPECT_EQ((std::vector<std::string>{"Shelf/Essays/Early/01_Intro.html|01_Intro|10|html",
                                      "Shelf/Essays/Late/02-Summary.RTF|02-Summary|20|rtf",
                                      "Shelf/Essays/_index.html|_index|5|html"}),
            strings(api.db(), "SELECT rel_path || '|' || title || '|' || sort_order || '|' || "
                              "source_type FROM docs ORDER BY rel_path"));
  EXPECT_EQ(3, count(api.db(), "SELECT COUNT(DISTINCT doc_id) FROM doc_chunks"));
  // All three documents share a single /embed request.
  EXPECT_EQ(1u, peer.requests_to("/embed").size());  // one call for the batch
}

// Linked files of the tree: one that leads to the data folder's .env and
// one that leads out of the tree are counted, reported as errors and
// stored nowhere; one that stays inside the tree is indexed.
TEST_F(IndexTest, LinksOutOfTheTreeAreErrorsNotStored) {
  WorkerPeer peer;
  const fs::path data = fs::path(api.db_path()).parent_path();
  write_file((data / ".env").string(), "OMBREL_APP_TOKEN=link-secret-token\n");
  write_file((local.path() / "outside/away.html").string(), "<p>outside marker</p>");
  fs::create_symlink(data / ".env", root + "/Early/x.html");
  fs::create_symlink(local.path() / "outside/away.html", root + "/Late/away.html");
  fs::create_symlink(root + "/_index.html", root + "/Late/again.html");
  std::vector<Json> ev = events_of(index(""));
  ASSERT_FALSE(ev.empty());
  // The three real files plus the three new links make six files found by the scan.
  EXPECT_EQ(6, ev[1]["total_files"]);
  // x.html and away.html are the two errors. again.html links to _index.html inside the tree and
  // is indexed as a fourth document under its own path.
  EXPECT_EQ(
      R"({"type": "complete", "folders_indexed": 3, "folders_skipped": 0, "docs_indexed": 4, "docs_skipped": 0, "docs_errors": 2, "total_folders_in_db": 3, "total_docs_in_db": 4})",
      json_text(ev.back()));
  EXPECT_EQ((std::vector<std::string>{"Essays/Early/01_Intro.html", "Essays/Late/02-Summary.RTF",
                                      "Essays/Late/again.html", "Essays/_index.html"}),
            strings(api.db(), "SELECT rel_path FROM docs ORDER BY rel_path"));
  EXPECT_EQ(4u, peer.requests_to("/r2/upload").size());
  // Every object in the peer's store is searched, so neither the token nor the outside text was
  // uploaded under any name.
  for (const auto& entry : fs::recursive_directory_iterator(peer.dir().path())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = read_file(entry.path().string());
    EXPECT_EQ(std::string::npos, text.find("link-secret-token")) << entry.path();
    EXPECT_EQ(std::string::npos, text.find("outside marker")) << entry.path();
  }
}

TEST_F(IndexTest, TopLevelDestinationHasNullParent) {
  WorkerPeer peer;
  // With no dest_path the tree lands at the top level, and only the root folder has a NULL parent.
  std::vector<Json> ev = events_of(index(""));
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ("complete", ev.back()["type"]);
  EXPECT_EQ((std::vector<std::string>{"Essays", "Essays/Early", "Essays/Late"}),
            strings(api.db(), "SELECT path FROM folders ORDER BY path"));
  EXPECT_TRUE(strings(api.db(), "SELECT path FROM folders WHERE parent_path IS NULL").size() == 1);
}

// A second run to the same destination changes nothing, so all three folders and all three
// documents count as skipped.
TEST_F(IndexTest, SecondRunSkipsEverything) {
  WorkerPeer peer;
  events_of(index("Shelf"));
  std::vector<Json> ev = events_of(index("Shelf"));
  EXPECT_EQ(
      R"({"type": "complete", "folders_indexed": 0, "folders_skipped": 3, "docs_indexed": 0, "docs_skipped": 3, "docs_errors": 0, "total_folders_in_db": 3, "total_docs_in_db": 3})",
      json_text(ev.back()));
}

TEST_F(IndexTest, InvalidPathIsOneErrorEvent) {
  // A path that does not exist gives a stream made of one error line. A body without "path" is
  // rejected with 422 before any stream starts.
  auto res = api.client().Post("/api/index", R"({"path": "/no/such/folder"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ("{\"type\": \"error\", \"message\": \"Invalid path: /no/such/folder\"}\n", res->body);
  auto missing = api.client().Post("/api/index", R"({"dest_path": "x"})", "application/json");
  EXPECT_EQ(422, missing->status);
}

// Documents whose embedding failed still count as indexed and are also counted in docs_unembedded,
// with a status message naming them. The next run completes them, counts them as indexed rather
// than skipped, and omits docs_unembedded altogether.
TEST_F(IndexTest, FailedEmbeddingIsReportedAndEmbeddedNextRun) {
  {
    WorkerPeerOptions o;
    o.extra_args = {"--fail", "/embed:500:1"};
    WorkerPeer peer(o);
    std::vector<Json> ev = events_of(index(""));
    bool reported = false;
    for (const Json& e : ev) {
      if (e["type"] == "status" &&
          e["message"].get<std::string>().find("could not be embedded") != std::string::npos) {
        reported = true;
      }
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(3, ev.back()["docs_indexed"]);
    EXPECT_EQ(3, ev.back()["docs_unembedded"]);
    EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM doc_chunks"));
  }
  WorkerPeer peer;
  std::vector<Json> ev = events_of(index(""));
  // Completing unfinished documents counts as indexing them.
  EXPECT_EQ(3, ev.back()["docs_indexed"]);
  EXPECT_EQ(0, ev.back()["docs_skipped"]);
  EXPECT_FALSE(ev.back().contains("docs_unembedded"));
  EXPECT_EQ(3, count(api.db(), "SELECT COUNT(DISTINCT doc_id) FROM doc_chunks"));
}

TEST_F(IndexTest, FailedUploadsAreErrorsWithoutRows) {
  WorkerPeerOptions o;
  // Only the first upload succeeds. The other two documents are errors, and no row is left behind
  // with a NULL key.
  o.extra_args = {"--fail", "/r2/upload:500:2"};  // every upload from the second on
  WorkerPeer peer(o);
  std::vector<Json> ev = events_of(index(""));
  EXPECT_EQ(1, ev.back()["docs_indexed"]);
  EXPECT_EQ(2, ev.back()["docs_errors"]);
  EXPECT_EQ(1, count(api.db(), "SELECT COUNT(*) FROM docs"));
  EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM docs WHERE storage_url IS NULL"));
}

// The peer holds the /embed request open. While it is held, a second connection with a lock
// timeout of 0 must still be able to insert and commit. That shows the index run keeps no write
// lock while it waits for embeddings.
TEST_F(IndexTest, OtherWritersProceedWhileEmbeddingStalls) {
  WorkerPeerOptions o;
  o.held = {{"/embed"}};
  WorkerPeer peer(o);
  std::thread stream([&] { events_of(index("")); });
  // Wait until the rows are in and the peer holds the embedding call, then
  // write from another connection with no patience for locks.
  EXPECT_TRUE(test::wait_until([&] { return count(api.db(), "SELECT COUNT(*) FROM docs") >= 3; }));
  EXPECT_TRUE(peer.wait_held("/embed"));
  // The second argument is 0, so any busy lock makes the write below throw at once instead of
  // waiting.
  Database other(api.db_path(), 0);
  EXPECT_NO_THROW({
    other.run("INSERT INTO settings (key, value) VALUES ('probe', '1')");
    other.commit();
  });
  // Releasing the request lets the stream finish, so join returns.
  peer.release("/embed");
  stream.join();
}

TEST(ImportTextTest, NormalizeTextCutsBlankRunsToTwo) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A run of three or more blank lines, whitespace-only ones included, keeps only its first two,
  // and the kept lines keep their own whitespace. Other text, leading and trailing spaces and the
  // empty string pass through unchanged, apart from the NFC case.
  const Case cases[] = {
      {"a\n\n\n\nb", "a\n\n\nb"},
      {"a\n \n\t\n  \nb", "a\n \n\t\nb"},
      {"  keep  \n", "  keep  \n"},
      {"e\xcc\x81", "\xc3\xa9"},  // NFC
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, service::normalize_text(c.in)) << c.in;
}

TEST(ImportTextTest, SortOrderAndPrefixFromNames) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> want;
  };
  // A leading number followed by '_' or '-' gives ten times its value, so "03" gives 30 and "12"
  // gives 120, and "_index" gives 5. A name with no number, or a number with no separator, gives
  // no order. Digits of other scripts count too.
  const Case cases[] = {
      {"03_Foo", 30},   {"12-Bar", 120}, {"_index", 5},  {"Preface", std::nullopt},
      {"12Bar", std::nullopt}, {"\xe0\xa5\xa9_x", 30},  // Devanagari three
      {"\xe0\xa7\xa7\xe0\xa7\xa8-x", 120},              // Bengali one two
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, service::_sort_order_from_name(c.name)) << c.name;
}

}  // namespace
}  // namespace ombrel::testing
