// Document editing and deletion against the loopback worker peer over TLS:
// PUT /api/doc/{id}, PUT /api/doc/{id}/html and DELETE /api/doc/{id}, with
// the peer failing or stalling single calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include "ombrel/ingestion/chunker.h"
#include "ombrel/storage/qdrant.h"
#include "ombrel/storage/r2.h"
#include "service/documents.h"
#include "service/http/after_response.h"
#include "service/import/import.h"
#include "service/stored_copies.h"
#include "tests/support/api_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/worker_peer.h"

namespace ombrel::testing {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::WorkerPeer;
using test::WorkerPeerOptions;

// Contains the word "born", which the FTS check after an edit expects to be gone. "Unborn" in
// kNewBody does not match it as a token.
const char kOldBody[] =
    "The Self is not born, nor does it die. It has not come into being, nor will it come again.";
// Starts with "x <y" and a newline, so the stored page must escape the "<" and split the text into
// two paragraphs.
const char kNewBody[] = "x <y\nUnborn, eternal, everlasting, ancient, it is not slain.";

// Returns column 0 of every row as text, in the statement's order.
std::vector<std::string> strings(Database db, const std::string& sql) {
  std::vector<std::string> out;
  Statement st = db.prepare(sql);
  while (st.step()) out.push_back(st.get_text(0));
  return out;
}

std::vector<std::int64_t> ints(Database db, const std::string& sql) {
  std::vector<std::int64_t> out;
  Statement st = db.prepare(sql);
  while (st.step()) out.push_back(st.get_int(0));
  return out;
}

// -1 stands for a query that produced no value, so it can never pass for a real count of 0.
std::int64_t count(Database db, const std::string& sql) { return db.query_int(sql).value_or(-1); }

// extra_args become the peer's command-line options, such as "--fail". held lists the paths the
// peer keeps waiting until the test releases them.
WorkerPeerOptions peer_args(std::vector<std::string> args, std::vector<test::HeldCall> held = {}) {
  WorkerPeerOptions o;
  o.extra_args = std::move(args);
  o.held = std::move(held);
  return o;
}

// One library with a worker peer; helpers seed documents, stored objects
// and passages and read back everything a save may touch.
class DocumentsTest : public ::testing::Test {
 protected:
  // Subclasses pass their peer options here to pick which calls fail or stall.
  explicit DocumentsTest(WorkerPeerOptions options = {}) : peer(options) {}

  WorkerPeer peer;
  ApiHarness api;

  // Every row gets language 'en', and the body defaults to kOldBody so "same body" saves make no
  // change. An empty storage_url becomes NULL.
  std::int64_t add_doc(const std::string& folder, const std::string& title,
                       const std::string& rel_path, const std::string& source_type,
                       const std::string& storage_url, const std::string& body = kOldBody) {
    Database db = api.db();
    Statement st = db.prepare(
        "INSERT INTO docs (folder_path, title, body, rel_path, source_type, language, storage_url) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 'en', ?6)");
    st.bind(1, folder).bind(2, title).bind(3, body).bind(4, rel_path).bind(5, source_type);
    if (storage_url.empty()) {
      st.bind_null(6);
    } else {
      st.bind(6, storage_url);
    }
    st.run();
    std::int64_t id = db.last_insert_rowid();
    db.commit();
    return id;
  }

  // Passages and points as an import writes them (through the peer).
  void add_passages(std::int64_t id, const std::string& body = kOldBody) {
    Database db = api.db();
    // This goes through the peer (embed and upsert), so tests record peer.requests().size() only
    // after seeding.
    ASSERT_TRUE(service::_embed_and_store_chunks(db, id, body, std::string("en")));
  }

  // Puts an object straight into the peer's store, as another device would.
  void store_object(const std::string& key, const std::string& bytes,
                    const std::string& type = "text/html") {
    write_file((peer.dir().path() / "data" / "objects" / key).string(), bytes);
    write_file((peer.dir().path() / "data" / "types" / key).string(), type);
  }
  // "<missing>" marks an absent object, so one comparison covers both presence and content.
  std::string stored_object(const std::string& key) {
    fs::path p = peer.dir().path() / "data" / "objects" / key;
    return fs::exists(p) ? read_file(p.string()) : "<missing>";
  }

  std::vector<std::int64_t> chunk_ids(std::int64_t id) {
    return ints(api.db(), "SELECT id FROM doc_chunks WHERE doc_id = " + std::to_string(id) +
                              " ORDER BY id");
  }
  // Ids of every point in the peer's index.
  std::set<std::int64_t> point_ids() {
    // A unit probe with a limit far above the points any test makes returns every point in the
    // index as a hit. The search is itself a peer request.
    Embedding probe(256, 0.0);
    probe[0] = 1.0;
    std::set<std::int64_t> ids;
    for (const SearchHit& h : search_chunks(probe, 100000)) ids.insert(h.id);
    return ids;
  }
  // Checks only that every row has a point. Extra points are caught elsewhere by comparing counts
  // or by expecting none.
  void expect_points_match_rows(std::int64_t id) {
    std::vector<std::int64_t> rows = chunk_ids(id);
    std::set<std::int64_t> points = point_ids();
    for (std::int64_t r : rows) EXPECT_TRUE(points.count(r)) << "row without point: " << r;
  }
  // Whether the document's stored copy is due (its record exists).
  std::int64_t due(std::int64_t id) {
    // Counts pending_uploads rows. A due page is one that has been recorded but not yet stored in
    // the peer.
    return count(api.db(), "SELECT COUNT(*) FROM pending_uploads WHERE doc_id = " +
                               std::to_string(id));
  }
  std::vector<std::string> chunk_texts(std::int64_t id) {
    // Ordered by chunk_index so it can be compared with chunk_text(body).
    return strings(api.db(), "SELECT chunk_text FROM doc_chunks WHERE doc_id = " +
                                 std::to_string(id) + " ORDER BY chunk_index");
  }
  std::int64_t op_log_count() { return count(api.db(), "SELECT COUNT(*) FROM op_log"); }
  std::vector<std::string> op_log_after(std::int64_t n) {
    // In SQLite, LIMIT -1 means no limit, so this returns every entry after the first n.
    return strings(api.db(), "SELECT sql_text FROM op_log ORDER BY id LIMIT -1 OFFSET " +
                                 std::to_string(n));
  }
  std::string row(std::int64_t id) {
    // A NULL storage_url shows as '-'. at(0) throws when the row is gone.
    return strings(api.db(), "SELECT title || '|' || body || '|' || rel_path || '|' || "
                             "COALESCE(storage_url, '-') FROM docs WHERE id = " +
                                 std::to_string(id))
        .at(0);
  }
  std::vector<std::string> paths_after(size_t n) {
    std::vector<std::string> out;
    std::vector<Json> log = peer.requests();
    for (size_t i = n; i < log.size(); ++i) out.push_back(log[i]["path"]);
    return out;
  }

  // An empty suffix is the plain save. "/html" is the HTML save.
  httplib::Result put(std::int64_t id, const Json& body, const std::string& suffix = "") {
    return api.client().Put("/api/doc/" + std::to_string(id) + suffix, json_text(body),
                            "application/json");
  }
};

// The folder part of old_rel is kept and the stem is replaced by the title. Only the last
// extension of the old file name is kept, so "x.tar.gz" becomes "y.gz". A dot in a folder name
// does not count. With no extension, default_ext is used.
TEST(RenamedRelPathTest, KnownInputs) {
  struct Case {
    const char* old_rel;
    const char* title;
    const char* default_ext;
    const char* want;
  };
  const Case cases[] = {
      {"Gita/01_Intro.rtf", "01_Preface", ".txt", "Gita/01_Preface.rtf"},
      {"A/B/notes", "notes", ".txt", "A/B/notes.txt"},
      {"Notes.md", "Log", ".txt", "Log.md"},
      {"Notes", "Log", ".txt", "Log.txt"},
      {"A/B/05_Old.rtf", "05_New", ".html", "A/B/05_New.rtf"},
      {"A/B/old", "new", ".html", "A/B/new.html"},
      {"a.b/c", "t", ".html", "a.b/t.html"},
      {"x.tar.gz", "y", ".txt", "y.gz"},
      {"", "t", ".txt", "t.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, service::renamed_rel_path(c.old_rel, c.title, c.default_ext))
        << c.old_rel << " -> " << c.title;
  }
}

// Title and text are HTML-escaped, including double quotes. Each "\n"-separated line becomes one
// <p>, an empty line gives an empty <p>, and "\r" is kept.
TEST(TextPageHtmlTest, OneEscapedParagraphPerLine) {
  EXPECT_EQ(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>A &amp; &quot;B&quot;</title>"
      "</head><body><p>x &lt;y</p><p></p><p>z&gt;\r</p></body></html>",
      service::text_page_html("A & \"B\"", "x <y\n\nz>\r"));
}

// With no old extension the plain route adds ".txt" and the HTML route ".html". A top-level
// rel_path stays top-level.
TEST_F(DocumentsTest, RelPathFollowsTheTitleOnBothRoutes) {
  ASSERT_TRUE(peer.started());
  struct Case {
    const char* route;  // "" plain save, "/html" HTML save
    const char* rel_path;
    const char* title;
    const char* want;
  };
  const Case cases[] = {
      {"", "Gita/01_Intro.rtf", "01_Preface", "Gita/01_Preface.rtf"},
      {"", "Gita/Sub/plain", "plain", "Gita/Sub/plain.txt"},
      {"", "Notes.md", "Log", "Log.md"},
      {"/html", "A/B/05_Old.rtf", "05_New", "A/B/05_New.rtf"},
      {"/html", "A/B/noext", "noext", "A/B/noext.html"},
      {"/html", "Top.html", "Top two", "Top two.html"},
  };
  for (const Case& c : cases) {
    // The row claims a key, but no object is stored for it.
    std::int64_t id = add_doc("f", "old", c.rel_path, "html", "documents/x.html");
    Json body = {{"title", c.title}};
    if (std::string(c.route).empty()) {
      body["body"] = kOldBody;
    } else {
      body["html"] = "<p>Text</p>";
    }
    auto res = put(id, body, c.route);
    ASSERT_TRUE(res);
    ASSERT_EQ(200, res->status) << res->body;
    EXPECT_EQ(c.want, body_json(res)["rel_path"]) << c.rel_path;
    EXPECT_EQ(c.want, strings(api.db(), "SELECT rel_path FROM docs WHERE id = " +
                                            std::to_string(id)).at(0));
  }
}

// Only the title and path change, so the passages keep their ids and the peer sees no call at all.
// The one op-log entry is the docs row.
TEST_F(DocumentsTest, RenameWithTheSameBodyMakesNoWorkerCall) {
  ASSERT_TRUE(peer.started());
  std::int64_t id = add_doc("Gita", "01_Intro", "Gita/01_Intro.rtf", "rtf", "documents/1.html");
  add_passages(id);
  const std::vector<std::int64_t> chunks = chunk_ids(id);
  const size_t calls = peer.requests().size();
  const std::int64_t logged = op_log_count();

  auto res = put(id, {{"title", "01_Preface"}, {"body", kOldBody}});
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status) << res->body;
  // Compared as exact JSON text, so field order and the absence of extra fields matter.
  Json want = {{"id", id}, {"title", "01_Preface"}, {"body", kOldBody},
               {"folder_path", "Gita"}, {"rel_path", "Gita/01_Preface.rtf"}};
  EXPECT_EQ(json_text(want), res->body);
  EXPECT_EQ(std::vector<std::string>{}, paths_after(calls));
  EXPECT_EQ(chunks, chunk_ids(id));
  std::vector<std::string> entries = op_log_after(logged);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(0u, entries[0].find("INSERT OR REPLACE INTO docs")) << entries[0];
}

// The title clash is checked before anything is written or sent, on both routes.
TEST_F(DocumentsTest, NameClashIs409AndChangesNothing) {
  ASSERT_TRUE(peer.started());
  std::int64_t a = add_doc("F", "01_A", "F/01_A.rtf", "rtf", "documents/1.html");
  std::int64_t b = add_doc("F", "02_B", "F/02_B.rtf", "rtf", "documents/2.html");
  const std::string row_a = row(a), row_b = row(b);
  const size_t calls = peer.requests().size();
  const std::int64_t logged = op_log_count();

  for (const char* route : {"", "/html"}) {
    // Carries both body and html, so either route has what it needs and only the title decides the
    // outcome.
    Json body = {{"title", "02_B"}, {"body", "changed"}, {"html", "<p>changed</p>"}};
    auto res = put(a, body, route);
    ASSERT_TRUE(res);
    EXPECT_EQ(409, res->status) << route;
    EXPECT_EQ(R"({"detail": "A document with that title already exists in this folder"})",
              res->body);
  }
  EXPECT_EQ(row_a, row(a));
  EXPECT_EQ(row_b, row(b));
  EXPECT_EQ(logged, op_log_count());
  EXPECT_EQ(std::vector<std::string>{}, paths_after(calls));
}

// Empty titles, titles with a slash and titles with control characters fail validation with the
// location ["body", "title"]. Neither the row nor the op log changes.
TEST_F(DocumentsTest, TitlesThatCannotNameAFileAre422) {
  std::int64_t id = add_doc("F", "01_A", "F/01_A.rtf", "rtf", "documents/1.html");
  const std::string before = row(id);
  const std::int64_t logged = op_log_count();
  for (const char* title : {"", "a/b", "tab\there", "del\x7f", "nel\xc2\x85"}) {
    for (const char* route : {"", "/html"}) {
      auto res = put(id, {{"title", title}, {"body", "b"}, {"html", "<p>b</p>"}}, route);
      ASSERT_TRUE(res);
      EXPECT_EQ(422, res->status) << route << " " << title;
      Json detail = body_json(res)["detail"];
      ASSERT_TRUE(detail.is_array()) << res->body;
      EXPECT_EQ(Json::array({"body", "title"}), detail[0]["loc"]) << res->body;
    }
  }
  EXPECT_EQ(before, row(id));
  EXPECT_EQ(logged, op_log_count());
}

// Order of the peer calls: the page is uploaded, then the old points are deleted, then the new
// text is embedded and upserted. No passages_stored key appears in the reply when the passages
// were stored.
TEST_F(DocumentsTest, BodyEditUploadsThePageAndRebuildsPassagesInOrder) {
  ASSERT_TRUE(peer.started());
  std::int64_t id = add_doc("Gita", "01_Intro", "Gita/01_Intro.rtf", "rtf", "documents/7.html");
  add_passages(id);
  const std::vector<std::int64_t> old_chunks = chunk_ids(id);
  ASSERT_FALSE(old_chunks.empty());
  const size_t calls = peer.requests().size();
  const std::int64_t logged = op_log_count();

  auto res = put(id, {{"title", "01_Intro"}, {"body", kNewBody}});
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status) << res->body;
  EXPECT_FALSE(body_json(res).contains("passages_stored"));

  std::vector<Json> log = peer.requests();
  ASSERT_EQ((std::vector<std::string>{"/r2/upload", "/qdrant/delete", "/embed", "/qdrant/upsert"}),
            paths_after(calls));
  const Json& upload = log[calls];
  EXPECT_EQ("documents/7.html", upload["key"]);
  EXPECT_EQ("text/html; charset=utf-8", upload["content_type"]);
  // The peer answers "ok" to this field. The service sends it with every upload.
  EXPECT_EQ("ok", upload["editor_token"]);
  EXPECT_EQ(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>01_Intro</title></head><body>"
      "<p>x &lt;y</p><p>Unborn, eternal, everlasting, ancient, it is not slain.</p></body></html>",
      stored_object("documents/7.html"));
  // The vector delete names exactly the old passage ids.
  EXPECT_EQ(Json(old_chunks), log[calls + 1]["id_list"]);

  std::vector<std::int64_t> new_chunks = chunk_ids(id);
  // One row per chunk that chunk_text makes of the new body.
  EXPECT_EQ(chunk_text(kNewBody).size(), new_chunks.size());
  std::set<std::int64_t> points = point_ids();
  for (std::int64_t old : old_chunks) EXPECT_FALSE(points.count(old)) << old;
  expect_points_match_rows(id);
  EXPECT_EQ(std::vector<std::string>{kNewBody},
            strings(api.db(), "SELECT body FROM docs WHERE id = " + std::to_string(id)));
  // The full-text index follows the new body: a word only in the new body matches once, and a word
  // only in the old one no longer matches.
  EXPECT_EQ(1, count(api.db(), "SELECT COUNT(*) FROM docs_fts WHERE docs_fts MATCH 'everlasting'"));
  EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM docs_fts WHERE docs_fts MATCH 'born'"));
  ASSERT_EQ(1u, op_log_after(logged).size());
}

// md rows are never uploaded, and an HTML row without a key isn't uploaded by a plain save. With
// no passages seeded there is no vector delete either, so only embed and upsert remain.
TEST_F(DocumentsTest, BodyEditOfATextDocumentOrOneWithoutKeyUploadsNothing) {
  ASSERT_TRUE(peer.started());
  std::int64_t md = add_doc("F", "a", "F/a.md", "md", "");
  std::int64_t html = add_doc("F", "b", "F/b.html", "html", "");
  for (std::int64_t id : {md, html}) {
    const size_t calls = peer.requests().size();
    auto res = put(id, {{"title", id == md ? "a" : "b"}, {"body", kNewBody}});
    ASSERT_TRUE(res);
    ASSERT_EQ(200, res->status) << res->body;
    EXPECT_EQ((std::vector<std::string>{"/embed", "/qdrant/upsert"}), paths_after(calls));
    expect_points_match_rows(id);
  }
}

TEST_F(DocumentsTest, HtmlSaveCleansTheEditAndStoresItUnderTheKey) {
  ASSERT_TRUE(peer.started());
  std::int64_t id = add_doc("F", "01_Old", "F/01_Old.html", "html", "documents/3.html");
  add_passages(id);
  const std::vector<std::int64_t> old_chunks = chunk_ids(id);
  const size_t calls = peer.requests().size();
  const std::int64_t logged = op_log_count();

  // The highlight marks wrap "wor" and "ld", so unwrapping them must join the text to "world". The
  // script and the onclick attribute must go.
  const std::string edit =
      "<p>Hello <mark class=\"find-highlight\">wor</mark><mark class=\"find-current\">ld</mark>"
      "</p><script>alert(1)</script><p onclick=\"steal()\">Second <b>line</b></p>";
  auto res = put(id, {{"title", "01_A <b> & c"}, {"html", edit}}, "/html");
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status) << res->body;
  Json reply = body_json(res);
  // rel_path keeps the raw title, while the stored page's <title> escapes it.
  EXPECT_EQ("F/01_A <b> & c.html", reply["rel_path"]);
  EXPECT_EQ("html", reply["source_type"]);
  EXPECT_EQ("documents/3.html", reply["storage_url"]);
  EXPECT_EQ("F", reply["folder_path"]);
  // The reply body is the text taken from the cleaned HTML, and the same text becomes the row's
  // body.
  const std::string body = reply["body"];
  EXPECT_NE(std::string::npos, body.find("Hello world")) << body;
  EXPECT_EQ(std::string::npos, body.find("alert")) << body;

  ASSERT_EQ((std::vector<std::string>{"/r2/upload", "/qdrant/delete", "/embed", "/qdrant/upsert"}),
            paths_after(calls));
  // The HTML save sends plain "text/html", while the plain save sends it with a charset.
  EXPECT_EQ("text/html", peer.requests()[calls]["content_type"]);
  const std::string stored = stored_object("documents/3.html");
  EXPECT_NE(std::string::npos, stored.find("<title>01_A &lt;b&gt; &amp; c</title>")) << stored;
  EXPECT_NE(std::string::npos, stored.find("<p>Hello world</p>")) << stored;
  for (const char* gone : {"<script", "alert", "onclick", "<mark", "find-highlight"}) {
    EXPECT_EQ(std::string::npos, stored.find(gone)) << gone << " in " << stored;
  }
  EXPECT_EQ(std::vector<std::string>{body},
            strings(api.db(), "SELECT body FROM docs WHERE id = " + std::to_string(id)));
  for (std::int64_t old : old_chunks) EXPECT_FALSE(point_ids().count(old));
  EXPECT_FALSE(chunk_ids(id).empty());
  expect_points_match_rows(id);
  ASSERT_EQ(1u, op_log_after(logged).size());
}

// A row without a key gets "documents/<id>.html". The key is written in a second op-log entry,
// only after the page is stored, so the first entry (the save itself) does not contain it.
TEST_F(DocumentsTest, HtmlSaveWithoutKeyRecordsTheIdKeyAndServesIt) {
  ASSERT_TRUE(peer.started());
  std::int64_t id = add_doc("F", "01_Old", "F/01_Old.rtf", "rtf", "");
  const std::string key = "documents/" + std::to_string(id) + ".html";
  const std::int64_t logged = op_log_count();
  auto res = put(id, {{"title", "01_Old"}, {"html", "<p>Fresh text</p>"}}, "/html");
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status) << res->body;
  EXPECT_EQ(key, body_json(res)["storage_url"]);
  EXPECT_EQ(std::vector<std::string>{key},
            strings(api.db(), "SELECT storage_url FROM docs WHERE id = " + std::to_string(id)));
  // The save's own write, then the key, recorded once the page is stored.
  std::vector<std::string> entries = op_log_after(logged);
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(std::string::npos, entries[0].find("'" + key + "'")) << entries[0];
  EXPECT_NE(std::string::npos, entries[1].find("'" + key + "'")) << entries[1];

  auto page = api.client().Get("/api/document-content/" + std::to_string(id));
  ASSERT_TRUE(page);
  EXPECT_EQ(200, page->status) << page->body;
  EXPECT_NE(std::string::npos, page->body.find("<p>Fresh text</p>"));
}

// The HTML save refuses an md row with 400, whereas the read route uses 404. Neither check needs
// the peer.
TEST_F(DocumentsTest, HtmlSaveRefusesMissingAndTextDocuments) {
  std::int64_t md = add_doc("F", "a", "F/a.md", "md", "documents/9.html");
  auto res = put(md, {{"title", "a"}, {"html", "<p>x</p>"}}, "/html");
  ASSERT_TRUE(res);
  EXPECT_EQ(400, res->status);
  EXPECT_EQ(R"({"detail": "Not an HTML/RTF document"})", res->body);
  res = put(999, {{"title", "a"}, {"html", "<p>x</p>"}}, "/html");
  EXPECT_EQ(404, res->status);
  EXPECT_EQ(R"({"detail": "Document not found"})", res->body);
  res = put(999, {{"title", "a"}, {"body", "x"}});
  EXPECT_EQ(404, res->status);
  EXPECT_EQ(R"({"detail": "Document not found"})", res->body);
}

// Row, passages and points are gone when the reply arrives. The object delete runs as
// after-response work, so the test waits for that work to go idle before checking the object.
TEST_F(DocumentsTest, DeleteRemovesRowsAndPointsAndLeavesTheObjectToAfterTheReply) {
  ASSERT_TRUE(peer.started());
  std::int64_t id = add_doc("F", "a", "F/a.rtf", "rtf", "documents/5.html");
  store_object("documents/5.html", "<p>x</p>");
  add_passages(id);
  const std::vector<std::int64_t> chunks = chunk_ids(id);
  const std::int64_t logged = op_log_count();

  auto res = api.client().Delete("/api/doc/" + std::to_string(id));
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status);
  EXPECT_EQ(R"({"ok": true})", res->body);
  EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM docs WHERE id = " + std::to_string(id)));
  EXPECT_TRUE(chunk_ids(id).empty());
  for (std::int64_t c : chunks) EXPECT_FALSE(point_ids().count(c));
  // The only change-log entry is the row delete. Passage rows are not logged.
  EXPECT_EQ(std::vector<std::string>{"DELETE FROM docs WHERE id=" + std::to_string(id) + ";"},
            op_log_after(logged));
  ASSERT_TRUE(service::wait_after_response_idle(std::chrono::seconds(60)));
  EXPECT_EQ("<missing>", stored_object("documents/5.html"));

  // A repeated delete finds no row and answers 404.
  res = api.client().Delete("/api/doc/" + std::to_string(id));
  EXPECT_EQ(404, res->status);
  EXPECT_EQ(R"({"detail": "Document not found"})", res->body);
}

TEST_F(DocumentsTest, DeleteWithoutKeyOrPassagesMakesNoRemoteCall) {
  ASSERT_TRUE(peer.started());
  std::int64_t id = add_doc("F", "a", "F/a.md", "md", "");
  const size_t calls = peer.requests().size();
  auto res = api.client().Delete("/api/doc/" + std::to_string(id));
  ASSERT_EQ(200, res->status);
  // Waiting for after-response work proves that no object delete was queued later either.
  ASSERT_TRUE(service::wait_after_response_idle(std::chrono::seconds(60)));
  EXPECT_EQ(std::vector<std::string>{}, paths_after(calls));
}

// ---- Faults injected in the peer ----

class StalledObjectDeleteTest : public DocumentsTest {
 protected:
  // The peer holds every "/r2/delete" until the test releases it.
  StalledObjectDeleteTest() : DocumentsTest(peer_args({}, {{"/r2/delete"}})) {}
};

TEST_F(StalledObjectDeleteTest, TheReplyDoesNotWaitForTheObjectDelete) {
  ASSERT_TRUE(peer.started());
  std::int64_t id = add_doc("F", "a", "F/a.rtf", "rtf", "documents/5.html");
  store_object("documents/5.html", "<p>x</p>");
  auto res = api.client().Delete("/api/doc/" + std::to_string(id));
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status);
  // The peer holds the delete, and writes its log line only when it answers.
  EXPECT_TRUE(peer.wait_held("/r2/delete"));
  // The held call is not logged yet, and the object is still there.
  EXPECT_TRUE(peer.requests_to("/r2/delete").empty());
  EXPECT_EQ("<p>x</p>", stored_object("documents/5.html"));
  peer.release("/r2/delete");
  ASSERT_TRUE(service::wait_after_response_idle(std::chrono::seconds(60)));
  EXPECT_EQ(1u, peer.requests_to("/r2/delete").size());
  EXPECT_EQ("<missing>", stored_object("documents/5.html"));
}

class FailingUploadTest : public DocumentsTest {
 protected:
  // The first two uploads fail; later ones succeed.
  FailingUploadTest() : DocumentsTest(peer_args({"--fail", "/r2/upload:500:1:2"})) {}
};

// The plain save commits and answers 200 despite the failed upload. The HTML save commits its row
// but answers 500 and leaves its passages for later. Both pages stay due until a later save or the
// start-up pass sends them.
TEST_F(FailingUploadTest, TheSaveIsCommittedAndItsPageStaysDueUntilSent) {
  ASSERT_TRUE(peer.started());
  LogCapture log;
  std::int64_t keyed = add_doc("F", "01_A", "F/01_A.rtf", "rtf", "documents/1.html");
  std::int64_t unkeyed = add_doc("F", "02_B", "F/02_B.html", "html", "");
  const std::string unkeyed_key = "documents/" + std::to_string(unkeyed) + ".html";
  store_object("documents/1.html", "<p>old page</p>");
  add_passages(keyed);
  add_passages(unkeyed);
  const auto chunks_unkeyed = chunk_ids(unkeyed);
  const std::int64_t logged = op_log_count();
  const size_t calls = peer.requests().size();

  // The plain save answers 200 and logs the failure; row and passages are
  // the new ones, the page stays due.
  auto res = put(keyed, {{"title", "01_New"}, {"body", kNewBody}});
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status) << res->body;
  EXPECT_FALSE(body_json(res).contains("passages_stored")) << res->body;
  EXPECT_EQ(std::string("01_New|") + kNewBody + "|F/01_New.rtf|documents/1.html", row(keyed));
  EXPECT_NE(std::string::npos,
            log.text().find("[update_document] R2 upload failed for doc_id=" + std::to_string(keyed) +
                            " \xe2\x80\x94 "))
      << log.text();
  EXPECT_EQ("<p>old page</p>", stored_object("documents/1.html"));
  EXPECT_EQ(1, due(keyed));
  EXPECT_EQ(chunk_text(kNewBody), chunk_texts(keyed));
  expect_points_match_rows(keyed);

  // The HTML save answers the plain 500 with title, text and rel_path
  // committed and the old passages kept; its page stays due too.
  res = put(unkeyed, {{"title", "02_New"}, {"html", "<p>Brand new words</p>"}}, "/html");
  ASSERT_TRUE(res);
  EXPECT_EQ(500, res->status);
  // The 500 reply carries no CORS header.
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  // The key stays NULL because it is recorded only once the page is stored.
  EXPECT_EQ("02_New|Brand new words|F/02_New.html|-", row(unkeyed));
  // The old passages stay, since the HTML save renews them only after its page is stored.
  EXPECT_EQ(chunks_unkeyed, chunk_ids(unkeyed));
  EXPECT_EQ("<missing>", stored_object(unkeyed_key));
  EXPECT_EQ(1, due(unkeyed));
  EXPECT_EQ(1, count(api.db(), "SELECT COUNT(*) FROM docs_fts WHERE docs_fts MATCH 'brand'"));
  EXPECT_NE(std::string::npos,
            log.text().find("[edit] R2 upload failed for doc_id=" + std::to_string(unkeyed)))
      << log.text();

  std::vector<std::string> paths = paths_after(calls);
  // Removes the vector searches that point_ids made itself. The second save made no vector call
  // before its failed upload.
  paths.erase(std::remove(paths.begin(), paths.end(), "/qdrant/search"), paths.end());  // the test's
  EXPECT_EQ((std::vector<std::string>{"/r2/upload", "/qdrant/delete", "/embed", "/qdrant/upsert",
                                      "/r2/upload"}),
            paths);
  // One change-log row per save, the docs row: the records are not logged.
  const std::vector<std::string> entries = op_log_after(logged);
  // Due records are not logged: each save adds only its docs row.
  ASSERT_EQ(2u, entries.size());
  for (const std::string& e : entries) EXPECT_EQ(0u, e.find("INSERT OR REPLACE INTO docs")) << e;

  // The next save of the document sends what it left due, even one that
  // changes only the title.
  res = put(keyed, {{"title", "01_Newer"}, {"body", kNewBody}});
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status) << res->body;
  // The stored page carries the old title "01_New", because the page recorded at the failed save
  // is what goes up.
  EXPECT_EQ(service::text_page_html("01_New", kNewBody), stored_object("documents/1.html"));
  EXPECT_EQ(0, due(keyed));

  // The start-up pass sends the rest; the HTML save's passages are renewed
  // after its page is stored.
  EXPECT_EQ(1, service::upload_due_copies(api.db_path()));
  EXPECT_EQ(0, due(unkeyed));
  EXPECT_EQ("02_New|Brand new words|F/02_New.html|" + unkeyed_key, row(unkeyed));
  EXPECT_NE(std::string::npos, stored_object(unkeyed_key).find("<p>Brand new words</p>"))
      << stored_object(unkeyed_key);
  // At this point the old passages are gone and the new ones not yet built.
  // complete_pending_passages builds them from the row's current body.
  EXPECT_TRUE(chunk_ids(unkeyed).empty());
  EXPECT_EQ(1, service::complete_pending_passages(api.db_path()));
  EXPECT_EQ(chunk_text("Brand new words"), chunk_texts(unkeyed));
  for (std::int64_t old : chunks_unkeyed) EXPECT_FALSE(point_ids().count(old)) << old;
  expect_points_match_rows(unkeyed);
  auto page = api.client().Get("/api/document-content/" + std::to_string(unkeyed));
  ASSERT_TRUE(page);
  EXPECT_EQ(200, page->status) << page->body;
  EXPECT_NE(std::string::npos, page->body.find("<p>Brand new words</p>"));
  // A second pass finds nothing due.
  EXPECT_EQ(0, service::upload_due_copies(api.db_path()));
}

TEST_F(DocumentsTest, AStalePageIsDroppedUnsent) {
  ASSERT_TRUE(peer.started());
  // A record made for another body (a pull brought another device's edit,
  // which stored its own page) never goes up.
  std::int64_t id = add_doc("F", "a", "F/a.rtf", "rtf", "documents/4.html");
  store_object("documents/4.html", "<p>theirs</p>");
  {
    Database db = api.db();
    // The record is tied to "an older body", while the row holds kOldBody. The start-up pass drops
    // such a record without sending it.
    service::record_due_copy(db, id, "an older body",
                             service::DueCopy{"documents/4.html", "<p>mine</p>", "text/html", false});
    db.commit();
  }
  const size_t calls = peer.requests().size();
  EXPECT_EQ(0, service::upload_due_copies(api.db_path()));
  EXPECT_EQ(0, due(id));
  EXPECT_EQ("<p>theirs</p>", stored_object("documents/4.html"));
  EXPECT_EQ(std::vector<std::string>{}, paths_after(calls));
}

class FailingVectorDeleteTest : public DocumentsTest {
 protected:
  FailingVectorDeleteTest() : DocumentsTest(peer_args({"--fail", "/qdrant/delete:500"})) {}
};

// The failed vector delete is logged but does not stop the save. The old rows still go, and the
// new rows get larger ids than any old one.
TEST_F(FailingVectorDeleteTest, OldRowsGoAndNewPassagesAreStored) {
  ASSERT_TRUE(peer.started());
  LogCapture log;
  std::int64_t id = add_doc("F", "a", "F/a.md", "md", "");
  add_passages(id);
  const auto old_chunks = chunk_ids(id);
  auto res = put(id, {{"title", "a"}, {"body", kNewBody}});
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status) << res->body;
  EXPECT_FALSE(body_json(res).contains("passages_stored"));
  EXPECT_NE(std::string::npos,
            log.text().find("[update_document] Qdrant delete failed for doc_id=" +
                            std::to_string(id)))
      << log.text();
  std::vector<std::int64_t> now = chunk_ids(id);
  ASSERT_FALSE(now.empty());
  for (std::int64_t old : old_chunks) {
    EXPECT_EQ(now.end(), std::find(now.begin(), now.end(), old)) << "old row stayed: " << old;
  }
  EXPECT_GT(now.front(), old_chunks.back()) << "chunk ids are never reused";
  expect_points_match_rows(id);
}

class FailingEmbedTest : public DocumentsTest {
 protected:
  // The first /embed call seeds the passages; later ones fail.
  FailingEmbedTest() : DocumentsTest(peer_args({"--fail", "/embed:500:2"})) {}
};

TEST_F(FailingEmbedTest, TheReplySaysThePassagesWereNotStored) {
  ASSERT_TRUE(peer.started());
  std::int64_t id = add_doc("F", "a", "F/a.rtf", "rtf", "documents/1.html");
  add_passages(id);
  const auto old_chunks = chunk_ids(id);
  // On both routes a failed embed still answers 200 with passages_stored false. No passage rows
  // are left, and the old points are still removed.
  for (const char* route : {"", "/html"}) {
    auto res = put(id, {{"title", "a"}, {"body", kNewBody}, {"html", "<p>New text here</p>"}},
                   route);
    ASSERT_TRUE(res);
    ASSERT_EQ(200, res->status) << res->body;
    EXPECT_EQ(false, body_json(res)["passages_stored"]) << route;
    EXPECT_TRUE(chunk_ids(id).empty()) << route;
  }
  for (std::int64_t old : old_chunks) EXPECT_FALSE(point_ids().count(old));
}

class FailingUpsertTest : public DocumentsTest {
 protected:
  FailingUpsertTest() : DocumentsTest(peer_args({"--fail", "/qdrant/upsert:500:2"})) {}
};

// When the upsert fails, the rows already written are removed, so no row is left without a point.
// The body is still committed.
TEST_F(FailingUpsertTest, RowsWithoutPointsAreRemoved) {
  ASSERT_TRUE(peer.started());
  std::int64_t id = add_doc("F", "a", "F/a.md", "md", "");
  add_passages(id);
  auto res = put(id, {{"title", "a"}, {"body", kNewBody}});
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status) << res->body;
  EXPECT_EQ(false, body_json(res)["passages_stored"]);
  EXPECT_TRUE(chunk_ids(id).empty());
  EXPECT_TRUE(point_ids().empty());
  EXPECT_EQ(std::vector<std::string>{kNewBody},
            strings(api.db(), "SELECT body FROM docs WHERE id = " + std::to_string(id)));
}

// Saves whose /embed the peer holds until the test releases it.
class HeldEmbedTest : public DocumentsTest {
 protected:
  HeldEmbedTest() : DocumentsTest(peer_args({}, {{"/embed"}})) {}
  httplib::Result put_on(httplib::Client& c, std::int64_t id, const std::string& body) {
    return c.Put("/api/doc/" + std::to_string(id), json_text(Json{{"title", "a"}, {"body", body}}),
                 "application/json");
  }

  using Request = std::function<httplib::Result(httplib::Client&)>;
  // Sends `first`, then, while the peer holds its /embed, `second`, and lets
  // the held call go on once `second` waits for the writer lock of document
  // `id`; so `second` goes second. The statuses of both (-1: no reply).
  std::pair<int, int> overlapping(std::int64_t id, const Request& first, const Request& second) {
    // Separate clients, so both requests can be in flight at once. The 60-second read timeout
    // outlasts the hold.
    httplib::Client c1("127.0.0.1", api.port()), c2("127.0.0.1", api.port());
    c1.set_read_timeout(60, 0);
    c2.set_read_timeout(60, 0);
    std::atomic<int> s1{0}, s2{0};
    std::thread t1([&] {
      auto r = first(c1);
      s1 = r ? r->status : -1;
    });
    EXPECT_TRUE(peer.wait_held("/embed"));
    std::thread t2([&] {
      auto r = second(c2);
      s2 = r ? r->status : -1;
    });
    // Releasing only once both requests are on the document's lock means the second is queued
    // while the first still holds it. This is what makes the overlap real.
    EXPECT_TRUE(test::wait_until([&] { return service::DocumentLock::users(id) == 2; }));
    peer.release("/embed");
    t1.join();
    t2.join();
    return {s1, s2};
  }
};

// Whichever body ends in the row, the passages match it. A point count equal to the row count
// shows that the other save left no points.
TEST_F(HeldEmbedTest, ConcurrentSavesLeaveThePassagesOfTheLastBody) {
  ASSERT_TRUE(peer.started());
  std::int64_t id = add_doc("F", "a", "F/a.md", "md", "");
  const std::string first = std::string("First version. ") + kOldBody;
  const std::string second = std::string("Second version. ") + kNewBody;
  const auto [s1, s2] = overlapping(
      id, [&](httplib::Client& c) { return put_on(c, id, first); },
      [&](httplib::Client& c) { return put_on(c, id, second); });
  EXPECT_EQ(200, s1);
  EXPECT_EQ(200, s2);
  const std::string body =
      strings(api.db(), "SELECT body FROM docs WHERE id = " + std::to_string(id)).at(0);
  std::vector<std::string> texts = strings(
      api.db(), "SELECT chunk_text FROM doc_chunks WHERE doc_id = " + std::to_string(id) +
                    " ORDER BY chunk_index");
  EXPECT_EQ(chunk_text(body), texts);
  EXPECT_EQ(chunk_ids(id).size(), point_ids().size()) << "points of the other save stayed";
  expect_points_match_rows(id);
}

// With the delete going second, no row, passage or point is left, whatever the save did.
TEST_F(HeldEmbedTest, ADeleteDuringASaveLeavesNothingBehind) {
  ASSERT_TRUE(peer.started());
  std::int64_t id = add_doc("F", "a", "F/a.md", "md", "");
  // The delete comes while the peer holds the save's /embed, so it waits for
  // the save's writer lock and goes second.
  const auto [save, removed] = overlapping(
      id, [&](httplib::Client& c) { return put_on(c, id, kNewBody); },
      [&](httplib::Client& c) { return c.Delete("/api/doc/" + std::to_string(id)); });
  EXPECT_EQ(200, save);
  EXPECT_EQ(200, removed);
  EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM docs"));
  EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM doc_chunks"));
  EXPECT_TRUE(point_ids().empty());
}


// Saves whose upload the peer holds, while a folder rename, a move or a
// folder delete lands: the saved row ends consistent with the tree, and no
// object stays that no row names.
class HeldUploadTest : public DocumentsTest {
 protected:
  HeldUploadTest() : DocumentsTest(peer_args({}, {{"/r2/upload"}})) {}

  // Built by string concatenation, so paths with a quote would break the statement.
  void add_folder(const std::string& path, const std::string& name, const std::string& parent) {
    api.exec("INSERT INTO folders (path, name, parent_path) VALUES ('" + path + "', '" + name +
             "', '" + parent + "')");
  }
  std::string folder_and_path(std::int64_t id) {
    return strings(api.db(), "SELECT folder_path || '|' || rel_path FROM docs WHERE id = " +
                                 std::to_string(id))
        .at(0);
  }
};

// A rename or a move that lands mid-save must carry the saved row along. A folder delete must make
// the save a 404 and remove what the save uploaded.
TEST_F(HeldUploadTest, ASaveRacingARenameMoveOrDeleteEndsConsistent) {
  ASSERT_TRUE(peer.started());
  struct Case {
    const char* what;
    std::string route;  // "plain" or "html"
    std::function<void(httplib::Client&, std::int64_t)> race;
    int status;                // of the save
    const char* folder_path;   // of the saved row, when it stays
    const char* rel_path;
  };
  auto rename = [](httplib::Client& c, std::int64_t) {
    auto r = c.Put("/api/folder", R"({"path": "Lib/Old", "new_name": "New"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status) << r->body;
  };
  auto move = [](httplib::Client& c, std::int64_t id) {
    auto r = c.Post("/api/move",
                    json_text(Json{{"item_type", "doc"}, {"item_id", std::to_string(id)},
                                   {"target_folder_path", "Other"}}),
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status) << r->body;
  };
  auto remove = [](httplib::Client& c, std::int64_t) {
    auto r = c.Delete("/api/folder", R"({"path": "Lib/Old"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status) << r->body;
  };
  const Case cases[] = {
      {"plain save, folder renamed", "plain", rename, 200, "Lib/New", "Lib/New/02_Saved.rtf"},
      {"html save, folder renamed", "html", rename, 200, "Lib/New", "Lib/New/02_Saved.rtf"},
      {"plain save, document moved", "plain", move, 200, "Other", "Other/02_Saved.rtf"},
      {"html save, document moved", "html", move, 200, "Other", "Other/02_Saved.rtf"},
      {"plain save, folder deleted", "plain", remove, 404, nullptr, nullptr},
      {"html save, folder deleted", "html", remove, 404, nullptr, nullptr},
  };
  // Raised once per case and passed with each wait on the held upload.
  int held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from empty tables. The peer's objects and points stay from earlier cases.
    api.exec("DELETE FROM docs; DELETE FROM folders; DELETE FROM doc_chunks");
    add_folder("Lib", "Lib", "");
    add_folder("Lib/Old", "Old", "Lib");
    add_folder("Other", "Other", "");
    const std::int64_t id = add_doc("Lib/Old", "01_Draft", "Lib/Old/01_Draft.rtf", "rtf", "");
    const std::string key = "documents/" + std::to_string(id) + ".html";
    store_object(key, "<p>old</p>");
    // The key is set after the object exists, so the row starts out naming a stored page.
    api.exec("UPDATE docs SET storage_url = '" + key + "' WHERE id = " + std::to_string(id));
    add_passages(id);
    const std::vector<std::int64_t> old_chunks = chunk_ids(id);

    httplib::Client saver("127.0.0.1", api.port()), other("127.0.0.1", api.port());
    saver.set_read_timeout(60, 0);
    other.set_read_timeout(60, 0);
    int status = 0;
    std::thread save([&] {
      const Json body = c.route == "html" ? Json{{"title", "02_Saved"}, {"html", "<p>new text</p>"}}
                                          : Json{{"title", "02_Saved"}, {"body", kNewBody}};
      auto r = saver.Put("/api/doc/" + std::to_string(id) + (c.route == "html" ? "/html" : ""),
                         json_text(body), "application/json");
      status = r ? r->status : -1;
    });
    // The other request is answered while the peer holds the save's upload.
    EXPECT_TRUE(peer.wait_held("/r2/upload", ++held));
    c.race(other, id);
    peer.release("/r2/upload");
    save.join();
    ASSERT_TRUE(service::wait_after_response_idle(std::chrono::seconds(60)));
    // Arms the hold again, so the next case's upload is held as well.
    peer.hold_again("/r2/upload");
    EXPECT_EQ(c.status, status);
    if (c.folder_path != nullptr) {
      EXPECT_EQ(std::string(c.folder_path) + "|" + c.rel_path, folder_and_path(id));
      EXPECT_NE("<missing>", stored_object(key));
      EXPECT_FALSE(chunk_ids(id).empty());
      expect_points_match_rows(id);
      EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM pending_passages"));
      EXPECT_EQ(0, due(id));
    } else {
      EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM docs"));
      EXPECT_EQ("<missing>", stored_object(key)) << "the upload stayed behind";
      EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM doc_chunks"));
      const std::set<std::int64_t> points = point_ids();
      for (std::int64_t old : old_chunks) EXPECT_FALSE(points.count(old)) << "old point stayed: " << old;
    }
    // Every document sits in a folder that exists, under a path inside it.
    EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM docs WHERE folder_path NOT IN "
                                 "(SELECT path FROM folders) OR substr(rel_path, 1, "
                                 "length(folder_path) + 1) <> folder_path || '/'"));
  }
}

// The first save's new title is committed while its upload is held, so a second document asking
// for that title is refused. The refused save writes nothing, records no due page and sends no
// upload.
TEST_F(HeldUploadTest, ASaveRefusedWhileAnotherHoldsItsUploadChangesNothing) {
  ASSERT_TRUE(peer.started());
  int held = 0;
  for (const std::string route : {"", "/html"}) {
    SCOPED_TRACE(route.empty() ? "plain save" : "html save");
    api.exec("DELETE FROM docs; DELETE FROM doc_chunks; DELETE FROM pending_uploads");
    const std::int64_t a = add_doc("F", "01_A", "F/01_A.rtf", "rtf", "");
    const std::int64_t b = add_doc("F", "02_B", "F/02_B.rtf", "rtf", "");
    const std::string key_a = "documents/" + std::to_string(a) + ".html";
    const std::string key_b = "documents/" + std::to_string(b) + ".html";
    // Gives each document the key "documents/<id>.html".
    api.exec("UPDATE docs SET storage_url = 'documents/' || id || '.html'");
    store_object(key_a, "<p>page a</p>");
    store_object(key_b, "<p>page b</p>");
    const std::string before_b = row(b);
    const Json first = {{"title", "03_Same"}, {"body", "first words"}, {"html", "<p>first words</p>"}};
    const Json second = {{"title", "03_Same"}, {"body", "second words"}, {"html", "<p>second words</p>"}};

    httplib::Client saver("127.0.0.1", api.port());
    saver.set_read_timeout(60, 0);
    int status = 0;
    std::thread save([&] {
      auto r = saver.Put("/api/doc/" + std::to_string(a) + route, json_text(first), "application/json");
      status = r ? r->status : -1;
    });
    EXPECT_TRUE(peer.wait_held("/r2/upload", ++held));
    // The first save is committed, its page due, while the peer holds it.
    EXPECT_EQ("F/03_Same.rtf", strings(api.db(), "SELECT rel_path FROM docs WHERE id = " +
                                                     std::to_string(a)).at(0));
    EXPECT_EQ(1, due(a));
    // The second save of that title is refused, and nothing of it is
    // written or sent.
    auto refused = put(b, second, route);
    ASSERT_TRUE(refused);
    EXPECT_EQ(409, refused->status);
    EXPECT_EQ(R"({"detail": "A document with that title already exists in this folder"})",
              refused->body);
    EXPECT_EQ(before_b, row(b));
    EXPECT_EQ(0, due(b));
    EXPECT_EQ("<p>page b</p>", stored_object(key_b));
    peer.release("/r2/upload");
    save.join();
    peer.hold_again("/r2/upload");
    EXPECT_EQ(200, status);
    EXPECT_EQ(0, due(a));
    EXPECT_NE(std::string::npos, stored_object(key_a).find("first words")) << stored_object(key_a);
    EXPECT_EQ("<p>page b</p>", stored_object(key_b));
    // No upload ever named b's key.
    for (const Json& r : peer.requests_to("/r2/upload")) EXPECT_NE(key_b, r["key"]);
  }
}

// Saves whose vector upsert the peer holds while their document or its
// folder is deleted: no point stays that no row names.
class HeldPointsTest : public DocumentsTest {
 protected:
  HeldPointsTest() : DocumentsTest(peer_args({}, {{"/qdrant/upsert"}})) {}
};

// A folder delete is answered while the upsert is held, and the save then answers 404. A document
// delete waits for the lock and goes second. Either way no row, passage, point or object is left.
TEST_F(HeldPointsTest, ADeleteDuringTheUpsertLeavesNoPointBehind) {
  ASSERT_TRUE(peer.started());
  struct Case {
    const char* what;
    const char* route;
    bool folder;  // the folder is deleted, else the document
    int status;   // of the save
  };
  const Case cases[] = {
      {"plain save, folder deleted", "", true, 404},
      {"html save, folder deleted", "/html", true, 404},
      // The document delete waits for the save's writer lock: it goes second.
      {"plain save, document deleted", "", false, 200},
      {"html save, document deleted", "/html", false, 200},
  };
  int held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    api.exec("DELETE FROM docs; DELETE FROM folders; DELETE FROM doc_chunks");
    api.exec("INSERT INTO folders (path, name, parent_path) VALUES ('Lib', 'Lib', '')");
    const std::int64_t id = add_doc("Lib", "01_Draft", "Lib/01_Draft.rtf", "rtf", "");
    const std::string key = "documents/" + std::to_string(id) + ".html";
    api.exec("UPDATE docs SET storage_url = '" + key + "' WHERE id = " + std::to_string(id));
    store_object(key, "<p>old</p>");

    httplib::Client saver("127.0.0.1", api.port()), other("127.0.0.1", api.port());
    saver.set_read_timeout(60, 0);
    other.set_read_timeout(60, 0);
    int status = 0, removed = 0;
    std::thread save([&] {
      const Json body = {{"title", "01_Draft"}, {"body", kNewBody}, {"html", "<p>new text here</p>"}};
      auto r = saver.Put("/api/doc/" + std::to_string(id) + c.route, json_text(body),
                         "application/json");
      status = r ? r->status : -1;
    });
    EXPECT_TRUE(peer.wait_held("/qdrant/upsert", ++held));
    // Passage rows are written before the upsert is sent, so they exist while it is held.
    ASSERT_FALSE(chunk_ids(id).empty()) << "the rows go in before their points";
    std::thread remove([&] {
      auto r = c.folder ? other.Delete("/api/folder", R"({"path": "Lib"})", "application/json")
                        : other.Delete("/api/doc/" + std::to_string(id));
      removed = r ? r->status : -1;
    });
    if (c.folder) {
      // The folder delete does not wait on the document lock, so its reply can be joined before
      // the release.
      remove.join();  // answered while the upsert is held
    } else {
      EXPECT_TRUE(test::wait_until([&] { return service::DocumentLock::users(id) == 2; }));
    }
    peer.release("/qdrant/upsert");
    save.join();
    if (!c.folder) remove.join();
    ASSERT_TRUE(service::wait_after_response_idle(std::chrono::seconds(60)));
    peer.hold_again("/qdrant/upsert");
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(200, removed);
    EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM docs"));
    EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM doc_chunks"));
    EXPECT_TRUE(point_ids().empty()) << "points without rows stayed";
    EXPECT_EQ("<missing>", stored_object(key));
  }
}

// The old passage rows of a save go in the same commit as the new body, and
// the document is marked pending in it, so a save cut short after that
// commit (at the vector delete, which fails here) leaves the mark that the
// start-up pass completes.
class MarkedSaveTest : public DocumentsTest {
 protected:
  MarkedSaveTest() : DocumentsTest(peer_args({"--fail", "/qdrant/delete:500"})) {}
};

TEST_F(MarkedSaveTest, TheSaveCommitsItsPendingMarkWithTheRemovalOfThePassages) {
  ASSERT_TRUE(peer.started());
  const std::int64_t id = add_doc("F", "a", "F/a.md", "md", "");
  add_passages(id);
  // Seen from the commit itself: a trigger records what the marks held when
  // the passage rows went.
  api.exec("CREATE TABLE seen (marked INTEGER);"
           "CREATE TRIGGER watch AFTER DELETE ON doc_chunks BEGIN "
           "INSERT INTO seen SELECT COUNT(*) FROM pending_passages WHERE doc_id = OLD.doc_id; END");
  auto r = put(id, Json{{"title", "a"}, {"body", kNewBody}});
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status);
  // The mark goes in with the update, before the rows go.
  EXPECT_LT(0, count(api.db(), "SELECT COUNT(*) FROM seen"));
  EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM seen WHERE marked = 0"));
  // After the save finishes, the mark is cleared and new passages exist, even though the vector
  // delete failed.
  EXPECT_EQ(0, count(api.db(), "SELECT COUNT(*) FROM pending_passages"));
  EXPECT_FALSE(chunk_ids(id).empty());
}

}  // namespace
}  // namespace ombrel::testing
