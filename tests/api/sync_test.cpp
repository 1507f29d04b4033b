// Shared database status, push and pull over HTTP against the loopback
// database server over TLS, with the device registered: an editor's library
// and a second device's library, each a real migrated file. Covers the
// stream texts, the patch chain and the whole-file paths, hostile and
// failing patches, unpublished local changes through pulls and slow pushes,
// broken downloads that leave the library byte for byte, and the
// replacement of a library in write-ahead logging while connections come
// and go.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ombrel/core/config.h"
#include "ombrel/core/outside_call.h"
#include "service/db/connection.h"
#include "service/db/file_swap.h"
#include "service/stored_copies.h"
#include "service/sync/sync.h"
#include "tests/support/api_harness.h"
#include "tests/support/dbserver_peer.h"
#include "tests/support/library_rows.h"
#include "tests/support/process_memory.h"
#include "tests/support/serve_in_background.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace ombrel::testing {
namespace {

namespace fs = std::filesystem;
using test::DbServerPeer;
using test::DbServerPeerOptions;

constexpr char kEmail[] = "user@example.org";

std::vector<Json> events_of(const std::vector<std::string>& lines) {
  std::vector<Json> out;
  for (const std::string& line : lines) out.push_back(Json::parse(line, nullptr, false));
  return out;
}

std::string setting(const ApiHarness& api, const std::string& key) {
  std::vector<std::string> v =
      column_texts(api.db(), "SELECT ifnull(value, '<null>') FROM settings WHERE key = '" + key + "'");
  return v.empty() ? "<none>" : v[0];
}

std::vector<std::string> op_log(const ApiHarness& api) {
  return column_texts(api.db(), "SELECT sql_text FROM op_log ORDER BY id");
}

std::vector<std::string> titles(const ApiHarness& api) {
  return column_texts(api.db(), "SELECT id || ':' || title FROM docs ORDER BY id");
}

void add_doc(const ApiHarness& api, int id, const std::string& title, const std::string& body) {
  api.exec("INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (" + std::to_string(id) +
           ", '', '" + title + "', '" + body + "', 'r" + std::to_string(id) + "')");
}

class SyncTest : public ::testing::Test {
 protected:
  SyncTest() : peer_(peer_options()) { peer_.register_device(kEmail); }

  static DbServerPeerOptions peer_options() {
    DbServerPeerOptions o;
    o.allow = {kEmail};
    return o;
  }

  static std::vector<std::string> post_lines(ApiHarness& api, const std::string& path) {
    auto res = api.client().Post(path);
    EXPECT_TRUE(res);
    if (res) {
      EXPECT_EQ(200, res->status);
      EXPECT_EQ("application/x-ndjson", res->get_header_value("Content-Type"));
    }
    return body_lines(res);
  }
  static std::vector<Json> post_events(ApiHarness& api, const std::string& path) {
    return events_of(post_lines(api, path));
  }
  static Json last(const std::vector<Json>& events) {
    return events.empty() ? Json() : events.back();
  }
  static std::vector<std::string> types(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(e.value("type", "?"));
    return out;
  }

  // The editor's library published as version 1 (one document, Alpha).
  void publish_first() {
    add_doc(editor_, 1, "Alpha", "oldword in the first text");
    editor_.exec("DELETE FROM op_log");  // version 0 and an empty log: the whole file
    std::vector<Json> push = post_events(editor_, "/api/admin/db-push");
    ASSERT_EQ("done", last(push).value("type", "")) << push.back();
    ASSERT_EQ(1, last(push).value("version", 0));
  }

  // One more published version: `sql` run on the editor's library, pushed
  // as a patch.
  void publish_patch(const std::string& sql) {
    editor_.exec(sql);
    std::vector<Json> push = post_events(editor_, "/api/admin/db-push");
    ASSERT_EQ("done", last(push).value("type", "")) << last(push);
  }

  // The second device brought to the server's version by a whole download.
  void reader_pulls_whole() {
    std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
    ASSERT_EQ("Database updated.", last(pull).value("message", "")) << last(pull);
  }

  std::string patch_file(int from) const {
    return peer_.data_dir() + "/patches/" + std::to_string(from) + ".sql";
  }
  std::string server_copy() const {
    for (const auto& entry : fs::directory_iterator(peer_.data_dir() + "/db")) {
      if (entry.path().extension() == ".db") return entry.path().string();
    }
    return "";
  }
  // Starts the peer again holding its first call of `path` until release().
  bool restart_holding(const std::string& path) {
    return peer_.restart(test::hold_arguments(peer_.dir().path(), {{path, 1, 1}}));
  }

  DbServerPeer peer_;
  ApiHarness editor_;
  ApiHarness reader_;
};

// ---- Push ----

TEST_F(SyncTest, PushNeedsAnEditorTokenAndAServer) {
  struct Case {
    const char* what;
    std::function<void(ConfigValues&)> change;
    const char* line;
  };
  const Case cases[] = {
      {"no editor token", [](ConfigValues& v) { v.editor_token = ""; },
       R"({"type": "error", "message": "OMBREL_EDITOR_TOKEN not set."})"},
      {"no server URL", [](ConfigValues& v) { v.db_server_url = ""; },
       R"({"type": "error", "message": "OMBREL_DB_SERVER_URL / OMBREL_DB_SERVER_TOKEN not set."})"},
      {"no server token", [](ConfigValues& v) { v.db_server_token = ""; },
       R"({"type": "error", "message": "OMBREL_DB_SERVER_URL / OMBREL_DB_SERVER_TOKEN not set."})"},
  };
  const ConfigValues saved = *config().snapshot();
  for (const Case& c : cases) {
    ConfigValues v = saved;
    c.change(v);
    config().replace_for_testing(v);
    for (const char* path : {"/api/admin/db-push", "/api/admin/db-force-push"}) {
      EXPECT_EQ(std::vector<std::string>{c.line}, post_lines(editor_, path)) << c.what << " " << path;
    }
  }
  config().replace_for_testing(saved);
  EXPECT_TRUE(peer_.requests_to("/db/latest").empty());
}

TEST_F(SyncTest, FirstPushUploadsTheFileThenPatchesThenNothing) {
  add_doc(editor_, 1, "Alpha", "text");
  // Rows in the log go as a patch, which a server without a database refuses.
  std::vector<Json> refused = post_events(editor_, "/api/admin/db-push");
  EXPECT_EQ("HTTP 409: No database on server yet: upload one first", last(refused).value("message", ""));
  EXPECT_EQ("0", setting(editor_, "db_version"));
  editor_.exec("DELETE FROM op_log");
  std::vector<std::string> lines = post_lines(editor_, "/api/admin/db-push");
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(R"({"type": "status", "message": "Preparing\u2026"})", lines[0]);
  EXPECT_EQ(0u, lines[1].find(R"({"type": "status", "message": "Uploading full DB (0.)"))
      << lines[1];
  EXPECT_NE(std::string::npos, lines[1].find(R"( MB)\u2026"})")) << lines[1];
  Json done = Json::parse(lines[2]);
  EXPECT_EQ("done", done["type"]);
  EXPECT_TRUE(done["uploadedAt"].is_string() && !done["uploadedAt"].get<std::string>().empty());
  EXPECT_EQ(1, done["version"]);
  EXPECT_EQ("1", setting(editor_, "db_version"));
  EXPECT_TRUE(op_log(editor_).empty());
  EXPECT_NE("0", setting(editor_, "last_push_mtime"));
  Json put = peer_.requests_to("/db/latest").back();
  EXPECT_EQ("PUT", put["method"]);
  EXPECT_EQ("0", put["from_version"]);
  EXPECT_EQ(kEmail, put["client_email"]);
  EXPECT_FALSE(fs::exists(editor_.db_path() + ".push_snapshot"));

  add_doc(editor_, 2, "Beta", "more");
  lines = post_lines(editor_, "/api/admin/db-push");
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(0u, lines[1].find(R"({"type": "status", "message": "Sending patch (0.)")) << lines[1];
  EXPECT_NE(std::string::npos, lines[1].find(R"( KB)\u2026"})"));
  EXPECT_EQ(2, Json::parse(lines[2])["version"]);
  EXPECT_TRUE(op_log(editor_).empty());
  std::string patch = read_file(patch_file(1));
  EXPECT_EQ(0u, patch.find("BEGIN;\nINSERT OR REPLACE INTO ")) << patch;
  EXPECT_EQ("\nCOMMIT;\n", patch.substr(patch.size() - 9));

  EXPECT_EQ((std::vector<std::string>{
                R"({"type": "status", "message": "Preparing\u2026"})",
                R"({"type": "done", "uploadedAt": "", "message": "Nothing to push \u2014 no local changes.", "version": 2})"}),
            post_lines(editor_, "/api/admin/db-push"));
}

TEST_F(SyncTest, ForcedPushUploadsTheWholeFileAndDropsTheRowsItHeld) {
  publish_first();
  add_doc(editor_, 2, "Beta", "more");
  ASSERT_FALSE(op_log(editor_).empty());
  std::vector<Json> push = post_events(editor_, "/api/admin/db-force-push");
  ASSERT_EQ((std::vector<std::string>{"status", "status", "done"}), types(push));
  EXPECT_EQ(0u, push[1].value("message", "").find("Uploading full DB ("));
  EXPECT_EQ(2, last(push)["version"]);
  EXPECT_TRUE(op_log(editor_).empty());
  EXPECT_EQ(2u, peer_.requests_to("/db/latest").size());
  EXPECT_TRUE(peer_.requests_to("/db/apply-patch").empty());
  // The server's file holds Beta: a whole pull of it shows the document.
  reader_pulls_whole();
  EXPECT_EQ((std::vector<std::string>{"1:Alpha", "2:Beta"}), titles(reader_));
}

TEST_F(SyncTest, EditsMadeDuringASlowPushStayInTheLog) {
  publish_first();
  for (const char* route : {"/api/admin/db-push", "/api/admin/db-force-push"}) {
    const std::string stalled = std::string(route) == "/api/admin/db-push" ? "/db/apply-patch" : "/db/latest";
    ASSERT_TRUE(restart_holding(stalled));
    editor_.exec("UPDATE docs SET title = 'Sent' WHERE id = 1");
    std::vector<Json> push;
    std::thread pushing([&] { push = post_events(editor_, route); });
    EXPECT_TRUE(peer_.wait_held(stalled));
    editor_.exec("UPDATE docs SET title = 'Later' WHERE id = 1");
    peer_.release(stalled);
    pushing.join();
    ASSERT_EQ("done", last(push).value("type", "")) << route << " " << last(push);
    std::vector<std::string> log = op_log(editor_);
    ASSERT_EQ(1u, log.size()) << route;
    EXPECT_NE(std::string::npos, log[0].find("'Later'")) << route << ": " << log[0];
    editor_.exec("DELETE FROM op_log");
  }
}

TEST_F(SyncTest, AFailedPushChangesNothing) {
  publish_first();
  add_doc(editor_, 2, "Beta", "more");
  const std::vector<std::string> log = op_log(editor_);
  ASSERT_TRUE(peer_.restart({"--fail", "/db/apply-patch:409"}));
  std::vector<Json> push = post_events(editor_, "/api/admin/db-push");
  EXPECT_EQ(Json::parse(R"({"type": "error", "message": "HTTP 409: injected failure"})"), last(push));
  EXPECT_EQ(log, op_log(editor_));
  EXPECT_EQ("1", setting(editor_, "db_version"));
}

TEST_F(SyncTest, ASecondSyncWhileOneRunsEndsAtOnce) {
  publish_first();
  ASSERT_TRUE(restart_holding("/db/status"));
  std::vector<Json> first;
  std::thread pulling([&] { first = post_events(reader_, "/api/admin/db-pull"); });
  EXPECT_TRUE(peer_.wait_held("/db/status"));
  const std::string busy = R"({"type": "error", "message": "Another sync is already running."})";
  EXPECT_EQ(std::vector<std::string>{busy}, post_lines(editor_, "/api/admin/db-push"));
  // Another client of the same library (one client sends one request at a
  // time).
  httplib::Client other("127.0.0.1", reader_.port());
  other.set_read_timeout(60, 0);
  EXPECT_EQ(std::vector<std::string>{busy}, body_lines(other.Post("/api/admin/db-pull")));
  // The first-launch download on request takes the same slot.
  EXPECT_EQ(Json::parse(R"({"ok": true, "message": "already in progress"})"),
            body_json(other.Post("/api/bootstrap-download")));
  peer_.release("/db/status");
  pulling.join();
  EXPECT_EQ("Database updated.", last(first).value("message", ""));
}

// ---- Whole-file pull ----

// A device's queue of stored copies to upload is its own: never in a patch
// or a pushed file, and kept across a whole pull for the documents whose
// text the pulled copy has too.
TEST_F(SyncTest, DueStoredCopiesStayOnTheDevice) {
  auto record = [](ApiHarness& api, std::int64_t id, const std::string& body) {
    Database db = api.db();
    service::record_due_copy(db, id, body,
                             service::DueCopy{"documents/" + std::to_string(id) + ".html",
                                              "<p>duepagetext " + body + "</p>", "text/html", false});
    db.commit();
  };
  add_doc(editor_, 2, "Beta", "second text");
  record(editor_, 2, "second text");
  publish_first();
  // Not in the change log, so no patch carries it.
  EXPECT_TRUE(op_log(editor_).empty());
  // Not in the pushed file: neither the table nor its text in freed pages.
  const std::string pushed = server_copy();
  ASSERT_FALSE(pushed.empty());
  {
    Database copy(pushed);
    EXPECT_FALSE(copy.table_exists("pending_uploads"));
  }
  EXPECT_EQ(std::string::npos, read_file(pushed).find("duepagetext"));
  EXPECT_EQ(1, query_count(editor_.db(), "SELECT COUNT(*) FROM pending_uploads"));

  // A whole pull keeps the record of a document the copy has with the same
  // text, and drops one whose text the copy has changed.
  record(reader_, 1, "oldword in the first text");
  record(reader_, 2, "a text another device replaced");
  reader_pulls_whole();
  EXPECT_EQ((std::vector<std::string>{"1"}),
            column_texts(reader_.db(), "SELECT doc_id FROM pending_uploads ORDER BY doc_id"));
}

TEST_F(SyncTest, WholePullCarriesSettingsAndKeepsUnpublishedChanges) {
  editor_.exec("INSERT INTO settings (key, value) VALUES ('server_only', 'yes')");
  editor_.exec("INSERT INTO doc_chunks (id, doc_id, chunk_index, chunk_text) VALUES (1, 1, 0, 'server passage')");
  publish_first();
  reader_.exec("INSERT INTO settings (key, value) VALUES ('research_pref', 'deep')");
  reader_.exec("UPDATE settings SET value = NULL WHERE key = 'last_push_mtime'");
  add_doc(reader_, 7, "Mine", "unpublished words");
  add_doc(reader_, 8, "Also", "more words");
  // Passage rows as an import writes them (not in the log): document 7's id
  // is free in the server's copy, document 8's is the server's own.
  reader_.exec("INSERT INTO doc_chunks (id, doc_id, chunk_index, chunk_text, language) "
               "VALUES (900, 7, 0, 'unpublished words', 'en'), (1, 8, 0, 'more words', 'en')");
  const std::vector<std::string> local_log = op_log(reader_);
  ASSERT_FALSE(local_log.empty());

  std::vector<std::string> lines = post_lines(reader_, "/api/admin/db-pull");
  std::vector<Json> pull = events_of(lines);
  ASSERT_GE(pull.size(), 5u);
  EXPECT_EQ(R"({"type": "status", "message": "Checking server\u2026"})", lines[0]);
  EXPECT_EQ(0u, lines[1].find(R"({"type": "status", "message": "Downloading 0.)")) << lines[1];
  EXPECT_EQ(R"({"type": "status", "message": "Merging local settings\u2026"})", lines[lines.size() - 2]);
  EXPECT_EQ(R"({"type": "done", "message": "Database updated.", "version": 1})", lines.back());
  std::int64_t previous = -1;
  for (size_t i = 2; i + 2 < pull.size(); ++i) {
    ASSERT_EQ("progress", pull[i]["type"]);
    EXPECT_GT(pull[i]["pct"].get<std::int64_t>(), previous);  // only when it changes
    previous = pull[i]["pct"];
  }
  EXPECT_EQ(100, previous);

  EXPECT_EQ((std::vector<std::string>{"1:Alpha", "7:Mine", "8:Also"}), titles(reader_));
  EXPECT_EQ(local_log, op_log(reader_));
  // Document 7 keeps its passage; document 8's could not keep its id and is
  // marked for the start-up pass, which makes it anew.
  EXPECT_EQ((std::vector<std::string>{"1:1:server passage", "900:7:unpublished words"}),
            column_texts(reader_.db(), "SELECT id || ':' || doc_id || ':' || chunk_text "
                                       "FROM doc_chunks ORDER BY id"));
  EXPECT_EQ((std::vector<std::string>{"8"}),
            column_texts(reader_.db(), "SELECT doc_id FROM pending_passages ORDER BY doc_id"));
  EXPECT_EQ(1, query_count(reader_.db(), "SELECT COUNT(*) FROM docs_fts WHERE docs_fts MATCH 'unpublished'"));
  EXPECT_EQ("1", setting(reader_, "db_version"));
  EXPECT_EQ("deep", setting(reader_, "research_pref"));
  EXPECT_EQ("yes", setting(reader_, "server_only"));
  EXPECT_NE("<null>", setting(reader_, "last_push_mtime"));
  EXPECT_EQ((std::vector<std::string>{"wal"}), column_texts(reader_.db(), "PRAGMA journal_mode"));
  EXPECT_EQ((std::vector<std::string>{"ok"}), column_texts(reader_.db(), "PRAGMA integrity_check"));
  EXPECT_FALSE(fs::exists(reader_.db_path() + ".pull_tmp"));

  // Equal versions: nothing is downloaded.
  const size_t downloads = peer_.requests_to("/db/latest").size();
  EXPECT_EQ((std::vector<std::string>{
                R"({"type": "status", "message": "Checking server\u2026"})",
                R"({"type": "done", "message": "Already up to date.", "version": 1})"}),
            post_lines(reader_, "/api/admin/db-pull"));
  EXPECT_EQ(downloads, peer_.requests_to("/db/latest").size());
}

TEST_F(SyncTest, APullBehindTheLocalVersionDownloadsTheWholeFile) {
  publish_first();
  reader_.exec("UPDATE settings SET value = '5' WHERE key = 'db_version'");
  std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
  EXPECT_EQ("Database updated.", last(pull).value("message", "")) << last(pull);
  EXPECT_EQ("1", setting(reader_, "db_version"));
  EXPECT_EQ((std::vector<std::string>{"1:Alpha"}), titles(reader_));
}

TEST_F(SyncTest, BrokenDownloadsLeaveTheLibraryByteForByte) {
  publish_first();
  add_doc(reader_, 3, "Kept", "local");
  // Everything committed into the file itself, so its bytes can be compared.
  {
    Database db = reader_.db();
    service::checkpoint_wal(db);
  }
  const std::string before = read_file(reader_.db_path());
  const std::string copy = server_copy();
  const std::string good = read_file(copy);
  std::string corrupt = good;
  for (size_t i = 4096; i < corrupt.size() && i < 4096 * 3; ++i) corrupt[i] = '\x5a';
  struct Case {
    const char* what;
    std::vector<std::string> peer_args;
    std::string served;  // written over the server's copy; empty: the good one
    const char* error_part;
  };
  const Case cases[] = {
      {"cut mid-body", {"--cut", "/db/latest:20000"}, "", ""},
      {"HTML page", {}, "<html><body>maintenance</body></html>", "not an SQLite database"},
      {"empty body", {}, std::string(), ""},
      {"corrupt pages", {}, corrupt, "database"},
      {"refused status", {"--fail", "/db/latest:503"}, "", "HTTP 503"},
  };
  for (const Case& c : cases) {
    write_file(copy, c.served.empty() && std::string(c.what) != "empty body" ? good : c.served);
    ASSERT_TRUE(peer_.restart(c.peer_args));
    std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
    ASSERT_EQ("error", last(pull).value("type", "")) << c.what << ": " << last(pull);
    EXPECT_NE(std::string::npos, last(pull).value("message", "").find(c.error_part))
        << c.what << ": " << last(pull);
    EXPECT_EQ(before, read_file(reader_.db_path())) << c.what;
    EXPECT_FALSE(fs::exists(reader_.db_path() + ".pull_tmp")) << c.what;
    EXPECT_EQ("0", setting(reader_, "db_version")) << c.what;
  }
  write_file(copy, good);
}

TEST_F(SyncTest, PullStatusFailures) {
  EXPECT_EQ((std::vector<std::string>{
                R"({"type": "status", "message": "Checking server\u2026"})",
                R"({"type": "error", "message": "No database on server yet. Editor must push first."})"}),
            post_lines(reader_, "/api/admin/db-pull"));
  ASSERT_TRUE(peer_.restart({"--fail", "/db/status:403"}));
  EXPECT_EQ((std::vector<std::string>{
                R"({"type": "status", "message": "Checking server\u2026"})",
                R"({"type": "error", "message": "Could not reach DB server: HTTP 403"})"}),
            post_lines(reader_, "/api/admin/db-pull"));
  ConfigValues v = *config().snapshot();
  v.db_server_url = "https://127.0.0.1:1";
  config().replace_for_testing(v);
  std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
  EXPECT_EQ(0u, last(pull).value("message", "").find("Could not reach DB server: ")) << last(pull);
}

// ---- Patch pull ----

TEST_F(SyncTest, PatchChainAppliesInOrderWithProgress) {
  publish_first();
  reader_pulls_whole();
  publish_patch("UPDATE docs SET title = 'Alpha2' WHERE id = 1");
  publish_patch("INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (2, '', 'Beta', 'b', 'r2')");
  publish_patch("INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (3, '', 'Gamma', 'g', 'r3')");
  // An unpublished local document that no patch touches stays, and stays in
  // the log; the patches' own rows go.
  add_doc(reader_, 9, "Local", "mine");
  const std::vector<std::string> local_log = op_log(reader_);

  std::vector<std::string> lines = post_lines(reader_, "/api/admin/db-pull");
  ASSERT_EQ(6u, lines.size()) << lines.back();
  EXPECT_EQ(R"({"type": "status", "message": "Applying 3 patches (0.0 MB)\u2026"})", lines[1]);
  EXPECT_EQ(R"({"type": "progress", "pct": 33})", lines[2]);
  EXPECT_EQ(R"({"type": "progress", "pct": 66})", lines[3]);
  EXPECT_EQ(R"({"type": "progress", "pct": 100})", lines[4]);
  EXPECT_EQ(R"({"type": "done", "message": "Database updated via patches.", "version": 4})", lines[5]);
  EXPECT_EQ((std::vector<std::string>{"1:Alpha2", "2:Beta", "3:Gamma", "9:Local"}), titles(reader_));
  EXPECT_EQ(local_log, op_log(reader_));
  EXPECT_EQ("4", setting(reader_, "db_version"));
  EXPECT_TRUE(peer_.requests_to("/db/latest").size() == 2u);  // the first push and the first pull

  reader_.exec("DELETE FROM op_log");
  publish_patch("DELETE FROM docs WHERE id = 3");
  lines = post_lines(reader_, "/api/admin/db-pull");
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ(R"({"type": "status", "message": "Applying 1 patch (0.0 MB)\u2026"})", lines[1]);
  EXPECT_EQ((std::vector<std::string>{"1:Alpha2", "2:Beta", "9:Local"}), titles(reader_));
  EXPECT_TRUE(op_log(reader_).empty());
}

// Ids are handed out on each device: an unpublished local row that bears
// the key (or a unique value) of a row the server made or changed must not
// replace it. The pull refuses, says what to do, and changes nothing; a
// forced pull takes the server's copy.
TEST_F(SyncTest, PullsRefuseUnpublishedRowsThatClashWithTheServers) {
  editor_.exec("INSERT INTO folders (id, path, name, parent_path) VALUES (1, 'Alpha', 'Alpha', '')");
  publish_first();
  auto folders = [](const ApiHarness& api) {
    return column_texts(api.db(), "SELECT id || ':' || path FROM folders ORDER BY id");
  };
  auto expect_refused = [&](const std::vector<Json>& pull, const char* what) {
    const std::string message = last(pull).value("message", "");
    EXPECT_EQ("error", last(pull).value("type", "")) << what << ": " << last(pull);
    EXPECT_EQ(0u, message.find("Pull refused: unpushed local changes clash with the server's rows"))
        << what << ": " << message;
    EXPECT_NE(std::string::npos, message.find("Push them first, or discard them with a forced pull."))
        << what << ": " << message;
  };
  struct Case {
    const char* what;
    const char* local_sql;
    const char* named;  // the clashing row the message names
  };
  const Case whole_cases[] = {
      {"a folder on the server's id",
       "INSERT INTO folders (id, path, name, parent_path) VALUES (1, 'MyNotes', 'MyNotes', '')",
       "folders 1"},
      {"a folder on the server's path",
       "INSERT INTO folders (id, path, name, parent_path) VALUES (5, 'Alpha', 'Alpha', 'x')",
       "folders 5"},
      {"a document on the server's id",
       "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (1, '', 'Mine', 'm', 'm1')",
       "docs 1"},
  };
  // Whole pulls at version 0: the file stays byte for byte.
  for (const Case& c : whole_cases) {
    reader_.exec("DELETE FROM folders; DELETE FROM docs; DELETE FROM op_log");
    reader_.exec(c.local_sql);
    {
      Database db = reader_.db();
      service::checkpoint_wal(db);
    }
    const std::string before = read_file(reader_.db_path());
    std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
    expect_refused(pull, c.what);
    EXPECT_NE(std::string::npos, last(pull).value("message", "").find(c.named)) << c.what;
    EXPECT_EQ(before, read_file(reader_.db_path())) << c.what;
    EXPECT_FALSE(fs::exists(reader_.db_path() + ".pull_tmp")) << c.what;
  }
  // The server's copy itself is untouched by the refusals.
  EXPECT_EQ((std::vector<std::string>{"1:Alpha"}),
            column_texts(Database(server_copy()), "SELECT id || ':' || path FROM folders"));

  // A forced pull discards the local change: the server's rows and an
  // empty log.
  std::vector<Json> forced = post_events(reader_, "/api/admin/db-force-pull");
  ASSERT_EQ("Database updated.", last(forced).value("message", "")) << last(forced);
  EXPECT_EQ((std::vector<std::string>{"1:Alpha"}), folders(reader_));
  EXPECT_EQ((std::vector<std::string>{"1:Alpha"}), titles(reader_));
  EXPECT_TRUE(op_log(reader_).empty());

  // Patch pulls, all or nothing: the first patch touches no local row, the
  // second makes the row the device made on its own.
  publish_patch("UPDATE docs SET title = 'Alpha2' WHERE id = 1");
  publish_patch("INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (2, '', 'Theirs', 't', 'r2')");
  add_doc(reader_, 2, "Mine", "mine");
  const std::vector<std::string> local_log = op_log(reader_);
  std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
  expect_refused(pull, "patch pull");
  EXPECT_NE(std::string::npos, last(pull).value("message", "").find("docs 2"));
  EXPECT_EQ((std::vector<std::string>{"1:Alpha", "2:Mine"}), titles(reader_));
  EXPECT_EQ("1", setting(reader_, "db_version"));
  EXPECT_EQ(local_log, op_log(reader_));
  // A local edit of a row a patch changes clashes too.
  reader_.exec("DELETE FROM docs WHERE id = 2; DELETE FROM op_log");
  reader_.exec("UPDATE docs SET title = 'LocalTitle' WHERE id = 1");
  pull = post_events(reader_, "/api/admin/db-pull");
  expect_refused(pull, "patch over a local edit");
  EXPECT_EQ((std::vector<std::string>{"1:LocalTitle"}), titles(reader_));
  EXPECT_EQ("1", setting(reader_, "db_version"));
}

// Rows of every kind of key the change log writes: a text key and a key of
// three columns, with quotes in the text. Those only this device has are
// carried; one the server has otherwise is a clash.
TEST_F(SyncTest, WholePullChecksTextAndCompositeKeys) {
  editor_.exec("INSERT INTO works (id, title) VALUES (1, 'Gita'), (2, 'Upanishad');"
               "INSERT INTO authors (id, name) VALUES (1, 'Vyasa');"
               "INSERT INTO folder_metadata (folder_path, work_id) VALUES ('Shared''s', 1)");
  publish_first();
  reader_.exec("INSERT INTO folder_metadata (folder_path, work_id) VALUES ('Mine''s', 2);"
               "INSERT INTO work_authors (work_id, author_id, role) VALUES (1, 1, 'author''s')");
  std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
  ASSERT_EQ("Database updated.", last(pull).value("message", "")) << last(pull);
  EXPECT_EQ((std::vector<std::string>{"Mine's:2", "Shared's:1"}),
            column_texts(reader_.db(), "SELECT folder_path || ':' || work_id FROM folder_metadata "
                                       "ORDER BY folder_path"));
  EXPECT_EQ((std::vector<std::string>{"1:1:author's"}),
            column_texts(reader_.db(), "SELECT work_id || ':' || author_id || ':' || role "
                                       "FROM work_authors"));
  EXPECT_EQ(2u, op_log(reader_).size());

  // The same text key with another work on the server: refused.
  reader_.exec("DELETE FROM op_log; UPDATE settings SET value = '0' WHERE key = 'db_version';"
               "UPDATE folder_metadata SET work_id = 2 WHERE folder_path = 'Shared''s'");
  pull = post_events(reader_, "/api/admin/db-pull");
  EXPECT_EQ(0u, last(pull).value("message", "").find("Pull refused: ")) << last(pull);
  EXPECT_NE(std::string::npos, last(pull).value("message", "").find("folder_metadata Shared's"))
      << last(pull);
}

// A device without an editor token takes the server's copy as it is: its
// unpublished changes give way and the log is emptied.
TEST_F(SyncTest, AReadersPullTakesTheServersCopy) {
  publish_first();
  const ConfigValues saved = *config().snapshot();
  ConfigValues reader_config = saved;
  reader_config.editor_token = "";
  config().replace_for_testing(reader_config);
  add_doc(reader_, 1, "Mine", "mine");
  add_doc(reader_, 7, "Other", "other");
  std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
  EXPECT_EQ("Database updated.", last(pull).value("message", "")) << last(pull);
  EXPECT_EQ((std::vector<std::string>{"1:Alpha"}), titles(reader_));
  EXPECT_TRUE(op_log(reader_).empty());

  config().replace_for_testing(saved);
  publish_patch("UPDATE docs SET title = 'Alpha2' WHERE id = 1");
  config().replace_for_testing(reader_config);
  reader_.exec("UPDATE docs SET title = 'LocalTitle' WHERE id = 1");
  pull = post_events(reader_, "/api/admin/db-pull");
  EXPECT_EQ("Database updated via patches.", last(pull).value("message", "")) << last(pull);
  EXPECT_EQ((std::vector<std::string>{"1:Alpha2"}), titles(reader_));
  EXPECT_TRUE(op_log(reader_).empty());
  config().replace_for_testing(saved);
}

TEST_F(SyncTest, AReplacedDocumentLeavesNoStaleWords) {
  publish_first();
  reader_pulls_whole();
  publish_patch("INSERT OR REPLACE INTO docs (id, folder_path, title, body, rel_path)"
                " VALUES (1, '', 'Alpha', 'freshword only', 'r1')");
  std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
  ASSERT_EQ("Database updated via patches.", last(pull).value("message", "")) << last(pull);
  for (const char* table : {"docs_fts", "docs_fts_nd", "docs_fts_ai"}) {
    const std::string t = table;
    EXPECT_EQ(0, query_count(reader_.db(), "SELECT count(*) FROM " + t + " WHERE " + t +
                                               " MATCH 'oldword'")) << t;
    EXPECT_EQ(1, query_count(reader_.db(), "SELECT count(*) FROM " + t + " WHERE " + t +
                                               " MATCH 'freshword'")) << t;
    reader_.exec("INSERT INTO " + t + "(" + t + ") VALUES ('integrity-check')");
  }
}

TEST_F(SyncTest, RefusedAndFailingPatchesChangeNothing) {
  publish_first();
  reader_pulls_whole();
  publish_patch("UPDATE docs SET title = 'Two' WHERE id = 1");
  publish_patch("UPDATE docs SET title = 'Three' WHERE id = 1");
  const std::string evil = reader_.dir().file("evil.db");
  struct Case {
    const char* what;
    std::string script;
    const char* error;
  };
  const std::string good = "UPDATE docs SET title = 'Half' WHERE id = 1;\n";
  const Case cases[] = {
      {"ATTACH to a new file", "ATTACH DATABASE '" + evil + "' AS e; CREATE TABLE e.t (x);",
       "not authorized"},
      {"write to settings", good + "UPDATE settings SET value = '99' WHERE key = 'db_version';",
       "not authorized"},
      {"insert into settings", "INSERT INTO settings (key, value) VALUES ('x', 'y');", "not authorized"},
      {"CREATE TRIGGER",
       "CREATE TRIGGER t AFTER INSERT ON docs BEGIN DELETE FROM docs; END;", "not authorized"},
      {"writable_schema", "PRAGMA writable_schema = ON;", "not authorized"},
      {"VACUUM INTO", "VACUUM INTO '" + evil + "';", ""},
      {"DROP TABLE", "DROP TABLE docs;", "not authorized"},
      {"load_extension", "SELECT load_extension('/nonexistent');", "not authorized"},
      {"halfway, own transaction", "BEGIN;\n" + good + "INSERT INTO nowhere VALUES (1);\nCOMMIT;\n",
       "no such table: nowhere"},
      {"halfway, no transaction", good + "INSERT INTO nowhere VALUES (1);\n", "no such table: nowhere"},
      {"COMMIT in the middle", good + "COMMIT;\nINSERT INTO nowhere VALUES (1);\n",
       "no such table: nowhere"},
      {"ROLLBACK", good + "ROLLBACK;\n", "not authorized"},
  };
  for (const Case& c : cases) {
    write_file(patch_file(1), c.script);
    std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
    const std::string message = last(pull).value("message", "");
    EXPECT_EQ(0u, message.find("Patch 1\u21922 apply failed: ")) << c.what << ": " << message;
    EXPECT_NE(std::string::npos, message.find(c.error)) << c.what << ": " << message;
    EXPECT_EQ((std::vector<std::string>{"1:Alpha"}), titles(reader_)) << c.what;
    EXPECT_EQ("1", setting(reader_, "db_version")) << c.what;
    EXPECT_TRUE(op_log(reader_).empty()) << c.what;
    EXPECT_FALSE(fs::exists(evil)) << c.what;
    EXPECT_EQ("<none>", setting(reader_, "x")) << c.what;
  }
  // A failure halfway along the chain keeps the patches before it.
  write_file(patch_file(1), "UPDATE docs SET title = 'Two' WHERE id = 1;");
  write_file(patch_file(2), "INSERT INTO nowhere VALUES (1);");
  std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
  EXPECT_EQ("Patch 2\u21923 apply failed: no such table: nowhere", last(pull).value("message", ""));
  EXPECT_EQ((std::vector<std::string>{"1:Two"}), titles(reader_));
  EXPECT_EQ("2", setting(reader_, "db_version"));
  EXPECT_TRUE(op_log(reader_).empty());
}

// ---- A faulty or hostile server ----


// A folder creation through the API, from a client of its own (the
// harness's may be busy with a stream); the reply.
httplib::Result create_folder(ApiHarness& api, const std::string& name) {
  httplib::Client c("127.0.0.1", api.port());
  c.set_read_timeout(60, 0);
  return c.Post("/api/folder", json_text(Json{{"name", name}}), "application/json");
}

// What a library must be after any pull, whatever the server served: whole
// (integrity_check and the three full-text checks pass), searchable (a
// search for `word` finds `hits` documents), and a folder creation deletes
// nothing.
void expect_library_sound(ApiHarness& api, const std::string& word, size_t hits,
                          const std::string& what) {
  EXPECT_EQ((std::vector<std::string>{"ok"}), column_texts(api.db(), "PRAGMA integrity_check")) << what;
  for (const char* t : {"docs_fts", "docs_fts_nd", "docs_fts_ai"}) {
    const std::string table = t;
    EXPECT_NO_THROW(api.exec("INSERT INTO " + table + "(" + table + ", rank) VALUES ('integrity-check', 1)"))
        << what << ": " << table;
  }
  auto res = api.client().Get("/api/search", httplib::Params{{"q", word}, {"mode", "any_word"}},
                              httplib::Headers{});
  ASSERT_TRUE(res) << what;
  EXPECT_EQ(200, res->status) << what << ": " << res->body;
  EXPECT_EQ(hits, body_json(res)["results"].size()) << what << ": " << res->body;
  const int docs = query_count(api.db(), "SELECT count(*) FROM docs");
  static int made = 0;
  auto created = create_folder(api, "Made " + std::to_string(++made));
  ASSERT_TRUE(created) << what;
  EXPECT_EQ(200, created->status) << what << ": " << created->body;
  EXPECT_EQ(docs, query_count(api.db(), "SELECT count(*) FROM docs")) << what;
}

// Patches that change the documents' ids, by the column or by the row id's
// own names: the full-text tables follow.
TEST_F(SyncTest, PatchesThatMoveIdsLeaveTheFullTextTablesWhole) {
  publish_first();
  reader_pulls_whole();
  const char* const moves[] = {"UPDATE docs SET id = id + 100000;", "UPDATE docs SET rowid = rowid + 10;",
                               "UPDATE docs SET oid = oid + 10;", "UPDATE docs SET _rowid_ = _rowid_ + 10;"};
  std::int64_t id = 1;
  for (int i = 0; i < 4; ++i) {
    publish_patch("UPDATE docs SET chapter = '" + std::to_string(i) + "'");
    write_file(patch_file(i + 1), moves[i]);
    std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
    ASSERT_EQ("Database updated via patches.", last(pull).value("message", "")) << moves[i] << last(pull);
    id += i == 0 ? 100000 : 10;
    EXPECT_EQ((std::vector<std::string>{std::to_string(id) + ":Alpha"}), titles(reader_)) << moves[i];
    expect_library_sound(reader_, "oldword", 1, moves[i]);
  }
  // The document saves under its new id.
  auto saved = reader_.client().Put("/api/doc/" + std::to_string(id),
                                    json_text(Json{{"title", "Alpha"}, {"body", "newword"}}),
                                    "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(200, saved->status) << saved->body;
  expect_library_sound(reader_, "newword", 1, "saved after the moves");
}

// A whole copy is taken only in the library's own form: its triggers are
// replaced by the library's, its full-text tables rebuilt when they do not
// match its rows; a copy with tables, indexes or views of its own making is
// refused and the library stays byte for byte.
TEST_F(SyncTest, WholeCopiesAreTakenOnlyInTheLibrarysForm) {
  publish_first();
  const std::string copy = server_copy();
  const std::string good = read_file(copy);
  struct Case {
    const char* what;
    const char* sql;       // run on the server's copy
    const char* refusal;   // part of the error; empty: taken
    const char* word;      // what search finds once taken
  };
  const Case cases[] = {
      {"full-text tables that do not match the rows",
       "DROP TRIGGER docs_au; DROP TRIGGER docs_au_nd; DROP TRIGGER docs_upd_fai;"
       "UPDATE docs SET body = 'replacedword'",
       "", "replacedword"},
      {"a trigger of its own",
       "CREATE TRIGGER evil AFTER INSERT ON folders BEGIN DELETE FROM docs; END", "", "oldword"},
      {"a change-log trigger of its own",
       "DROP TRIGGER _oplog_folders_insert;"
       "CREATE TRIGGER _oplog_folders_insert AFTER INSERT ON folders BEGIN DELETE FROM docs; END",
       "", "oldword"},
      {"a table of its own", "CREATE TABLE extra (x)", "the copy has a table extra", ""},
      {"a view", "CREATE VIEW v AS SELECT * FROM docs", "the copy has a view v", ""},
      {"an index of its own", "CREATE INDEX idx_extra ON docs(title)", "the copy has a index idx_extra", ""},
      {"an altered index",
       "DROP INDEX idx_docs_folder; CREATE UNIQUE INDEX idx_docs_folder ON docs(folder_path)",
       "the copy's index idx_docs_folder is not made as the library's", ""},
      {"an altered table", "ALTER TABLE folders ADD COLUMN extra TEXT",
       "the copy's table folders is not made as the library's", ""},
      {"no library at all", "DROP TABLE docs", "not a library", ""},
  };
  for (const Case& c : cases) {
    write_file(copy, good);
    {
      Database server(copy);
      server.exec(c.sql);
      server.commit();
    }
    reader_.exec("DELETE FROM docs; DELETE FROM op_log; UPDATE settings SET value = '0' WHERE key = 'db_version'");
    add_doc(reader_, 7, "Mine", "unpublished");  // an editor's unpushed document
    {
      Database db = reader_.db();
      service::checkpoint_wal(db);
    }
    const std::string before = read_file(reader_.db_path());
    std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
    if (*c.refusal != 0) {
      EXPECT_EQ("error", last(pull).value("type", "")) << c.what << ": " << last(pull);
      EXPECT_NE(std::string::npos, last(pull).value("message", "").find(c.refusal))
          << c.what << ": " << last(pull);
      EXPECT_EQ(before, read_file(reader_.db_path())) << c.what;
      EXPECT_FALSE(fs::exists(reader_.db_path() + ".pull_tmp")) << c.what;
      continue;
    }
    ASSERT_EQ("Database updated.", last(pull).value("message", "")) << c.what << ": " << last(pull);
    EXPECT_EQ((std::vector<std::string>{"1:Alpha", "7:Mine"}), titles(reader_)) << c.what;
    EXPECT_EQ(0, query_count(reader_.db(), "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' "
                                           "AND sql LIKE '%DELETE FROM docs;%'")) << c.what;
    expect_library_sound(reader_, c.word, 1, c.what);
    expect_library_sound(reader_, "unpublished", 1, c.what);
  }
  write_file(copy, good);
}

// Patches that would run for good or take the machine's memory are stopped
// by their budget: an error event, the version unchanged, the process's
// memory far from what they ask for, and a write made meanwhile lands or is
// told that a sync is running.
TEST_F(SyncTest, PatchesOverTheirBudgetAreStopped) {
  publish_first();
  reader_pulls_whole();
  publish_patch("UPDATE docs SET title = 'Two' WHERE id = 1");
  struct Case {
    const char* what;
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"an endless query",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT max(x) FROM c;",
       "the script was stopped after "},
      {"a 900 MB string", "SELECT length(printf('%.*c', 900000000, 'x'));", "MiB of memory"},
      {"a string grown by halves",
       "WITH RECURSIVE c(s) AS (SELECT 'x' UNION ALL SELECT s || s FROM c WHERE length(s) < 1000000000)"
       " SELECT max(length(s)) FROM c;",
       "MiB of memory"},
      {"several large values at once",
       "SELECT length(randomblob(150000000) || randomblob(150000000) || randomblob(150000000));",
       "MiB of memory"},
  };
  for (const Case& c : cases) {
    write_file(patch_file(1), c.script);
    test::reset_peak_resident();
    const size_t fetched = peer_.requests_to("/db/patch/1").size();
    std::vector<Json> pull;
    const auto start = std::chrono::steady_clock::now();
    std::thread puller([&] { pull = post_events(reader_, "/api/admin/db-pull"); });
    ASSERT_TRUE(test::wait_until([&] { return peer_.requests_to("/db/patch/1").size() > fetched; }))
        << c.what;
    auto write = create_folder(reader_, std::string("During ") + c.what);
    puller.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(write) << c.what;
    if (write->status == 503) {
      EXPECT_EQ(service::kSyncRunningDetail, body_json(write).value("detail", "")) << c.what;
    } else {
      EXPECT_EQ(200, write->status) << c.what << ": " << write->body;
    }
    const std::string message = last(pull).value("message", "");
    EXPECT_EQ(0u, message.find("Patch 1\u21922 apply failed: ")) << c.what << ": " << message;
    EXPECT_NE(std::string::npos, message.find(c.error)) << c.what << ": " << message;
    EXPECT_EQ("1", setting(reader_, "db_version")) << c.what;
    EXPECT_LT(test::process_status_mb("VmHWM"), 400) << c.what;
    EXPECT_LT(seconds, 120) << c.what;  // a hang, not a measure
    expect_library_sound(reader_, "oldword", 1, c.what);
  }
}

// A write that finds the library held by a sync past the busy time-out is
// told so with 503, never a bare 500.
TEST_F(SyncTest, AWriteWhileASyncHoldsTheLibraryAnswers503) {
  publish_first();
  reader_pulls_whole();
  ASSERT_TRUE(service::begin_library_transfer());
  Database holder = reader_.db();
  holder.exec("BEGIN IMMEDIATE");
  auto folder = create_folder(reader_, "Blocked");
  httplib::Client c("127.0.0.1", reader_.port());
  c.set_read_timeout(60, 0);
  auto saved = c.Put("/api/doc/1", json_text(Json{{"title", "Alpha"}, {"body", "blocked"}}),
                     "application/json");
  holder.rollback();
  service::end_library_transfer();
  for (const httplib::Result* r : {&folder, &saved}) {
    ASSERT_TRUE(*r);
    EXPECT_EQ(503, (*r)->status) << (*r)->body;
    EXPECT_EQ(service::kSyncRunningDetail, body_json(*r).value("detail", "")) << (*r)->body;
  }
  EXPECT_EQ(0, query_count(reader_.db(), "SELECT count(*) FROM folders WHERE name = 'Blocked'"));
  expect_library_sound(reader_, "oldword", 1, "after the sync");
}

// A write that waited out the busy time-out asks whether a transfer held the
// slot at any moment since the write began: the transfer that held the
// library may have given the slot back in the instant before the question.
TEST(TransferSlotTest, ATransferIsSeenIfItHeldTheSlotAtAnyMomentSinceTheMark) {
  struct Case {
    const char* what;
    bool running_at_mark;
    int changes_after;  // takings and givings back after the mark, in turn
    bool seen;
  };
  const Case cases[] = {
      {"idle throughout", false, 0, false},
      {"taken after the mark", false, 1, true},
      {"taken and given back after the mark", false, 2, true},
      {"held at the mark and still held", true, 0, true},
      {"held at the mark, given back before the question", true, 1, true},
      {"held at the mark, given back and taken again", true, 2, true},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(service::library_transfer_running()) << c.what;
    bool held = c.running_at_mark && service::begin_library_transfer();
    ASSERT_EQ(c.running_at_mark, held) << c.what;
    const uint64_t mark = service::library_transfer_mark();
    for (int i = 0; i < c.changes_after; ++i) {
      if (held) {
        service::end_library_transfer();
        held = false;
      } else {
        held = service::begin_library_transfer();
        ASSERT_TRUE(held) << c.what;
      }
    }
    EXPECT_EQ(c.seen, service::library_transfer_since(mark)) << c.what;
    if (held) service::end_library_transfer();
    EXPECT_FALSE(service::library_transfer_since(service::library_transfer_mark())) << c.what;
  }
}

// The start-up move of stored copies holds the slot as part of the start: a
// transfer asked for meanwhile waits for it and then takes the slot, where
// one asked for during another transfer is refused at once. The move itself
// waits for a transfer that holds the slot.
TEST(TransferSlotTest, TransfersWaitForTheStartUpMoveAndTheMoveForThem) {
  service::begin_startup_transfer();
  std::atomic<int> taken{-1};
  std::thread transfer([&] { taken = service::begin_library_transfer() ? 1 : 0; });
  ASSERT_TRUE(test::wait_until([] { return service::library_transfers_waiting() == 1; }));
  EXPECT_EQ(-1, taken.load());
  service::end_library_transfer();  // the move ends
  transfer.join();
  EXPECT_EQ(1, taken.load()) << "the transfer takes the slot once the move has ended";
  EXPECT_EQ(0, service::library_transfers_waiting());
  EXPECT_FALSE(service::begin_library_transfer()) << "a second transfer is refused at once";

  std::atomic<bool> moving{false};
  std::thread move([&] {
    service::begin_startup_transfer();
    moving = true;
  });
  EXPECT_FALSE(moving.load());
  service::end_library_transfer();  // the transfer ends
  move.join();
  EXPECT_TRUE(moving.load());
  service::end_library_transfer();
  EXPECT_FALSE(service::library_transfer_running());
}

// An editor's unpushed document in a folder that the server's copy has
// deleted: both pulls refuse, and nothing changes.
TEST_F(SyncTest, PullsRefuseUnpushedRowsWhoseFolderTheServerDeleted) {
  editor_.exec("INSERT INTO folders (id, path, name, parent_path) VALUES (1, 'Alpha', 'Alpha', ''),"
               " (2, 'Beta', 'Beta', '')");
  publish_first();
  reader_pulls_whole();
  publish_patch("DELETE FROM folders WHERE id IN (1, 2)");
  reader_.exec("INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (9, 'Alpha', 'Mine', 'm', 'Alpha/m')");
  reader_.exec("INSERT INTO folders (id, path, name, parent_path) VALUES (5, 'Beta/Sub', 'Sub', 'Beta')");
  const std::vector<std::string> local_log = op_log(reader_);
  auto expect_refused = [&](const std::vector<Json>& pull, const char* what) {
    const std::string message = last(pull).value("message", "");
    EXPECT_EQ(0u, message.find("Pull refused: ")) << what << ": " << message;
    EXPECT_NE(std::string::npos, message.find("docs 9 in Alpha")) << what << ": " << message;
    EXPECT_NE(std::string::npos, message.find("folders 5 in Beta")) << what << ": " << message;
    EXPECT_EQ(local_log, op_log(reader_)) << what;
    EXPECT_EQ(2, query_count(reader_.db(), "SELECT count(*) FROM folders WHERE id IN (1, 2)")) << what;
  };
  expect_refused(post_events(reader_, "/api/admin/db-pull"), "patch pull");
  EXPECT_EQ("1", setting(reader_, "db_version"));
  // The whole file.
  reader_.exec("UPDATE settings SET value = '0' WHERE key = 'db_version'");
  {
    Database db = reader_.db();
    service::checkpoint_wal(db);
  }
  const std::string before = read_file(reader_.db_path());
  expect_refused(post_events(reader_, "/api/admin/db-pull"), "whole pull");
  EXPECT_EQ(before, read_file(reader_.db_path()));
}

TEST_F(SyncTest, PatchSizeLimit) {
  publish_first();
  reader_pulls_whole();
  publish_patch("UPDATE docs SET title = 'Two' WHERE id = 1");
  // The failing fetch shows the patch path was taken without moving 200 MB.
  ASSERT_TRUE(peer_.restart({"--fail", "/db/patch/1:500"}));
  ::truncate(patch_file(1).c_str(), service::_MAX_PATCH_BYTES);
  std::vector<std::string> lines = post_lines(reader_, "/api/admin/db-pull");
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(R"({"type": "status", "message": "Applying 1 patch (200.0 MB)\u2026"})", lines[1]);
  EXPECT_EQ(R"({"type": "error", "message": "Patch 1\u21922 download failed: HTTP 500: injected failure"})",
            lines[2]);

  ::truncate(patch_file(1).c_str(), service::_MAX_PATCH_BYTES + 1);
  std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
  EXPECT_EQ(0u, pull[1].value("message", "").find("Downloading ")) << pull[1];
  EXPECT_EQ("Database updated.", last(pull).value("message", ""));
  EXPECT_EQ((std::vector<std::string>{"1:Two"}), titles(reader_));
  EXPECT_EQ("2", setting(reader_, "db_version"));
}

TEST_F(SyncTest, PatchDownloadCutMidBodyAppliesNothing) {
  publish_first();
  reader_pulls_whole();
  publish_patch("UPDATE docs SET title = 'Two' WHERE id = 1");
  ASSERT_TRUE(peer_.restart({"--cut", "/db/patch/1:10"}));
  std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
  EXPECT_EQ(0u, last(pull).value("message", "").find("Patch 1\u21922 download failed: ")) << last(pull);
  EXPECT_EQ((std::vector<std::string>{"1:Alpha"}), titles(reader_));
  EXPECT_EQ("1", setting(reader_, "db_version"));
}

TEST(PatchChainTest, OnlyAWholeChainFromLocalToServerIsTaken) {
  struct Case {
    const char* patches;
    bool taken;
  };
  const Case cases[] = {
      {R"([{"from": 3, "to": 4}, {"from": 4, "to": 6}])", true},
      {R"([])", false},
      {R"([{"from": 2, "to": 4}, {"from": 4, "to": 6}])", false},   // starts elsewhere
      {R"([{"from": 3, "to": 4}, {"from": 5, "to": 6}])", false},   // a gap
      {R"([{"from": 3, "to": 4}])", false},                         // stops short
      {R"([{"from": 3, "to": 4}, {"from": 4, "to": 7}])", false},   // overshoots
      {R"([{"from": "3", "to": 6}])", false},                       // text
      {R"([{"from": 3, "to": 6.0}])", false},                       // a fraction
      {R"([{"from": 3, "to": "6/../../x"}])", false},
      {R"([{"from": 3, "to": 3}, {"from": 3, "to": 6}])", false},   // no step
      {R"([{"from": 3}])", false},
      {R"({"from": 3, "to": 6})", false},
  };
  for (const Case& c : cases) {
    Json info = {{"patches", Json::parse(c.patches)}};
    EXPECT_EQ(c.taken, service::patch_chain(info, 3, 6).has_value()) << c.patches;
  }
  EXPECT_FALSE(service::patch_chain(Json::object(), 3, 6).has_value());
}

// A database server that answers with the least its callers may rely on:
// a status without `size`, write replies without `version` and
// `uploadedAt`. Serves over TLS with the peer's certificate.
class SparseServer {
 public:
  SparseServer(const test::TestPki& pki, std::string copy)
      : server_(pki.server_cert_path.c_str(), pki.server_key_path.c_str()), copy_(std::move(copy)) {
    server_.Get("/db/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"exists": true, "version": 1})", "application/json");
    });
    server_.Get("/db/latest", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(copy_, "application/octet-stream");
    });
    auto accepted = [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    };
    server_.Post("/db/apply-patch", accepted);
    server_.Put("/db/latest", accepted);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = test::serve_in_background(server_);
    ConfigValues v = *config().snapshot();
    v.db_server_url = "https://127.0.0.1:" + std::to_string(port_);
    config().replace_for_testing(v);
  }
  ~SparseServer() {
    server_.stop();
    thread_.join();
  }

 private:
  httplib::SSLServer server_;
  std::string copy_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(SyncTest, RepliesWithoutOptionalMembers) {
  publish_first();
  SparseServer sparse(peer_.pki(), read_file(server_copy()));
  // A status without size: one progress event, 0.
  std::vector<std::string> lines = post_lines(reader_, "/api/admin/db-pull");
  ASSERT_EQ(5u, lines.size()) << lines.back();
  EXPECT_EQ(R"({"type": "status", "message": "Downloading 0.0 MB\u2026"})", lines[1]);
  EXPECT_EQ(R"({"type": "progress", "pct": 0})", lines[2]);
  EXPECT_EQ(R"({"type": "done", "message": "Database updated.", "version": 1})", lines[4]);
  // A push reply without version and uploadedAt: the old version plus 1.
  add_doc(editor_, 2, "Beta", "b");
  std::vector<Json> push = post_events(editor_, "/api/admin/db-push");
  EXPECT_EQ(Json::parse(R"({"type": "done", "uploadedAt": "", "version": 2})"), last(push));
  EXPECT_EQ("2", setting(editor_, "db_version"));
  push = post_events(editor_, "/api/admin/db-force-push");
  EXPECT_EQ(Json::parse(R"({"type": "done", "uploadedAt": "", "version": 3})"), last(push));
}

// ---- Status ----

TEST_F(SyncTest, StatusRoute) {
  auto status = [&] { return body_json(reader_.client().Get("/api/admin/db-status")); };
  ConfigValues saved = *config().snapshot();
  ConfigValues v = saved;
  v.db_server_token = "";
  config().replace_for_testing(v);
  EXPECT_EQ(Json::parse(R"({"exists": false, "is_editor": true, "local_version": 0,
                             "has_local_changes": false, "error": "DB server not configured."})"),
            status());
  v = saved;
  v.db_server_url = "https://127.0.0.1:1";
  v.editor_token = "";
  config().replace_for_testing(v);
  add_doc(reader_, 9, "Local", "x");
  EXPECT_EQ(Json::parse(R"({"exists": false, "is_editor": false, "local_version": 0,
                             "error": "Could not reach DB server."})"),
            status());
  config().replace_for_testing(saved);
  reader_.exec("DELETE FROM op_log");

  publish_first();
  Json s = status();
  EXPECT_EQ(true, s["exists"]);
  EXPECT_EQ(1, s["version"]);
  EXPECT_EQ(0, s["local_version"]);
  EXPECT_FALSE(s.contains("patch_info"));  // local version 0
  reader_pulls_whole();
  publish_patch("UPDATE docs SET title = 'Two' WHERE id = 1");
  s = status();
  EXPECT_EQ(1, s["local_version"]);
  EXPECT_EQ(false, s["has_local_changes"]);
  ASSERT_TRUE(s.contains("patch_info")) << s;
  EXPECT_EQ(1, s["patch_info"]["patch_count"]);
  std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
  ASSERT_EQ("Database updated via patches.", last(pull).value("message", ""));
  EXPECT_FALSE(status().contains("patch_info"));  // up to date

  // A token the server would refuse still reports an editor.
  v = *config().snapshot();
  v.editor_token = "not-the-editor";
  config().replace_for_testing(v);
  EXPECT_EQ(true, status()["is_editor"]);
  config().replace_for_testing(saved);
}

// ---- Replacement of a library in write-ahead logging ----

TEST_F(SyncTest, WholePullWaitsForOpenConnectionsAndLeavesAWorkingLibrary) {
  publish_first();
  add_doc(reader_, 5, "Mine", "words");
  std::atomic<bool> open{false}, released{false};
  std::thread holder([&] {
    Database db = reader_.db();
    db.exec("BEGIN");
    query_count(reader_.db(), "SELECT count(*) FROM docs");
    open = true;
    // A reader that finishes once the pull is seen waiting for it.
    EXPECT_TRUE(test::wait_until([&] { return service::library_closing(reader_.db_path()); }));
    released = true;
  });
  EXPECT_TRUE(test::wait_until([&] { return open.load(); }));
  std::vector<Json> pull = post_events(reader_, "/api/admin/db-pull");
  const bool released_before_the_reply = released;
  holder.join();
  ASSERT_EQ("Database updated.", last(pull).value("message", "")) << last(pull);
  EXPECT_TRUE(released_before_the_reply) << "the pull did not wait for the open connection";
  // Connections after the swap write to the new file and its own log.
  for (int i = 0; i < 20; ++i) add_doc(reader_, 100 + i, "After", "w");
  EXPECT_EQ(22, query_count(reader_.db(), "SELECT count(*) FROM docs"));
  EXPECT_EQ((std::vector<std::string>{"ok"}), column_texts(reader_.db(), "PRAGMA integrity_check"));
  // Read by a connection of its own from the file alone, after every
  // connection closed (which folds the log in).
  Database plain(reader_.db_path());
  EXPECT_EQ(22, plain.query_int("SELECT count(*) FROM docs").value_or(-1));
}

TEST(LibraryClosedTest, WaitsForConnectionsAndHoldsNewOnesOff) {
  TempDir dir;
  const std::string path = dir.file("lib.db");
  {
    Database open = service::get_db(path);
    service::LibraryClosed busy(path, 0.2);
    EXPECT_FALSE(busy.held());
  }
  std::optional<service::LibraryClosed> closed;
  closed.emplace(path, 1);
  ASSERT_TRUE(closed->held());
  std::atomic<bool> opened{false};
  std::thread later([&] {
    Database db = service::get_db(path);
    opened = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(opened);
  closed.reset();
  later.join();
  EXPECT_TRUE(opened);
  // A connection that is still open when the wait ends: nothing is held,
  // and new connections open again.
  Database open = service::get_db(path);
  EXPECT_FALSE(service::LibraryClosed(path, 0.1).held());
  Database another = service::get_db(path);
}

// Whether the connection lent by `lease` has the temporary table that an
// earlier lease of the same connection made.
bool has_marker(service::ReadConnection& lease) {
  return lease.db()
             .query_int("SELECT count(*) FROM sqlite_temp_master WHERE name = 'marker'")
             .value_or(0) == 1;
}

std::int64_t stored_value(service::ReadConnection& lease) {
  return lease.db().query_int("SELECT x FROM t").value_or(-1);
}

void write_library(const std::string& path, int value) {
  Database db(path);
  db.exec("CREATE TABLE IF NOT EXISTS t(x)");
  db.run("DELETE FROM t");
  db.run("INSERT INTO t VALUES (?)", value);
  db.commit();
}

TEST(ReadConnectionTest, LendsAKeptConnectionUntilItsFileIsClosedOrReplaced) {
  TempDir dir;
  const std::string path = dir.file("lib.db");
  write_library(path, 1);
  {
    service::ReadConnection lease(path);
    EXPECT_FALSE(has_marker(lease));
    lease.db().exec("CREATE TEMP TABLE marker(x)");
  }
  {
    // The same connection again; a transaction it leaves open ends with it.
    service::ReadConnection lease(path);
    EXPECT_TRUE(has_marker(lease));
    lease.db().exec("BEGIN");
    EXPECT_EQ(1, stored_value(lease));
  }
  write_library(path, 2);
  {
    service::ReadConnection lease(path);
    EXPECT_TRUE(has_marker(lease));
    EXPECT_FALSE(lease.db().in_transaction());
    EXPECT_EQ(2, stored_value(lease));  // no snapshot of the earlier lease
  }
  // Closing the library closes the kept connection instead of waiting for it.
  { EXPECT_TRUE(service::LibraryClosed(path, 1).held()); }
  {
    service::ReadConnection lease(path);
    EXPECT_FALSE(has_marker(lease));
    lease.db().exec("CREATE TEMP TABLE marker(x)");
  }
  // Another file put in place of the library: the kept connection, still on
  // the old one, is not lent.
  const std::string other = dir.file("other.db");
  write_library(other, 3);
  fs::rename(other, path);
  {
    service::ReadConnection lease(path);
    EXPECT_FALSE(has_marker(lease));
    EXPECT_EQ(3, stored_value(lease));
  }
}

TEST(ReadConnectionTest, KeepsPreparedStatementsResetAndUnboundBetweenLeases) {
  TempDir dir;
  const std::string path = dir.file("lib.db");
  write_library(path, 1);
  const std::string sql = "SELECT x FROM t WHERE ?1 IS NULL OR x = ?1";
  sqlite3_stmt* first = nullptr;
  {
    // Left with a value bound and a row ready.
    service::ReadConnection lease(path);
    // Statements added later leave the ones handed out where they are,
    // beyond the number kept too.
    Statement& early = lease.prepared("SELECT 0");
    for (std::size_t i = 1; i <= service::kKeptStatements; ++i) {
      lease.prepared("SELECT " + std::to_string(i));
    }
    ASSERT_TRUE(early.step());
    EXPECT_EQ(0, early.get_int(0));
    Statement& st = lease.prepared(sql);
    st.bind(1, 1);
    ASSERT_TRUE(st.step());
    first = st.raw();
  }
  {
    // The kept statement holds no lock: a writer that does not wait at all
    // gets through.
    Database writer(path, 0);
    writer.run("UPDATE t SET x = 2");
    writer.commit();
  }
  service::ReadConnection lease(path);
  Statement& st = lease.prepared(sql);
  EXPECT_EQ(first, st.raw());
  ASSERT_TRUE(st.step());  // nothing bound: every row
  EXPECT_EQ(2, st.get_int(0));
}

}  // namespace
}  // namespace ombrel::testing
