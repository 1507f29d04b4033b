// Byte-exact outputs of the benchmarked paths, recorded from a reviewed
// build: the cleaned document and extracted text of the benchmark documents,
// the reply of a large folder listing and the search replies over the search
// fixture. Any change of a byte here is a change of stored documents or of
// what clients read, never a mere speed-up.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ombrel/processing/html_clean.h"
#include "service/tree.h"
#include "tests/support/api_harness.h"
#include "tests/support/bench_documents.h"

namespace ombrel::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(OMBREL_TEST_FIXTURES) / "golden";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Compares `got` with the file `name`; OMBREL_WRITE_GOLDEN=1 rewrites the
// file instead (for a reviewed change of the output).
void expect_golden(const std::string& name, const std::string& got) {
  const fs::path path = kGolden / name;
  if (const char* w = std::getenv("OMBREL_WRITE_GOLDEN"); w != nullptr && std::string(w) == "1") {
    fs::create_directories(kGolden);
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  const std::string want = read_bytes(path);
  ASSERT_EQ(want.size(), got.size()) << name;
  if (want != got) {
    std::size_t i = 0;
    while (want[i] == got[i]) ++i;
    FAIL() << name << ": first difference at byte " << i << ": want \""
           << want.substr(i > 40 ? i - 40 : 0, 120) << "\" got \""
           << got.substr(i > 40 ? i - 40 : 0, 120) << "\"";
  }
}

TEST(GoldenOutputsTest, BenchmarkDocumentsCleanAndExtractByteForByte) {
  // The small document in full, the benchmark's 2.4 MB one and the deep one
  // by fingerprint.
  const std::string small = word_style_document(60);
  expect_golden("word_style_60.clean.html", clean_html(small));
  expect_golden("word_style_60.txt", extract_text_from_string(small));

  const std::string large = word_style_document(4000);
  const std::string deep = deep_document(100000);
  std::string prints;
  prints += "word_style_4000 clean " + fingerprint(clean_html(large)) + "\n";
  prints += "word_style_4000 text " + fingerprint(extract_text_from_string(large)) + "\n";
  prints += "deep_100000 clean " + fingerprint(clean_html(deep)) + "\n";
  prints += "deep_100000 text " + fingerprint(extract_text_from_string(deep)) + "\n";
  expect_golden("benchmark_documents.fingerprints", prints);
}

TEST(GoldenOutputsTest, LargeListingReplyByteForByte) {
  ApiHarness api;
  // The benchmark's folder shape, with texts that need escaping, null and
  // empty members, equal keys across kinds and rows without sort_order.
  api.exec(
      "INSERT INTO folders (path, name, parent_path, description, category) VALUES"
      " ('Big', 'Big', '', 'top \"quoted\"', 'general'),"
      " ('Top2', 'Top2', NULL, NULL, NULL);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO folders (path, name, parent_path, description, category, sort_order) "
      "SELECT 'Big/f' || i, 'f' || i || char(2325, 9, 92), 'Big',"
      " CASE WHEN i % 3 = 0 THEN NULL ELSE 'd' || char(10) || i END,"
      " CASE WHEN i % 4 = 0 THEN 'scriptural' END,"
      " CASE WHEN i % 11 = 0 THEN NULL ELSE i * 10 END FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO docs (folder_path, title, body, rel_path, category, sort_order) "
      "SELECT 'Big', 'Document \"' || i || '\" ' || char(2437, 1), 'text',"
      " 'Big/d' || i || '.html', CASE WHEN i % 5 = 0 THEN 'authoritative' END,"
      " CASE WHEN i % 13 = 0 THEN NULL WHEN i % 7 = 0 THEN i * 10 ELSE i * 10 + 5 END FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO docs (folder_path, title, body, rel_path) "
      "SELECT 'Big/f' || i, 'Inner', 'text', 'Big/f' || i || '/x.html' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 2001 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO folders (path, name, parent_path) SELECT 'Big/f' || i || '/s', 's',"
      " 'Big/f' || i FROM n;"
      "INSERT INTO docs (folder_path, title, body, rel_path, category) VALUES"
      " ('', 'loose', '', 'loose.html', NULL), ('', 'empty \\ \x7f', '', 'e.html', '');");
  std::string replies;
  for (const char* url : {"/api/tree", "/api/tree/children?path=Big",
                          "/api/tree/children?path=", "/api/tree/children?path=Big%2Ff2001",
                          "/api/tree/children?path=Nothing"}) {
    auto res = api.client().Get(url);
    ASSERT_TRUE(res) << url;
    ASSERT_EQ(200, res->status) << url;
    EXPECT_EQ("application/json", res->get_header_value("Content-Type")) << url;
    // Large replies by fingerprint and their beginning, to show a change.
    const std::string& body = res->body;
    replies += std::string(url) + "\n" +
               (body.size() > 20000 ? fingerprint(body) + " " + body.substr(0, 4000) : body) +
               "\n";
  }
  expect_golden("tree_listing.replies", replies);

  // The routes' direct writer and the JSON value give the same text.
  Database db = api.db();
  service::ReadConnection lent(db.path());
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(), std::optional<std::string>("Big"),
        std::optional<std::string>(""), std::optional<std::string>("Big/f2001"),
        std::optional<std::string>("Nothing")}) {
    EXPECT_EQ(json_text(service::_get_children(db, path)), service::children_reply_text(lent, path))
        << path.value_or("(top)");
  }
}

TEST(GoldenOutputsTest, SearchRepliesByteForByte) {
  ApiHarness api;
  api.exec(read_bytes(fs::path(OMBREL_TEST_FIXTURES) / "search" / "library.sql"));
  const char* queries[] = {"quiet river", "quiet seers", "seers silent", "seers ಕನ್ನಡ",
                           "river bank of the east", "said \"om\"", "ṛta", "rta", "pitrn",
                           "well-being", "don't", "कुरुक्षेत्रे", "সোনার বাংলা", "ನಾಡು",
                           "river", "the"};
  std::string replies;
  for (const char* q : queries) {
    for (const char* mode : {"all_words", "any_word", "phrase"}) {
      for (const char* size : {"20", "2"}) {
        auto res = api.client().Get("/api/search", {{"q", q}, {"mode", mode}, {"size", size}},
                                    httplib::Headers{});
        ASSERT_TRUE(res) << q;
        replies += std::string(q) + " / " + mode + " / " + size + "\n" +
                   std::to_string(res->status) + " " + res->body + "\n";
      }
    }
  }
  for (const char* q : {"qu", "riv", "ṛ", "কু"}) {
    auto res = api.client().Get("/api/autocomplete", {{"q", q}}, httplib::Headers{});
    ASSERT_TRUE(res) << q;
    replies += std::string("autocomplete ") + q + "\n" + std::to_string(res->status) + " " +
               res->body + "\n";
  }
  expect_golden("search.replies", replies);
}

}  // namespace
}  // namespace ombrel::testing
