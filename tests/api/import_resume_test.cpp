// Import that survives interruptions and hostile files: unfinished rows
// completed by the next index run, two index runs of one tree at once, and
// paths that must not be read (NUL bytes, FIFOs, devices, huge files).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "ombrel/core/file_read.h"
#include "ombrel/storage/qdrant.h"
#include "ombrel/storage/r2.h"
#include "service/import/import.h"
#include "tests/support/api_harness.h"
#include "tests/support/worker_peer.h"

namespace ombrel::testing {
namespace {

namespace fs = std::filesystem;
using test::WorkerPeer;
using test::WorkerPeerOptions;

// Both trees below store this same text under several names, and each copy is imported as its own
// document with its own passages.
const char kHtml[] =
    "<html><body><p>The Self is not born, nor does it die.</p>"
    "<p>Unborn, eternal, everlasting, ancient.</p></body></html>";

// Returns -1 when the query yields no integer, so a missing row fails an expectation of zero
// instead of passing as 0.
std::int64_t count(Database db, const std::string& sql) { return db.query_int(sql).value_or(-1); }

// Splits an NDJSON reply into one parsed event per line. A failed request gives an empty list,
// which the callers' ASSERT_FALSE(ev.empty()) checks turn into a failure.
std::vector<Json> events_of(const httplib::Result& res) {
  std::vector<Json> out;
  if (!res) return out;
  size_t start = 0;
  // For a body "{..}\n{..}\n", start goes from 0 to just past the first newline, then to the body
  // size, and the loop ends after two events.
  while (start < res->body.size()) {
    size_t nl = res->body.find('\n', start);
    out.push_back(Json::parse(res->body.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

// The ids of every point the peer's vector index holds.
std::set<std::int64_t> peer_point_ids() {
  std::set<std::int64_t> ids;
  // Only hit ids are kept. The limit of 100000 is far above the few passages any test here stores,
  // so the set can be compared whole against chunk_ids.
  for (const SearchHit& h : search_chunks(Embedding(8, 0.0), 100000)) ids.insert(h.id);
  return ids;
}

// The row-side counterpart of peer_point_ids: every id in doc_chunks, in a set so the order of
// rows does not matter.
std::set<std::int64_t> chunk_ids(Database db) {
  std::set<std::int64_t> ids;
  Statement st = db.prepare("SELECT id FROM doc_chunks");
  while (st.step()) ids.insert(st.get_int(0));
  return ids;
}

// Every document has its storage key (and, when the peer that stored it is
// still the one in use, its object), its passages and their points, and
// nothing is left marked.
void expect_complete(const ApiHarness& api, bool same_peer = true) {
  Database db = api.db();
  // COALESCE turns a NULL key into '', so a document without a key fails the equality below rather
  // than handing NULL to get_text.
  Statement docs = db.prepare("SELECT id, COALESCE(storage_url, '') FROM docs");
  while (docs.step()) {
    const std::int64_t id = docs.get_int(0);
    // The key is derived from the row id: the document with id 7 must hold "documents/7.html",
    // whatever its source format.
    EXPECT_EQ("documents/" + std::to_string(id) + ".html", docs.get_text(1)) << id;
    if (same_peer) EXPECT_TRUE(file_exists(docs.get_text(1))) << id;
    // Every document needs at least one passage row.
    EXPECT_LT(0, count(api.db(), "SELECT COUNT(*) FROM doc_chunks WHERE doc_id = " +
                                     std::to_string(id)))
        << id;
  }
  // An empty pending_passages table means no document is left for a later completion pass.
  EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM pending_passages"));
  // The two sets must match both ways, so a passage without a point and a point without a passage
  // row both fail this check.
  EXPECT_EQ(chunk_ids(api.db()), peer_point_ids());
  // No passage stored twice.
  EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM (SELECT doc_id, chunk_index FROM doc_chunks "
                               "GROUP BY doc_id, chunk_index HAVING COUNT(*) > 1)"));
}

// Builds a three-file tree in a fresh TempDir: two files with identical content and one in a
// subfolder. Members are destroyed in reverse order, so the harness goes down before the tree is
// removed.
class IndexResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = (local.path() / "Tree").string();
    write_file(root + "/a.html", kHtml);
    write_file(root + "/Sub/b.html", kHtml);
    write_file(root + "/Sub/c.html", "<p>A third one, about the ancient and the unborn.</p>");
  }
  // Each call makes its own client, so two threads can run it at once. The 60-second timeout
  // covers a stream that stays open until the whole tree has been stored and embedded.
  std::vector<Json> index() {
    httplib::Client c("127.0.0.1", api.port());
    c.set_read_timeout(60, 0);
    return events_of(c.Post("/api/index", json_text({{"path", root}}), "application/json"));
  }
  TempDir local;
  std::string root;
  ApiHarness api;
};

// After a full run, one row loses both its key and its object. The next run uploads it again and
// counts it as indexed (1), while the two untouched documents count as skipped (2). No row is
// added, so docs still holds 3.
TEST_F(IndexResumeTest, RowWithoutStorageKeyIsUploadedAndCountsAsIndexed) {
  WorkerPeer peer;
  ASSERT_EQ(3, index().back()["docs_indexed"]);
  // As an older version left it after a kill during the upload.
  api.exec("UPDATE docs SET storage_url = NULL WHERE rel_path = 'Tree/Sub/b.html'");
  // The query returns the id itself, not a count; it names the object to delete.
  const std::int64_t id = count(api.db(), "SELECT id FROM docs WHERE rel_path = 'Tree/Sub/b.html'");
  delete_file("documents/" + std::to_string(id) + ".html");
  std::vector<Json> ev = index();
  EXPECT_EQ(1, ev.back()["docs_indexed"]) << ev.back();
  EXPECT_EQ(2, ev.back()["docs_skipped"]);
  expect_complete(api);
  EXPECT_EQ(3, count(api.db(), "SELECT COUNT(*) FROM docs"));
}

// The ":1" makes the peer fail every upsert from the first on. The passage rows are written but
// stay marked, one mark per document. With a healthy peer, the next run must give points to those
// same row ids rather than insert new rows.
TEST_F(IndexResumeTest, PassagesWithoutPointsAreUpsertedOnceMore) {
  std::set<std::int64_t> first_rows;
  {
    WorkerPeerOptions o;
    o.extra_args = {"--fail", "/qdrant/upsert:500:1"};
    // The block destroys the failing peer before the healthy one is made. same_peer is false later
    // because the new peer holds none of the first peer's objects.
    WorkerPeer failing(o);
    std::vector<Json> ev = index();
    EXPECT_EQ(3, ev.back()["docs_unembedded"]) << ev.back();
    first_rows = chunk_ids(api.db());
    EXPECT_FALSE(first_rows.empty());  // the rows stay, marked
    EXPECT_EQ(3, count(api.db(), "SELECT COUNT(*) FROM pending_passages"));
  }
  WorkerPeer peer;
  std::vector<Json> ev = index();
  EXPECT_EQ(3, ev.back()["docs_indexed"]) << ev.back();
  EXPECT_EQ(0, ev.back()["docs_skipped"]);
  // Equal id sets show the rows were completed in place, not deleted and inserted again.
  EXPECT_EQ(first_rows, chunk_ids(api.db()));  // the same rows, now with points
  expect_complete(api, /*same_peer=*/false);
}

// With every /embed call failing, no passage rows are written at all. complete_pending_passages
// then runs directly against the database file, without any index request. It finishes the three
// documents and returns their count, and a second call finds nothing and returns 0.
TEST_F(IndexResumeTest, StartUpPassCompletesMarkedDocuments) {
  {
    WorkerPeerOptions o;
    o.extra_args = {"--fail", "/embed:500:1"};
    WorkerPeer failing(o);
    index();
    ASSERT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM doc_chunks"));
  }
  WorkerPeer peer;
  EXPECT_EQ(3, service::complete_pending_passages(api.db_path()));
  expect_complete(api, /*same_peer=*/false);
  EXPECT_EQ(0, service::complete_pending_passages(api.db_path()));  // nothing left
}

TEST_F(IndexResumeTest, TwoRunsAtOnceShareTheWork) {
  // Enough folders and files for the two runs to overlap.
  for (int i = 0; i < 150; ++i) {
    const std::string folder = root + "/F" + std::to_string(i);
    fs::create_directories(folder);
    if (i < 30) write_file(folder + "/doc" + std::to_string(i) + ".html", kHtml);
  }
  WorkerPeer peer;
  std::vector<Json> first, second;
  // The second run starts on another thread while this thread makes the first. Both vectors are
  // read only after join.
  std::thread other([&] { second = index(); });
  first = index();
  other.join();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const Json& a = first.back();
  const Json& b = second.back();
  ASSERT_EQ("complete", a["type"]) << a;
  ASSERT_EQ("complete", b["type"]) << b;
  // Each folder and each document must be indexed by exactly one of the two runs, so the two
  // indexed counts add up to the totals. Each run must still account for every item as indexed or
  // skipped.
  const int folders = 152, files = 33;
  EXPECT_EQ(folders, count(api.db(), "SELECT COUNT(*) FROM folders"));
  EXPECT_EQ(files, count(api.db(), "SELECT COUNT(*) FROM docs"));
  EXPECT_EQ(folders, a["folders_indexed"].get<int>() + b["folders_indexed"].get<int>());
  EXPECT_EQ(folders, a["folders_indexed"].get<int>() + a["folders_skipped"].get<int>());
  EXPECT_EQ(folders, b["folders_indexed"].get<int>() + b["folders_skipped"].get<int>());
  EXPECT_EQ(files, a["docs_indexed"].get<int>() + b["docs_indexed"].get<int>());
  // Per run, document errors are part of the sum, so an item that one run could not take still
  // counts once in that run.
  for (const Json* e : {&a, &b}) {
    EXPECT_EQ(files, (*e)["docs_indexed"].get<int>() + (*e)["docs_skipped"].get<int>() +
                         (*e)["docs_errors"].get<int>())
        << *e;
  }
  expect_complete(api);
}

// The single-file endpoint still reports the file as imported when embedding fails. It leaves one
// mark and no passage rows, and the start-up pass turns those into passages with points.
TEST(SingleFileResumeTest, FailedEmbeddingLeavesAMarkThatTheStartUpPassCompletes) {
  ApiHarness api;
  TempDir files;
  write_file(files.file("a.html"), kHtml);
  {
    WorkerPeerOptions o;
    o.extra_args = {"--fail", "/embed:500:1"};
    WorkerPeer failing(o);
    auto res = api.client().Post("/api/import-files",
                                 json_text({{"file_paths", {files.file("a.html")}}}), "application/json");
    ASSERT_EQ(1u, body_json(res)["imported"].size()) << res->body;
    EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM doc_chunks"));
    EXPECT_EQ(1, count(api.db(), "SELECT COUNT(*) FROM pending_passages"));
  }
  WorkerPeer peer;
  EXPECT_EQ(1, service::complete_pending_passages(api.db_path()));
  expect_complete(api, /*same_peer=*/false);
}

// After one row with id 1, reserving three ids returns 2, which holds 2 to 4. The next plain
// insert then gets 5, past the block, and a further reservation of one returns 6.
TEST(DocumentIdsTest, ReservedIdsAreNeverTakenByLaterRows) {
  ApiHarness api;
  api.exec("INSERT INTO docs (folder_path, title, body, rel_path) VALUES ('', 'a', '', 'a.html')");
  Database db = api.db();
  const std::int64_t first = service::reserve_document_ids(db, 3);
  EXPECT_EQ(2, first);
  api.exec("INSERT INTO docs (folder_path, title, body, rel_path) VALUES ('', 'b', '', 'b.html')");
  EXPECT_EQ(5, count(api.db(), "SELECT id FROM docs WHERE title = 'b'"));
  EXPECT_EQ(6, service::reserve_document_ids(db, 1));
}

// Paths that must not be read: each gives its file's error entry, the
// request or stream completes, and the next import works.
class UnsafePathTest : public ::testing::Test {
 protected:
  // Builds one input of each unreadable kind next to a good file. These are a .env holding a
  // token, two FIFOs (an open for reading would wait for a writer), two links to /dev/zero (which
  // never ends), and a file one byte over kMaxDocumentFileBytes.
  void SetUp() override {
    dir = (local.path() / "In").string();
    write_file(dir + "/.env", "OMBREL_APP_TOKEN=app-secret\n");
    for (const char* name : {"pipe.html", "pipe.rtf"}) {
      // mkfifo returns 0 on success, and the fixture stops if it cannot make the pipe.
      ASSERT_EQ(0, mkfifo((dir + "/" + name).c_str(), 0600));
    }
    for (const char* name : {"zero.html", "zero.rtf"}) {
      fs::create_symlink("/dev/zero", dir + "/" + name);
    }
    // A sparse file just over the size limit.
    const std::string big = dir + "/big.html";
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate extends the file without writing data, so it takes no real disk space.
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(kMaxDocumentFileBytes + 1)));
    close(fd);
    write_file(dir + "/good.html", kHtml);
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", api.port());
    c.set_read_timeout(120, 0);  // a hang fails the test instead of stalling it
    return c;
  }
  TempDir local;
  std::string dir;
  ApiHarness api;
};

// The replies' error entries must come back in the order of the posted paths, each naming its path
// and carrying its expected phrase. good.html, posted last, is the only file imported.
TEST_F(UnsafePathTest, ImportFilesGivesErrorEntries) {
  WorkerPeer peer;
  struct Case {
    std::string path;
    const char* error_part;
  };
  const Case cases[] = {
      {dir + "/.env" + std::string(1, '\0') + ".html", "NUL byte"},
      {dir + "/pipe.html", "not a regular file"},
      {dir + "/pipe.rtf", "not a regular file"},
      // Links out of the chosen folder are not followed at all.
      {dir + "/zero.html", "a link that leads out of the chosen folder"},
      {dir + "/zero.rtf", "a link that leads out of the chosen folder"},
      {dir + "/big.html", "larger than 64 MiB"},
  };
  Json paths = Json::array();
  for (const Case& c : cases) paths.push_back(c.path);
  paths.push_back(dir + "/good.html");
  auto res = client().Post("/api/import-files", json_text({{"file_paths", paths}}), "application/json");
  ASSERT_TRUE(res) << "no reply";
  ASSERT_EQ(200, res->status) << res->body;
  Json reply = body_json(res);
  // Six cases give six errors, so each path is reported exactly once.
  ASSERT_EQ(std::size(cases), reply["errors"].size()) << res->body;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].path, reply["errors"][i]["file"]) << i;
    EXPECT_NE(std::string::npos,
              reply["errors"][i]["error"].get<std::string>().find(cases[i].error_part))
        << reply["errors"][i];
  }
  ASSERT_EQ(1u, reply["imported"].size());
  EXPECT_EQ("01_good", reply["imported"][0]["title"]);  // the failures used no number
  EXPECT_EQ(1, count(api.db(), "SELECT COUNT(*) FROM docs"));
  EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM docs WHERE body LIKE '%app-secret%'"));
  // The import lock is free: the next request is answered.
  auto next = client().Post("/api/import-files",
                            json_text({{"file_paths", {dir + "/good.html"}}}), "application/json");
  // A missing reply here would mean the second request was never answered.
  ASSERT_TRUE(next);
  EXPECT_EQ(1u, body_json(next)["imported"].size());
}

TEST_F(UnsafePathTest, IndexedFolderCountsThemAsErrors) {
  WorkerPeer peer;
  auto res = client().Post("/api/index", json_text({{"path", dir}}), "application/json");
  ASSERT_TRUE(res) << "no reply";
  std::vector<Json> ev = events_of(res);
  ASSERT_FALSE(ev.empty());
  // .env has no supported extension and is not counted. The two pipes, the two links and big.html
  // make the five errors, and good.html is the one document indexed in the one folder.
  EXPECT_EQ(
      R"({"type": "complete", "folders_indexed": 1, "folders_skipped": 0, "docs_indexed": 1, "docs_skipped": 0, "docs_errors": 5, "total_folders_in_db": 1, "total_docs_in_db": 1})",
      json_text(ev.back()));
  // A path with a NUL byte names no folder.
  auto nul = client().Post("/api/index", json_text({{"path", dir + std::string(1, '\0') + "x"}}),
                           "application/json");
  ASSERT_TRUE(nul);
  // The error comes as the first event of the stream.
  EXPECT_EQ("error", events_of(nul).at(0)["type"]);
  // The next run completes too, and finds everything in place.
  std::vector<Json> again =
      events_of(client().Post("/api/index", json_text({{"path", dir}}), "application/json"));
  ASSERT_FALSE(again.empty());
  EXPECT_EQ("complete", again.back()["type"]);
  // On the second run good.html is unchanged, so it is skipped rather than indexed again.
  EXPECT_EQ(1, again.back()["docs_skipped"]);
}

}  // namespace
}  // namespace ombrel::testing
