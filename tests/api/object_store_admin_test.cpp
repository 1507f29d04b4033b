// Object-store maintenance routes against the loopback worker peer over TLS:
// the key-migration status, stream and reset, and the orphan cleanup.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ombrel/storage/r2.h"
#include "service/object_store_admin.h"
#include "tests/support/api_harness.h"
#include "tests/support/wait_until.h"
#include "tests/support/worker_peer.h"

namespace ombrel::testing {
namespace {

namespace fs = std::filesystem;
using test::HeldCall;
using test::WorkerPeer;
using test::WorkerPeerOptions;

// Every peer lists at most two objects per page, so any listing of three or more objects takes
// several pages and exercises the cursor. Test-specific flags are appended after this one; held
// names calls the peer keeps waiting until released.
WorkerPeerOptions peer_options(std::vector<std::string> extra, std::vector<HeldCall> held = {}) {
  WorkerPeerOptions o;
  o.extra_args = {"--list-page-size", "2"};
  o.extra_args.insert(o.extra_args.end(), extra.begin(), extra.end());
  o.held = std::move(held);
  return o;
}

// Returns column 0 of each row as text, in the order the query yields the rows.
std::vector<std::string> strings(Database db, const std::string& sql) {
  std::vector<std::string> out;
  Statement st = db.prepare(sql);
  while (st.step()) out.push_back(st.get_text(0));
  return out;
}

// peer is declared before api and so is built first; the harness's start-up step therefore already
// finds a configured peer. Subclasses pass peer flags (fail rules) or held calls through the
// constructor.
class ObjectStoreAdminTest : public ::testing::Test {
 protected:
  explicit ObjectStoreAdminTest(std::vector<std::string> extra = {}, std::vector<HeldCall> held = {})
      : peer(peer_options(std::move(extra), std::move(held))) {}

  // A document row; `key` null when empty.
  void add_doc(int id, const std::string& source_type, const char* key) {
    // A null key binds SQL NULL, while "" stores an empty string, so tests can tell the two apart.
    // The commit makes the row visible to the service's own connections.
    Database db = api.db();
    Statement st = db.prepare(
        "INSERT INTO docs (id, folder_path, title, body, rel_path, source_type, storage_url) "
        "VALUES (?1, '', ?2, '', ?3, ?4, ?5)");
    st.bind(1, id).bind(2, "d" + std::to_string(id)).bind(3, "d" + std::to_string(id) + ".html");
    st.bind(4, source_type);
    if (key == nullptr) st.bind_null(5);
    else st.bind(5, key);
    st.run();
    db.commit();
  }
  std::string object_path(const std::string& key) const {
    // The peer keeps each object as a plain file named by its key under data/objects, so tests
    // read the store directly without going through the peer.
    return (peer.dir().path() / "data" / "objects" / key).string();
  }
  bool stored(const std::string& key) const { return fs::is_regular_file(object_path(key)); }
  std::string bytes_of(const std::string& key) const { return read_file(object_path(key)); }

  // The peer's requests after the first `from`, as "path key" texts with the
  // editor-token note of the writes.
  std::vector<std::string> calls_after(size_t from) const {
    std::vector<std::string> out;
    // Requests before index `from` are skipped, so taking requests().size() just before a route
    // leaves out uploads and start-up calls. A copy reads like "/r2/copy src dst token:ok 200"; a
    // call refused before its body is read has no members and reads "/r2/copy 500".
    std::vector<Json> all = peer.requests();
    for (size_t i = from; i < all.size(); ++i) {
      const Json& r = all[i];
      std::string text = r["path"].get<std::string>();
      for (const char* member : {"key", "src_key", "dst_key", "cursor"}) {
        if (r.contains(member)) text += " " + (r[member].is_null() ? "-" : r[member].get<std::string>());
      }
      if (r.contains("editor_token")) text += " token:" + r["editor_token"].get<std::string>();
      text += " " + std::to_string(r["status"].get<int>());
      out.push_back(text);
    }
    return out;
  }

  // Admin routes take no body; the empty POST only sets the JSON content type.
  httplib::Result post(const std::string& path) { return api.client().Post(path, "", "application/json"); }

  // POSTs to `path` on a thread of its own; the reply's lines go to *lines.
  std::thread post_in_background(const std::string& path, std::vector<std::string>* lines) {
    // The thread uses its own client with a 120 s read timeout so a call the peer holds does not
    // time it out; the caller must join it before reading *lines.
    return std::thread([this, path, lines] {
      httplib::Client client("127.0.0.1", api.port());
      client.set_read_timeout(120, 0);
      *lines = body_lines(client.Post(path, "", "application/json"));
    });
  }

  WorkerPeer peer;
  ApiHarness api;
};

TEST_F(ObjectStoreAdminTest, StatusCountsHtmlRowsAndResetClearsTheFlag) {
  ASSERT_TRUE(peer.started());
  // Only html rows are counted: rows 1 and 2 have non-id keys and are pending, row 3 already has
  // the id form and counts as migrated, rows 4 (NULL) and 5 ("") are no_url, and the rtf rows 6
  // and 7 are not counted at all, which gives 2, 1 and 2.
  add_doc(1, "html", "documents/Veda/a.html");
  add_doc(2, "html", "DOCUMENTS/Upa/b.html");  // LIKE ignores the case
  add_doc(3, "html", "documents/3.html");
  add_doc(4, "html", nullptr);
  add_doc(5, "html", "");
  add_doc(6, "rtf", "documents/Rtf/c.html");
  add_doc(7, "rtf", nullptr);

  auto res = api.client().Get("/api/admin/r2-migration-status");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  // The start-up step ran with the peer configured, so the flag is set.
  EXPECT_EQ(R"({"pending": 2, "migrated": 1, "no_url": 2, "flag_set": true})", res->body);

  // The reset clears only the flag; the counts read afterwards are unchanged.
  res = post("/api/admin/reset-r2-migration");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  EXPECT_EQ(R"({"ok": true, "message": "Migration flag cleared. Restart the app to re-run."})",
            res->body);
  res = api.client().Get("/api/admin/r2-migration-status");
  EXPECT_EQ(R"({"pending": 2, "migrated": 1, "no_url": 2, "flag_set": false})", res->body);
}

class KeyMigrationTest : public ObjectStoreAdminTest {
 protected:
  // Its peer is started with a fail rule for copy, which in the test below refuses exactly one
  // copy, row 5's.
  KeyMigrationTest() : ObjectStoreAdminTest({"--fail", "/r2/copy:500:3:3"}) {}
};

// Migration takes rtf rows too: total 5 covers rows 1 to 5, row 6 already having its id key. Row 3
// has no object under either key, so its URL becomes NULL and it still counts as migrated; row 4
// finds only documents/4.html and is repointed without a copy; row 5's copy fails, so it is the
// one error and keeps its old key and object.
TEST_F(KeyMigrationTest, MovesRowByRowAndARerunFinishesTheFailedOne) {
  ASSERT_TRUE(peer.started());
  upload_bytes("A", "documents/Veda/a.html");
  upload_bytes("B", "Documents/Old/b.html");
  upload_bytes("D", "documents/4.html");  // the copy of an earlier, interrupted move
  upload_bytes("E", "documents/Fail/e.html");
  add_doc(1, "html", "documents/Veda/a.html");
  add_doc(2, "rtf", "Documents/Old/b.html");
  add_doc(3, "html", "documents/Gone/c.html");  // no object under either key
  add_doc(4, "html", "documents/Half/d.html");
  add_doc(5, "html", "documents/Fail/e.html");  // its copy fails once
  add_doc(6, "html", "documents/6.html");
  // Deleting the setting clears the migration flag; the run sets it again, as the later status
  // with flag_set true shows.
  api.exec("DELETE FROM settings WHERE key = 'r2_id_key_migration'");
  const size_t before = peer.requests().size();

  auto res = post("/api/admin/run-r2-migration");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  EXPECT_EQ("application/x-ndjson", res->get_header_value("Content-Type"));
  EXPECT_EQ((std::vector<std::string>{
                R"({"type": "start", "total": 5})",
                R"({"type": "progress", "done": 1, "total": 5, "migrated": 1, "errors": 0})",
                R"({"type": "progress", "done": 2, "total": 5, "migrated": 2, "errors": 0})",
                R"({"type": "progress", "done": 3, "total": 5, "migrated": 3, "errors": 0})",
                R"({"type": "progress", "done": 4, "total": 5, "migrated": 4, "errors": 0})",
                R"({"type": "progress", "done": 5, "total": 5, "migrated": 4, "errors": 1})",
                R"({"type": "done", "migrated": 4, "errors": 1, "total": 5})"}),
            body_lines(res));
  // A row with an object is moved by checking for the old key, copying to documents/<id>.html and
  // deleting the old key, with the token on both writes. Row 3 checks both keys and finds neither,
  // and row 4 finds only its new key.
  EXPECT_EQ((std::vector<std::string>{
                "/r2/exists documents/Veda/a.html 200",
                "/r2/copy documents/Veda/a.html documents/1.html token:ok 200",
                "/r2/delete documents/Veda/a.html token:ok 200",
                "/r2/exists Documents/Old/b.html 200",
                "/r2/copy Documents/Old/b.html documents/2.html token:ok 200",
                "/r2/delete Documents/Old/b.html token:ok 200",
                "/r2/exists documents/Gone/c.html 200",
                "/r2/exists documents/3.html 200",
                "/r2/exists documents/Half/d.html 200",
                "/r2/exists documents/4.html 200",
                "/r2/exists documents/Fail/e.html 200",
                "/r2/copy 500",  // refused before the peer reads the body
            }),
            calls_after(before));
  // COALESCE shows NULL storage URLs as "-".
  EXPECT_EQ((std::vector<std::string>{"1 documents/1.html", "2 documents/2.html", "3 -",
                                      "4 documents/4.html", "5 documents/Fail/e.html",
                                      "6 documents/6.html"}),
            strings(api.db(), "SELECT id || ' ' || COALESCE(storage_url, '-') FROM docs ORDER BY id"));
  EXPECT_EQ("A", bytes_of("documents/1.html"));
  EXPECT_EQ("B", bytes_of("documents/2.html"));
  EXPECT_FALSE(stored("documents/Veda/a.html"));
  EXPECT_FALSE(stored("Documents/Old/b.html"));
  EXPECT_EQ("E", bytes_of("documents/Fail/e.html"));
  // Counts html rows only: row 5 pending; rows 1, 4 and 6 migrated (row 2 is rtf); row 3 now has
  // no URL.
  EXPECT_EQ(R"({"pending": 1, "migrated": 3, "no_url": 1, "flag_set": true})",
            api.client().Get("/api/admin/r2-migration-status")->body);

  // The route never reads the flag: a second run takes the row that failed.
  res = post("/api/admin/run-r2-migration");
  EXPECT_EQ((std::vector<std::string>{
                R"({"type": "start", "total": 1})",
                R"({"type": "progress", "done": 1, "total": 1, "migrated": 1, "errors": 0})",
                R"({"type": "done", "migrated": 1, "errors": 0, "total": 1})"}),
            body_lines(res));
  EXPECT_EQ("documents/5.html", strings(api.db(), "SELECT storage_url FROM docs WHERE id = 5").at(0));
  EXPECT_EQ("E", bytes_of("documents/5.html"));
  EXPECT_FALSE(stored("documents/Fail/e.html"));

  // Nothing left: the single zero line.
  res = post("/api/admin/run-r2-migration");
  EXPECT_EQ((std::vector<std::string>{R"({"type": "done", "migrated": 0, "errors": 0, "total": 0})"}),
            body_lines(res));
}

class OrphanCleanupTest : public ObjectStoreAdminTest {
 protected:
  // Its peer is started with a fail rule for delete, which in the test below refuses the second
  // deletion.
  OrphanCleanupTest() : ObjectStoreAdminTest({"--fail", "/r2/delete:500:2:2"}) {}
};

// Eight objects at two per page take four list calls, and each call after the first passes the
// last key of the previous page as its cursor: documents/1.html, documents/5.html,
// documents/Named/y.html. Three are orphans; the refused deletion raises errors without raising
// deleted, and its object is the one the second run finds alone.
TEST_F(OrphanCleanupTest, ReadsEveryPageThenDeletesOnlyUnnamedObjects) {
  ASSERT_TRUE(peer.started());
  for (const char* key : {"db/seed.db", "documents/1.html", "documents/2.html", "documents/5.html",
                          "documents/9.html", "documents/Named/y.html", "documents/Old/x.html",
                          "other/z.bin"}) {
    upload_bytes("x", key);
  }
  add_doc(1, "html", "documents/1.html");
  add_doc(2, "html", nullptr);  // its upload is done, its key not yet recorded
  add_doc(3, "html", "documents/Named/y.html");
  add_doc(5, "html", "documents/5.html");
  api.exec("DELETE FROM docs WHERE id = 5");  // id 5 was handed out; 9 was not
  const size_t before = peer.requests().size();

  auto res = post("/api/admin/cleanup-r2-orphans");
  ASSERT_TRUE(res);
  EXPECT_EQ("application/x-ndjson", res->get_header_value("Content-Type"));
  EXPECT_EQ((std::vector<std::string>{
                R"({"type": "status", "message": "Listing R2 objects\u2026"})",
                R"({"type": "start", "total_r2": 8, "orphans": 3})",
                R"({"type": "progress", "deleted": 1, "errors": 0, "total": 3})",
                R"({"type": "progress", "deleted": 1, "errors": 1, "total": 3})",
                R"({"type": "progress", "deleted": 2, "errors": 1, "total": 3})",
                R"({"type": "done", "deleted": 2, "errors": 1, "kept": 5})"}),
            body_lines(res));
  EXPECT_EQ((std::vector<std::string>{
                "/r2/list - 200",
                "/r2/list documents/1.html 200",
                "/r2/list documents/5.html 200",
                "/r2/list documents/Named/y.html 200",
                "/r2/delete documents/5.html token:ok 200",
                "/r2/delete 500",
                "/r2/delete other/z.bin token:ok 200",
            }),
            calls_after(before));
  EXPECT_FALSE(stored("documents/5.html"));
  EXPECT_FALSE(stored("other/z.bin"));
  for (const char* key : {"db/seed.db", "documents/1.html", "documents/2.html", "documents/9.html",
                          "documents/Named/y.html", "documents/Old/x.html"}) {
    EXPECT_TRUE(stored(key)) << key;
  }

  // Only the object whose deletion failed is left to delete.
  res = post("/api/admin/cleanup-r2-orphans");
  EXPECT_EQ((std::vector<std::string>{
                R"({"type": "status", "message": "Listing R2 objects\u2026"})",
                R"({"type": "start", "total_r2": 6, "orphans": 1})",
                R"({"type": "progress", "deleted": 1, "errors": 0, "total": 1})",
                R"({"type": "done", "deleted": 1, "errors": 0, "kept": 5})"}),
            body_lines(res));
  res = post("/api/admin/cleanup-r2-orphans");
  EXPECT_EQ((std::vector<std::string>{
                R"({"type": "status", "message": "Listing R2 objects\u2026"})",
                R"({"type": "start", "total_r2": 5, "orphans": 0})",
                R"({"type": "done", "deleted": 0, "errors": 0, "kept": 5})"}),
            body_lines(res));
}

class CleanupRecheckTest : public ObjectStoreAdminTest {
 protected:
  // Its peer keeps the first delete call waiting until the test releases it.
  CleanupRecheckTest() : ObjectStoreAdminTest({}, {{"/r2/delete", 1, 1}}) {}
};

// Both objects are orphans when the listing is read. Row 7 is committed while the first deletion
// is held, so the recheck before the second deletion keeps b: that progress line counts it as
// neither deleted nor an error, the done line reports it as kept, and only one delete ever reaches
// the peer.
TEST_F(CleanupRecheckTest, RowCommittedDuringTheDeletionsKeepsItsObject) {
  ASSERT_TRUE(peer.started());
  upload_bytes("a", "documents/Old/a.html");
  upload_bytes("b", "documents/Old/b.html");
  std::vector<std::string> lines;
  std::thread stream = post_in_background("/api/admin/cleanup-r2-orphans", &lines);
  // The peer holds the first deletion while the second orphan gets its row.
  EXPECT_TRUE(peer.wait_held("/r2/delete"));
  add_doc(7, "html", "documents/Old/b.html");
  peer.release("/r2/delete");
  stream.join();

  EXPECT_EQ((std::vector<std::string>{
                R"({"type": "status", "message": "Listing R2 objects\u2026"})",
                R"({"type": "start", "total_r2": 2, "orphans": 2})",
                R"({"type": "progress", "deleted": 1, "errors": 0, "total": 2})",
                R"({"type": "progress", "deleted": 1, "errors": 0, "total": 2})",
                R"({"type": "done", "deleted": 1, "errors": 0, "kept": 1})"}),
            lines);
  EXPECT_FALSE(stored("documents/Old/a.html"));
  EXPECT_EQ("b", bytes_of("documents/Old/b.html"));
  EXPECT_EQ(1u, peer.requests_to("/r2/delete").size());
}

// Each orphan is decided on the file's own change counter: a row committed
// on any other connection just before the decision keeps its object, with
// no time having to pass.
TEST(LibraryObjectNamesTest, ACommitOnAnyOtherConnectionIsSeenAtTheNextDecision) {
  ApiHarness api;
  Database db = api.db();
  // keeps() answers from names read at construction or at the last refresh(); each case must be
  // false before its insert and true after the refresh.
  service::LibraryObjectNames names(db);
  struct Case {
    const char* what;
    bool outside;  // committed past this process's own bookkeeping, as another process does
    const char* key;
  };
  const Case cases[] = {
      {"another process", true, "documents/Old/x.html"},
      {"another connection of this process", false, "documents/Old/y.html"},
  };
  // The ids start past those of the other tests' rows, each case taking the next one.
  int id = 40;
  for (const Case& c : cases) {
    EXPECT_FALSE(names.keeps(c.key)) << c.what;
    const std::string n = std::to_string(++id);
    const std::string insert =
        "INSERT INTO docs (id, folder_path, title, body, rel_path, storage_url) VALUES (" + n +
        ", '', 't', '', 'r" + n + "', '" + c.key + "')";
    if (c.outside) {
      // A raw connection opened on the file itself is one the service's own bookkeeping never
      // sees; sqlite3_exec commits the insert, and the connection is closed before refresh().
      sqlite3* raw = nullptr;
      ASSERT_EQ(SQLITE_OK, sqlite3_open(api.db_path().c_str(), &raw));
      EXPECT_EQ(SQLITE_OK, sqlite3_exec(raw, insert.c_str(), nullptr, nullptr, nullptr));
      sqlite3_close(raw);
    } else {
      api.exec(insert);
    }
    names.refresh();
    EXPECT_TRUE(names.keeps(c.key)) << c.what;
  }
}

class StreamsOneAtATimeTest : public ObjectStoreAdminTest {
 protected:
  // Its peer keeps the listing call waiting until released.
  StreamsOneAtATimeTest() : ObjectStoreAdminTest({}, {{"/r2/list"}}) {}
};

TEST_F(StreamsOneAtATimeTest, MigrationWaitsForTheCleanup) {
  ASSERT_TRUE(peer.started());
  upload_bytes("a", "documents/Old/a.html");
  add_doc(1, "html", "documents/Old/a.html");
  std::vector<std::string> cleanup, migration;
  std::thread stream = post_in_background("/api/admin/cleanup-r2-orphans", &cleanup);
  // The migration comes while the peer holds the cleanup's listing, and the
  // listing goes on once the migration waits for its turn.
  EXPECT_TRUE(peer.wait_held("/r2/list"));
  std::thread migrate = post_in_background("/api/admin/run-r2-migration", &migration);
  // The count of admin streams running or waiting reaches 2 only once the migration has arrived
  // and waits its turn, so the listing is released after that point.
  EXPECT_TRUE(test::wait_until([] { return service::_object_store_streams() == 2; }));
  peer.release("/r2/list");
  stream.join();
  migrate.join();

  ASSERT_FALSE(migration.empty());
  // The cleanup kept the object because row 1 names it, so the migration, running afterwards,
  // still finds and moves it.
  EXPECT_EQ(R"({"type": "done", "migrated": 1, "errors": 0, "total": 1})", migration.back());
  ASSERT_FALSE(cleanup.empty());
  EXPECT_EQ(R"({"type": "done", "deleted": 0, "errors": 0, "kept": 1})", cleanup.back());
  // The migration's first call came only after the listing was answered.
  std::vector<std::string> paths;
  for (const Json& r : peer.requests()) paths.push_back(r["path"].get<std::string>());
  const auto list = std::find(paths.begin(), paths.end(), "/r2/list");
  const auto exists = std::find(paths.begin(), paths.end(), "/r2/exists");
  ASSERT_NE(paths.end(), exists);
  // The first listing call comes before the migration's first existence check.
  EXPECT_LT(list - paths.begin(), exists - paths.begin());
}

// A listing whose truncated pages never give a new cursor ends the stream
// before any deletion.
TEST(CleanupStuckListingTest, EndsWithAnErrorAndDeletesNothing) {
  struct Case {
    const char* cursor;  // what every page sends; "-" leaves the member out
    size_t list_calls;
  };
  // Three objects fill more than one page, so the first page is truncated. With "c1" the second
  // call gets the same cursor back, so two list calls are made; with an empty or absent cursor the
  // route stops after one.
  const Case cases[] = {{"c1", 2}, {"", 1}, {"-", 1}};
  for (const Case& c : cases) {
    WorkerPeer peer(peer_options({"--list-stuck-cursor", c.cursor}));
    ASSERT_TRUE(peer.started());
    ApiHarness api;
    upload_bytes("x", "orphan/a");
    upload_bytes("x", "orphan/b");
    upload_bytes("x", "orphan/c");
    auto res = api.client().Post("/api/admin/cleanup-r2-orphans", "", "application/json");
    EXPECT_EQ((std::vector<std::string>{
                  R"({"type": "status", "message": "Listing R2 objects\u2026"})",
                  R"({"type": "error", "message": "The object listing does not advance: a truncated page gave no new cursor"})"}),
              body_lines(res))
        << c.cursor;
    EXPECT_EQ(c.list_calls, peer.requests_to("/r2/list").size()) << c.cursor;
    EXPECT_TRUE(peer.requests_to("/r2/delete").empty()) << c.cursor;
  }
}

// Without a worker URL or an app token both streams give one line.
TEST(ObjectStoreNotConfiguredTest, BothStreamsAnswerOneErrorLine) {
  // The snapshot is restored at the end. Case 0 has no worker URL and case 1 no app token, and
  // each case builds its own harness after replacing the config.
  const ConfigValues saved = *config().snapshot();
  for (int missing = 0; missing < 2; ++missing) {
    ConfigValues values = saved;
    values.worker_url = missing == 0 ? "" : "https://127.0.0.1:9";
    values.app_token = missing == 1 ? "" : "token";
    config().replace_for_testing(values);
    ApiHarness api;
    for (const char* path : {"/api/admin/run-r2-migration", "/api/admin/cleanup-r2-orphans"}) {
      auto res = api.client().Post(path, "", "application/json");
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(200, res->status) << path;
      // The stream is a single NDJSON line, ending in a newline, with status 200.
      EXPECT_EQ("{\"type\": \"error\", \"message\": \"R2 not configured\"}\n", res->body)
          << path << " " << missing;
    }
  }
  config().replace_for_testing(saved);
}

}  // namespace
}  // namespace ombrel::testing
