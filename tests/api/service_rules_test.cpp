// Rules of the service and its processing that are easy to get subtly
// wrong, one table row each, each checked against the real part: the
// service program, the HTTP app over a real library file, the loopback
// peers, real pandoc and libxml2. A row names its rule in the words of the
// code it checks.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/core/config.h"
#include "ombrel/core/sqlite.h"
#include "ombrel/processing/html_charset.h"
#include "ombrel/processing/html_clean.h"
#include "ombrel/processing/rtf_legacy_fonts.h"
#include "ombrel/processing/rtf_pipeline.h"
#include "ombrel/storage/r2.h"
#include "service/bootstrap.h"
#include "service/import/passage_store.h"
#include "tests/support/api_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_peer.h"
#include "tests/support/serve_in_background.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_peer.h"

namespace ombrel::testing {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::WorkerPeer;

// Two levels above the fixtures folder, where the start check finds scripts/isolated-net.
const fs::path kSourceDir = fs::path(OMBREL_TEST_FIXTURES).parent_path().parent_path();

// Variables a check sets, unset again when it ends (the test process starts
// without them).
class TestEnv {
 public:
  // Unsets each recorded name; a name set twice is recorded twice, and the second unset finds
  // nothing left to remove.
  ~TestEnv() {
    for (const std::string& name : names_) unsetenv(name.c_str());
  }
  void set(const std::string& name, const std::string& value) {
    names_.push_back(name);
    // The last argument 1 overwrites a value already present, so a second set of the same name
    // wins.
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::string> names_;
};

// Puts the configuration back as it was when the object goes.
class ScopedConfig {
 public:
  // The snapshot is taken once, so the destructor undoes every later set call together, however
  // many there were.
  ScopedConfig() : saved_(*config().snapshot()) {}
  ~ScopedConfig() { config().replace_for_testing(saved_); }
  void set(const std::function<void(ConfigValues&)>& change) {
    // Starts from the current values, not from saved_, so successive set calls build on one
    // another.
    ConfigValues v = *config().snapshot();
    change(v);
    config().replace_for_testing(v);
  }

 private:
  ConfigValues saved_;
};

// Wraps a body in the exact prefix and suffix that clean_html and rtf_to_clean_html produce, so
// the checks can compare whole documents.
std::string clean_doc(const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>" + body +
         "</body></html>";
}

// Collects the first column of each row as text, in the order the query returns them; no rows
// gives an empty vector, and callers that use at(0) then throw.
std::vector<std::string> strings(Database db, const std::string& sql) {
  std::vector<std::string> out;
  Statement st = db.prepare(sql);
  while (st.step()) out.push_back(st.get_text(0));
  return out;
}

// ---- The checks, one per rule ----

void first_launch_download_logs_as_the_service() {
  // Test::WorkerPeer is needed so the bootstrap has a worker to ask and gets the not-registered
  // answer.
  WorkerPeer peer;  // the device is not registered
  ASSERT_TRUE(peer.started());
  TempDir dir;
  TestEnv env;
  env.set("OMBREL_DB_PATH", dir.file("ombrel.db"));
  env.set("OMBREL_WORKER_URL", peer.base_url());
  env.set("OMBREL_APP_TOKEN", "app-secret");
  LogCapture log;
  // The bootstrap reads the three variables set above; the captured log must show the service
  // logger name "ombrel".
  service::_bootstrap_db(service::ServiceContext{});
  const std::string text = log.text();
  // The dash is matched as its UTF-8 bytes, so the log line must carry it unchanged.
  EXPECT_NE(std::string::npos,
            text.find(" INFO ombrel: _bootstrap_db: device not registered \u2014 skipping DB download"))
      << text;
}

void log_file_that_cannot_be_opened_ends_the_start() {
  TempDir dir;
  // Opening the log file fails because a directory already takes its name.
  fs::create_directories(dir.path() / "ombrel.log");  // a folder where the log file goes
  std::string output;
  // env -u drops OMBREL_PARENT_PID and OMBREL_STATIC_DIR from the inherited environment, and only
  // OMBREL_DB_PATH is given; the log is expected beside that path, in the temp folder.
  const int status = test::run_program(
      {(kSourceDir / "scripts" / "isolated-net").string(), "env", "-u", "OMBREL_PARENT_PID", "-u",
       "OMBREL_STATIC_DIR", "OMBREL_DB_PATH=" + dir.file("ombrel.db"),
       test::built_program("ombrel-backend")},
      &output);
  EXPECT_NE(0, status) << output;
  EXPECT_NE(std::string::npos,
            output.find("cannot open the log file " + dir.file("ombrel.log") + ": "))
      << output;
  // Neither the start banner nor the database file may appear, which shows the start stopped at
  // the log step.
  EXPECT_EQ(std::string::npos, output.find("Starting Ombrel Document Search API")) << output;
  EXPECT_FALSE(fs::exists(dir.file("ombrel.db"))) << "nothing after the log step ran";
}

// The order suggestion for folder S (Book I, Book II, Book III) with the
// model's reply `reply`.
httplib::Result suggest_with_reply(const Json& reply) {
  // The same key goes into the configuration and into the model peer, so the call is accepted.
  static const char kKey[] = "rules-model-key";
  ScopedConfig cfg;
  cfg.set([](ConfigValues& v) { v.anthropic_api_key = kKey; });
  ModelPeer model(kKey);
  TestEnv env;
  // Points the model client at the loopback peer instead of the public service.
  env.set("ANTHROPIC_BASE_URL", model.base_url());
  ApiHarness api;
  // Folder S holds a subfolder (sort 20) between two documents (sort 10 and 30), so the original
  // order Book I, Book II, Book III mixes folders and documents by sort_order.
  api.exec(
      "INSERT INTO folders (path, name, parent_path, sort_order) VALUES"
      " ('S', 'S', '', 10), ('S/II', 'Book II', 'S', 20);"
      "INSERT INTO docs (folder_path, title, body, rel_path, sort_order) VALUES"
      " ('S', 'Book I', '', 'S/1', 10), ('S', 'Book III', '', 'S/3', 30);");
  // One reply is queued for the single model call the request makes.
  model.queue(reply);
  // cfg, model, env and api stay alive until this returns, and the result keeps the response after
  // they go.
  return api.client().Post("/api/ai_sort_suggest", R"({"folder_path": "S"})", "application/json");
}

void reply_without_content_counts_as_an_empty_list() {
  LogCapture log;
  // An empty content array is read as an empty index list, so all three names are missing; each is
  // appended in original order, fallback stays false, and the warning counts 3.
  auto res = suggest_with_reply({{"content", Json::array()}});
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status) << res->body;
  EXPECT_EQ(R"({"names": ["Book I", "Book II", "Book III"], "original": ["Book I", "Book II", "Book III"], "fallback": false})",
            res->body);
  EXPECT_NE(std::string::npos,
            log.text().find("WARNING ombrel: ai_sort_suggest: 3 indices missing, appended at end\n"))
      << log.text();
}

void first_content_block_without_text_fails_the_call() {
  LogCapture log;
  // Only the first block is read: it is a tool_use block with no text, so the valid "[3, 2, 1]" in
  // the second block is never used and the call fails.
  auto res = suggest_with_reply(
      {{"content", Json::array({Json{{"type", "tool_use"}, {"id", "t1"}, {"name", "order"},
                                     {"input", Json::object()}},
                                Json{{"type", "text"}, {"text", "[3, 2, 1]"}}})}});
  ASSERT_TRUE(res);
  EXPECT_EQ(500, res->status) << res->body;
  // The 500 detail must be non-empty and must match the text of the logged error word for word.
  const std::string detail = body_json(res).value("detail", "");
  EXPECT_FALSE(detail.empty()) << res->body;
  EXPECT_NE(std::string::npos,
            log.text().find("ERROR ombrel: ai_sort_suggest Anthropic call failed: " + detail + "\n"))
      << log.text();
}

void blank_category_description_is_stored_as_empty_text() {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  TempDir local;
  // Three subfolders: one file of blanks only, one with padded text, and Silent with no file at
  // all.
  const std::string root = (local.path() / "Shelf").string();
  write_file(root + "/Blank/category_description", " \n\t \n");
  write_file(root + "/Told/category_description", "\n  Hymns of the dawn \n");
  fs::create_directories(root + "/Silent");
  ApiHarness api;
  auto res = api.client().Post("/api/index", json_text(Json{{"path", root}}), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status) << res->body;
  // quote() tells empty text ('') apart from NULL; the root and Silent have no file, Blank trims
  // to empty text, and Told is trimmed at both ends.
  EXPECT_EQ((std::vector<std::string>{"Shelf|null", "Shelf/Blank|''", "Shelf/Silent|null",
                                      "Shelf/Told|'Hymns of the dawn'"}),
            strings(api.db(), "SELECT path || '|' || CASE WHEN description IS NULL THEN 'null' "
                              "ELSE quote(description) END FROM folders ORDER BY path"));
}

void passage_step_leaves_the_callers_open_work_to_the_caller() {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  ApiHarness api;
  // This connection is separate from the ones api.db() hands out later, so the other connections
  // show what has been committed.
  Database db = api.db();
  db.run("INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (7, '', 't', ?1, 't.html')",
         std::string("A passage about the Self, long enough to be one passage of its own."));
  // The insert leaves this connection inside an open transaction, which the step under test must
  // not end.
  ASSERT_TRUE(db.in_transaction());
  service::_embed_and_store_chunks(db, 7, "A passage about the Self, long enough to be one passage.",
                                   std::string("en"));
  EXPECT_TRUE(db.in_transaction()) << "the caller's work was committed or rolled back";
  // A fresh connection sees no document, so the insert is still uncommitted after the step.
  EXPECT_EQ(0, api.db().query_int("SELECT COUNT(*) FROM docs").value_or(-1))
      << "another connection sees the caller's uncommitted row";
  // No embedding request reached the worker while the transaction was open.
  EXPECT_TRUE(peer.requests_to("/embed").empty()) << "a remote call waited inside the caller's work";
  // The pending row is visible on the caller's connection, inside its uncommitted work.
  EXPECT_EQ(1, db.query_int("SELECT COUNT(*) FROM pending_passages WHERE doc_id = 7").value_or(-1))
      << "the document is not marked pending with the caller's work";
  // Rolling back removes both the document and its pending row, which shows the pending row
  // belonged to the caller's transaction.
  db.rollback();
  EXPECT_EQ(0, api.db().query_int("SELECT COUNT(*) FROM docs").value_or(-1));
  EXPECT_EQ(0, api.db().query_int("SELECT COUNT(*) FROM pending_passages").value_or(-1));
}

// Two short paragraphs, an empty paragraph, then one long prose paragraph; the first two come
// before any earlier \pard piece with text.
const char kOpeningStanza[] =
    "{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}{\\colortbl;}"
    "\\pard Chapter One\\par\\pard The Beginning\\par\\pard\\par"
    "\\pard The prose that follows the title runs on for a good while, well past any verse line "
    "of the opening, and ends here.\\par}";

void first_lines_of_the_body_can_be_a_stanza() {
  // Only the two opening lines count as verse; the long prose paragraph after the empty one does
  // not.
  EXPECT_EQ((TextSet{"Chapter One", "The Beginning"}), _get_rtf_verse_texts(kOpeningStanza));
  TempDir dir;
  write_file(dir.file("opening.rtf"), kOpeningStanza);
  std::string html, error;
  ASSERT_TRUE(rtf_to_clean_html(dir.file("opening.rtf"), &html, &error)) << error;
  // The two verse lines become one paragraph joined by a line break.
  EXPECT_NE(std::string::npos, html.find("<p>Chapter One<br/>The Beginning</p>")) << html;
}

void fallback_reads_the_file_as_utf8() {
  // An empty folder as the search path means pandoc is not found, which forces the fallback
  // reader.
  TempDir dir, no_pandoc;
  // The literal is split after \x81 because "dh" would otherwise be read as more hex digits; 0xff
  // and 0xe4 (followed by a backslash) are invalid UTF-8.
  write_file(dir.file("in.rtf"), "{\\rtf1\\ansi r\xc4\x81" "dh\xc4\x81 \xff t\xe4\\par}");
  RtfOptions options;
  options.search_path = no_pandoc.str();
  std::string html, error;
  ASSERT_TRUE(rtf_to_clean_html(dir.file("in.rtf"), &html, &error, options)) << error;
  // Raw UTF-8 stays itself; an undecodable byte is U+FFFD, never a Latin-1
  // letter that the Balarama table would then turn into another.
  EXPECT_EQ(clean_doc("<p>r\xc4\x81" "dh\xc4\x81 \xef\xbf\xbd t\xef\xbf\xbd</p>"), html);
}

void embed_goes_with_what_the_parser_nests_in_it() {
  // The parser nests "after" inside the embed, so it is removed along with the embed.
  EXPECT_EQ(clean_doc("<p>before</p>"), clean_html("<p>before<embed src=x>after</p>"));
  // The embed swallows the following <p>gone</p> until </div> closes it; <p>b</p> outside the div
  // survives.
  EXPECT_EQ(clean_doc("<div><p>a</p></div><p>b</p>"),
            clean_html("<div><p>a</p><embed src=x><p>gone</p></div><p>b</p>"));
  // Extraction does not discard embed: its text stays in the body.
  EXPECT_EQ("before\nafter", extract_text_from_string("<p>before<embed src=x>after</p>"));
}

void prefixed_tag_is_named_by_its_local_part() {
  // Word's o:p is a p element, as in libxml2's tree: a paragraph of its own
  // where it stands outside one, a block in the text ...
  EXPECT_EQ(clean_doc("<div><p>x</p></div>"), clean_html("<div><o:p>x</o:p></div>"));
  // The empty o:p between a and b separates them as a block would, instead of joining them into
  // "ab".
  EXPECT_EQ("a\n\n\nb", extract_text_from_string("<p>a<o:p></o:p>b</p>"));
  // ... but a paragraph is never stored inside another one.
  EXPECT_EQ(clean_doc("<p>abc</p><p>\xc2\xa0</p>"),
            clean_html("<p>a<o:p>b</o:p>c</p><p><o:p>&nbsp;</o:p></p>"));
  // align=center on the outer p becomes a style; the inner o:p and its align attribute are dropped
  // without splitting the paragraph.
  EXPECT_EQ(clean_doc("<p style=\"text-align: center\">a<b>b</b>c</p>"),
            clean_html("<p align=center>a<b>b<o:p align=right></o:p></b>c</p>"));
}

void file_exists_returns_the_replys_exists_unchanged() {
  httplib::Server worker;
  Json answer;
  // The handler reads answer on each request, so each loop pass changes what the worker replies.
  worker.Post("/r2/exists", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json_text(Json{{"exists", answer}}), "application/json");
  });
  // A non-positive port means binding failed, and the check stops before serving.
  const int port = worker.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving = test::serve_in_background(worker);
  ScopedConfig cfg;
  // The worker URL is restored when cfg goes at the end of this check.
  cfg.set([&](ConfigValues& v) { v.worker_url = "http://127.0.0.1:" + std::to_string(port); });
  // One value of each JSON kind (bool, string, number, null, array) must come back from
  // file_exists exactly as sent.
  for (const Json& value : {Json(true), Json(false), Json("yes"), Json(1), Json(nullptr),
                            Json::array({"documents/1.html"})}) {
    answer = value;
    EXPECT_EQ(value, file_exists("documents/1.html")) << json_text(value);
  }
  // How the object-key move reads such a value.
  EXPECT_TRUE(exists_value_is_true(Json("yes")));
  // Null and zero read as false, while the string "yes" above reads as true.
  EXPECT_FALSE(exists_value_is_true(Json(nullptr)));
  EXPECT_FALSE(exists_value_is_true(Json(0)));
  // stop() must come before join(), or the serving thread never returns.
  worker.stop();
  serving.join();
}

TEST(ServiceRulesTest, EachRuleHoldsAgainstTheRealParts) {
  struct Rule {
    const char* rule;
    // A plain function pointer: an ASSERT inside a check returns only from that check, so the
    // following rules still run.
    void (*check)();
  };
  const Rule rules[] = {
      {"the first-launch download logs under the service's logger name \"ombrel\"",
       first_launch_download_logs_as_the_service},
      {"a log file that cannot be opened ends the start with a non-zero status after the error "
       "report on standard error",
       log_file_that_cannot_be_opened_ends_the_start},
      {"ai_sort_suggest: a reply without content counts as \"[]\"",
       reply_without_content_counts_as_an_empty_list},
      {"ai_sort_suggest: a first content block without text is a failed call (500)",
       first_content_block_without_text_fails_the_call},
      {"folder indexing: a category_description of blanks only is stored as empty text, no "
       "file as null",
       blank_category_description_is_stored_as_empty_text},
      {"_embed_and_store_chunks never commits the caller's open work",
       passage_step_leaves_the_callers_open_work_to_the_caller},
      {"_get_rtf_verse_texts: the empty piece before the first \\pard opens a stanza",
       first_lines_of_the_body_can_be_a_stanza},
      {"RTF fallback: the file's bytes are decoded as UTF-8, undecodable bytes as U+FFFD",
       fallback_reads_the_file_as_utf8},
      {"clean_html: embed is removed with the content the parser nests in it",
       embed_goes_with_what_the_parser_nests_in_it},
      {"clean_html and extraction: a prefixed tag is the element of its local part (o:p is p)",
       prefixed_tag_is_named_by_its_local_part},
      {"file_exists returns the reply's exists unchanged",
       file_exists_returns_the_replys_exists_unchanged},
  };
  for (const Rule& r : rules) {
    // Adds the rule's text to each failure reported inside its check.
    SCOPED_TRACE(r.rule);
    r.check();
  }
}

// A Word "Web page" export in windows-1252: raw curly quotes (0x93, 0x94)
// and an apostrophe (0x92) beside Bengali and Kannada character references.
TEST(WordHtmlImportTest, DeclaredCharsetKeepsTheCurlyQuotes) {
  // Import needs the worker peer for storing the file and for the signed link read back below.
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  ApiHarness api;
  TempDir files;
  const std::string path = files.file("gitanjali.html");
  // The fixture is copied under a new name; the file name is what the import records.
  write_file(path, read_file((fs::path(OMBREL_TEST_FIXTURES) / "html" / "word_1252.html").string()));
  auto res = api.client().Post("/api/import-files", json_text(Json{{"file_paths", {path}}}),
                               "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status) << res->body;
  ASSERT_EQ(1u, body_json(res)["imported"].size()) << res->body;

  // Each quote pair must survive as UTF-8 around text that came from character references.
  const std::string opening = "\xe2\x80\x9c\xe0\xa6\x86\xe0\xa6\xae\xe0\xa6\xbe\xe0\xa6\xb0";  // “আমার
  const std::string closing = "\xe0\xa6\x93\xe2\x80\x9d";  // ও”
  const std::string body = strings(api.db(), "SELECT body FROM docs").at(0);
  EXPECT_NE(std::string::npos, body.find(opening)) << body;
  EXPECT_NE(std::string::npos, body.find(closing)) << body;
  EXPECT_NE(std::string::npos, body.find("Tagore\xe2\x80\x99s song")) << body;
  EXPECT_NE(std::string::npos, body.find("\xe2\x80\x9c\xe0\xb2\xb5\xe0\xb3\x8a\xe0\xb2\xa8\xe0\xb3\x8d\xe2\x80\x9d"))
      << body;  // “ವೊನ್”
  EXPECT_NE(std::string::npos, body.find("caf\xc3\xa9")) << body;
  // No replacement character anywhere shows that no byte was decoded as invalid UTF-8.
  EXPECT_EQ(std::string::npos, body.find("\xef\xbf\xbd")) << body;

  // storage_url holds the object key; the stored HTML is read back through a signed link.
  const std::string key = strings(api.db(), "SELECT storage_url FROM docs").at(0);
  const std::string stored = fetch_signed_link(generate_presigned_url(key), 30);
  EXPECT_NE(std::string::npos, stored.find(opening)) << stored;
  EXPECT_NE(std::string::npos, stored.find(closing)) << stored;
  EXPECT_NE(std::string::npos, stored.find("Tagore\xe2\x80\x99s song")) << stored;
  EXPECT_EQ(std::string::npos, stored.find("\xef\xbf\xbd")) << stored;
  // The stored copy declares utf-8 right before its title, whatever charset the source declared.
  EXPECT_NE(std::string::npos, stored.find("<meta charset=\"utf-8\"><title>\xe0\xa6\x97\xe0\xa7\x80"))
      << stored;
}

// The same bytes decoded as UTF-8 would have lost every quote: a file that
// is valid UTF-8 is read as UTF-8 whatever its meta element declares.
TEST(WordHtmlImportTest, ValidUtf8IsReadAsUtf8WhateverItDeclares) {
  const std::string declared_1252 =
      "<meta http-equiv=Content-Type content=\"text/html; charset=windows-1252\">"
      "<p>\xe2\x80\x9cq\xe2\x80\x9d \xc3\xa9</p>";
  // Valid UTF-8 is returned unchanged even though windows-1252 is declared, and the declaration is
  // still reported.
  EXPECT_EQ(declared_1252, decode_html_file_bytes(declared_1252));
  EXPECT_EQ("windows-1252", declared_html_charset(declared_1252));
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // Labels match regardless of case, iso-8859-1 reads as windows-1252, a trailing lone lead byte
  // in Shift_JIS is U+FFFD, and with no usable declaration (none, unknown, or only in the body) a
  // non-UTF-8 byte is U+FFFD.
  const Case cases[] = {
      {"meta charset attribute", "<meta charset='Windows-1252'><p>\x93q\x94</p>",
       "<meta charset='Windows-1252'><p>\xe2\x80\x9cq\xe2\x80\x9d</p>"},
      {"latin-1 label reads as windows-1252", "<meta charset=iso-8859-1><p>\x93\xe9</p>",
       "<meta charset=iso-8859-1><p>\xe2\x80\x9c\xc3\xa9</p>"},
      {"a multi-byte charset", "<meta charset=Shift_JIS><p>\x82\xa0\x82</p>",
       "<meta charset=Shift_JIS><p>\xe3\x81\x82\xef\xbf\xbd</p>"},
      {"no declaration", "<p>\x93q</p>", "<p>\xef\xbf\xbdq</p>"},
      {"an unknown charset", "<meta charset=no-such-set><p>\x93</p>",
       "<meta charset=no-such-set><p>\xef\xbf\xbd</p>"},
      {"a meta in the body is not read", "<body><meta charset=windows-1252><p>\x93</p>",
       "<body><meta charset=windows-1252><p>\xef\xbf\xbd</p>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, decode_html_file_bytes(c.bytes)) << c.name;
  }
}

// Imports the fixture `name` under that file name and returns the reply.
Json import_fixture(ApiHarness& api, TempDir& files, const std::string& name) {
  const std::string path = files.file(name);
  write_file(path, read_file((fs::path(OMBREL_TEST_FIXTURES) / "html" / name).string()));
  auto res = api.client().Post("/api/import-files", json_text(Json{{"file_paths", {path}}}),
                               "application/json");
  // No response gives a null Json; a non-200 status is reported but the body is still returned, so
  // the caller's own check fails too.
  if (!res) return Json();
  EXPECT_EQ(200, res->status) << res->body;
  return body_json(res);
}

// Word's downlevel-revealed markers are comments to a browser: neither the
// stored HTML, the body nor the full-text index holds one, and what stands
// between two markers is kept.
TEST(WordHtmlImportTest, DownlevelRevealedMarkersLeaveNoTrace) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  ApiHarness api;
  TempDir files;
  // The fixture holds Word's list markers around list numbers and bullets.
  ASSERT_EQ(1u, import_fixture(api, files, "word_markers.html")["imported"].size());

  const std::string body = strings(api.db(), "SELECT body FROM docs").at(0);
  const std::string key = strings(api.db(), "SELECT storage_url FROM docs").at(0);
  const std::string stored = fetch_signed_link(generate_presigned_url(key), 30);
  // Both the raw markers and their escaped forms must be absent, so they were neither kept nor
  // turned into text.
  for (const char* marker : {"<![if !supportLists]>", "<![if !supportMisalignedColumns]>", "<![endif]>",
                             "&lt;![if !supportLists]&gt;", "&lt;![endif]&gt;"}) {
    EXPECT_EQ(std::string::npos, body.find(marker)) << marker << " in the body: " << body;
    EXPECT_EQ(std::string::npos, stored.find(marker)) << marker << " in the stored HTML: " << stored;
  }
  // In the body the list number and the following text are separated by a line break.
  EXPECT_NE(std::string::npos, body.find("1.\nListed point")) << body;
  EXPECT_NE(std::string::npos, body.find("\xe2\x80\xa2\nSecond point")) << body;
  // The three no-break spaces and the space Word put between the markers stay in the stored
  // paragraph.
  EXPECT_NE(std::string::npos, stored.find("<p>1.\xc2\xa0\xc2\xa0\xc2\xa0 Listed point</p>")) << stored;
  EXPECT_NE(std::string::npos, stored.find("<li>\xe2\x80\xa2Second point</li>")) << stored;
  // Markup written as text is text, and stays.
  EXPECT_NE(std::string::npos, body.find("Written as text: <![if x]> stays.")) << body;
  // Text that only looks like a marker is escaped in the stored HTML and kept literally in the
  // body.
  EXPECT_NE(std::string::npos, stored.find("Written as text: &lt;![if x]&gt; stays.")) << stored;
  // Marker words find nothing in the full-text index, while the listed text below finds the one
  // document.
  for (const char* word : {"supportLists", "endif"}) {
    EXPECT_EQ(0u, body_json(api.client().Get(std::string("/api/search?q=") + word))["results"].size())
        << word;
  }
  EXPECT_EQ(1u, body_json(api.client().Get("/api/search?q=Listed%20point"))["results"].size());
}

// A byte-order mark decides how a file's bytes are read, before anything the
// file declares, as in a browser; the mark itself is not text.
// The bytes of `text` in UTF-16, little-endian or big-endian, after `mark`.
std::string utf16_bytes(const std::u16string& text, bool little_endian, const std::string& mark) {
  // The mark comes first; each 16-bit unit then adds two bytes, so a character outside the first
  // plane adds four, as its surrogate pair.
  std::string bytes = mark;
  for (char16_t unit : text) {
    // Splits the unit into its low and high byte; the byte order decides which goes first.
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    bytes += little_endian ? std::string{low, high} : std::string{high, low};
  }
  return bytes;
}

TEST(HtmlFileBytesTest, ByteOrderMarkDecides) {
  const std::string le_mark = "\xff\xfe";
  const std::string be_mark = "\xfe\xff";
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"UTF-16LE", utf16_bytes(u"<p>\u00e9\U0001F600", true, le_mark), "<p>\xc3\xa9\xf0\x9f\x98\x80"},
      {"UTF-16BE", utf16_bytes(u"<p>\u00e9\U0001F600", false, be_mark), "<p>\xc3\xa9\xf0\x9f\x98\x80"},
      {"UTF-16LE, an odd last byte", utf16_bytes(u"<p", true, le_mark) + ">", "<p\xef\xbf\xbd"},
      {"UTF-16LE, an unpaired surrogate", utf16_bytes(u"\xd83dp", true, le_mark), "\xef\xbf\xbdp"},
      {"UTF-16, a declared charset is not read",
       utf16_bytes(u"<meta charset=koi8-r>\u00e9", true, le_mark), "<meta charset=koi8-r>\xc3\xa9"},
      {"UTF-8 mark dropped", "\xef\xbb\xbf<p>\xc3\xa9</p>", "<p>\xc3\xa9</p>"},
      {"UTF-8 mark wins over a declared charset",
       "\xef\xbb\xbf<meta charset=windows-1252><p>\x93\xc3\xa9</p>",
       "<meta charset=windows-1252><p>\xef\xbf\xbd\xc3\xa9</p>"},
      {"a mark alone", be_mark, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, decode_html_file_bytes(c.bytes)) << c.name;
  }
}

// Files in UTF-16 of either byte order, and UTF-8 with its mark, import as
// the same text.
TEST(HtmlFileBytesTest, FilesWithAByteOrderMarkImportAsTheirText) {
  WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  ApiHarness api;
  TempDir files;
  // All three files import into the same database, so each pass reads the row it just added.
  for (const char* name : {"bom_utf16le.html", "bom_utf16be.html", "bom_utf8.html"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(1u, import_fixture(api, files, name)["imported"].size());
    // MAX(id) picks the document this pass imported.
    const std::string id = strings(api.db(), "SELECT MAX(id) FROM docs").at(0);
    const std::string body = strings(api.db(), "SELECT body FROM docs WHERE id = " + id).at(0);
    // Every encoding must give the same body, including the four-byte character and the line
    // breaks between title and paragraph.
    EXPECT_EQ(
        "\xe0\xa6\x86\xe0\xa6\xae\xe0\xa6\xbe\xe0\xa6\xb0 \xe0\xa6\xae\xe0\xa6\xbe\xe0\xa6\xa5\xe0\xa6\xbe "
        "\xe0\xa6\xa8\xe0\xa6\xa4 \xe0\xa6\x95\xe0\xa6\xb0\xe0\xa7\x87 \xe0\xa6\xa6\xe0\xa6\xbe\xe0\xa6\x93 "
        "\xe0\xa6\xb9\xe0\xa7\x87\n\n\n\xe2\x80\x9c" "Caf\xc3\xa9\xe2\x80\x9d and a clef \xf0\x9d\x84\x9e beyond "
        "the first plane.",
        body);
    // The detected language comes from the decoded text, so it is the same for each encoding.
    EXPECT_EQ("bn", strings(api.db(), "SELECT language FROM docs WHERE id = " + id).at(0));
    const std::string key = strings(api.db(), "SELECT storage_url FROM docs WHERE id = " + id).at(0);
    const std::string stored = fetch_signed_link(generate_presigned_url(key), 30);
    EXPECT_NE(std::string::npos,
              stored.find("<title>\xe0\xa6\x97\xe0\xa7\x80\xe0\xa6\xa4\xe0\xa6\xbe\xe0\xa6\x9e\xe0\xa7\x8d"
                          "\xe0\xa6\x9c\xe0\xa6\xb2\xe0\xa6\xbf</title>"))
        << stored;
    EXPECT_NE(std::string::npos, stored.find("Caf\xc3\xa9")) << stored;
  }
}

}  // namespace
}  // namespace ombrel::testing
