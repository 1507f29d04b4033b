// Full-text search and autocomplete over a small multilingual library.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "ombrel/search/fts_query.h"
#include "service/search/search.h"
#include "service/search/text.h"
#include "tests/support/api_harness.h"

namespace ombrel::testing {
namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(OMBREL_TEST_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SearchRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { api_.exec(read_fixture("search/library.sql")); }

  Json get(const std::string& path, const httplib::Params& params, int want_status = 200) {
    auto res = api_.client().Get(path, params, httplib::Headers{});
    EXPECT_TRUE(res) << path;
    if (!res) return Json();
    EXPECT_EQ(want_status, res->status) << path << " " << res->body;
    return body_json(res);
  }

  // Ids of the hits of /api/search in reply order.
  std::vector<std::int64_t> ids(const httplib::Params& params) {
    Json body = get("/api/search", params);
    std::vector<std::int64_t> out;
    for (const Json& hit : body["results"]) out.push_back(hit["id"].get<std::int64_t>());
    EXPECT_EQ(out.size(), body["total"].get<std::size_t>());
    return out;
  }

  std::set<std::int64_t> id_set(const httplib::Params& params) {
    std::vector<std::int64_t> v = ids(params);
    return std::set<std::int64_t>(v.begin(), v.end());
  }

  std::vector<std::string> phrases(const httplib::Params& params) {
    Json body = get("/api/autocomplete", params);
    std::vector<std::string> out;
    EXPECT_TRUE(body.is_array()) << body.dump();
    for (const Json& item : body) {
      EXPECT_EQ(1u, item.size());
      out.push_back(item["phrase"].get<std::string>());
    }
    return out;
  }

  ApiHarness api_;
};

TEST_F(SearchRoutesTest, EachModeFindsItsDocuments) {
  struct Case {
    const char* q;
    const char* mode;
    std::set<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"quiet river", "all_words", {1, 6, 7, 8, 9, 11}},
      {"quiet seers", "all_words", {1}},
      {"seers silent", "all_words", {}},
      {"seers silent", "any_word", {1, 11}},
      {"seers ಕನ್ನಡ", "xyz", {1, 5}},
      {"river bank of the east", "phrase", {1, 11}},
      {"bank river", "phrase", {}},
      {"said \"om\"", "phrase", {11}},
      {"(*)", "all_words", {}},
      {"\"quiet seers", "all_words", {1}},  // a stray quote is made harmless
      {"NEAR( seers", "any_word", {1}},
      {"*", "any_word", {}},
      {"well-being", "phrase", {11}},
      {"don't", "phrase", {11}},
      // Punctuation inside a word: a phrase of its words.
      {"well-being", "all_words", {11}},
      {"don't", "any_word", {11}},
      {"river, bank", "all_words", {1, 11}},
      {"verse:12", "all_words", {}},
      {"AND", "all_words", {1, 11}},
      {"river OR", "any_word", {1, 6, 7, 8, 9, 11}},
      // Indic words are whole tokens, their vowel signs and viramas included;
      // a consonant fragment is no word.
      {"कुरुक्षेत्रे", "all_words", {3}},
      {"সোনার বাংলা", "phrase", {4}},
      {"ನಾಡು", "any_word", {5}},
      {"ನಾಡ", "any_word", {}},
      {"कुरु", "all_words", {}},
      {"সোন", "all_words", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, id_set({{"q", c.q}, {"mode", c.mode}})) << c.q << " / " << c.mode;
  }
}

TEST_F(SearchRoutesTest, ReplyEchoesQueryAndModeAsReceived) {
  Json body = get("/api/search", {{"q", "  seers "}, {"mode", "xyz"}});
  EXPECT_EQ("{\"results\": [{\"id\": 1, \"title\": \"Ṛgveda hymn\", \"folder_path\": \"Veda\", "
            "\"rel_path\": \"Veda/rgveda.html\", \"snippet_html\": \"The Hymn\\n\\nṚta is the "
            "cosmic order; the <mark>seers</mark> sang of ṛta by the quiet river bank of the east, "
            "where dawn rises over the long water and the grass.\"}], \"total\": 1, "
            "\"query\": \"  seers \", \"mode\": \"xyz\"}",
            json_text(body));
  // The default mode is all_words.
  EXPECT_EQ("all_words", get("/api/search", {{"q", "seers"}})["mode"]);
}

TEST_F(SearchRoutesTest, BlankQueryAnswersEmptyWithoutQueryOrMode) {
  for (const char* mode : {"all_words", "xyz"}) {
    Json body = get("/api/search", {{"q", " \t "}, {"mode", mode}});
    EXPECT_EQ("{\"results\": [], \"total\": 0}", json_text(body)) << mode;
  }
}

TEST_F(SearchRoutesTest, QueriesTheDatabaseRejectsAnswer400WithItsMessage) {
  // Only a NUL character inside a word, where the database's text ends, is
  // left for the database to reject in the word modes.
  Json body = get("/api/search", {{"q", std::string("river ba\0nk", 12)}, {"mode", "all_words"}}, 400);
  EXPECT_EQ(0u, body["detail"].get<std::string>().rfind("Search error: ", 0)) << body.dump();
}

// Highlights cover whole words: the vowel sign at the end is inside the mark.
TEST_F(SearchRoutesTest, HighlightsCoverWholeIndicWords) {
  Json body = get("/api/search", {{"q", "ನಾಡು"}});
  ASSERT_EQ(1u, body["results"].size());
  EXPECT_EQ("ಕನ್ನಡ <mark>ನಾಡು</mark> ಕನ್ನಡ ನುಡಿ", body["results"][0]["snippet_html"]);
  body = get("/api/search", {{"q", "সোনার বাংলা"}, {"mode", "phrase"}});
  ASSERT_EQ(1u, body["results"].size());
  EXPECT_EQ("আমার <mark>সোনার বাংলা</mark> আমি তোমায় ভালোবাসি",
            body["results"][0]["snippet_html"]);
}

TEST_F(SearchRoutesTest, AccentFoldingPassAddsOnlyWhatTheExactPassMissed) {
  // ṛ (one diacritic) folds in both indexes; ṝ (two) only in the second.
  EXPECT_EQ((std::vector<std::int64_t>{1, 2}), ids({{"q", "ṛta"}}));
  EXPECT_EQ((std::vector<std::int64_t>{1, 2}), ids({{"q", "rta"}}));
  EXPECT_EQ((std::vector<std::int64_t>{2}), ids({{"q", "pitrn"}}));
  // The exact pass fills `size`; the folding pass adds up to `size` more.
  EXPECT_EQ((std::vector<std::int64_t>{1, 2}), ids({{"q", "rta"}, {"size", "1"}}));
  EXPECT_EQ((std::vector<std::int64_t>{2}), ids({{"q", "pitṝn"}}));
}

TEST_F(SearchRoutesTest, SnippetEscapesDocumentTextAndMarksOnlyTheMatch) {
  Json body = get("/api/search", {{"q", "pitrn"}});
  ASSERT_EQ(1u, body["results"].size());
  EXPECT_EQ("<mark>pitṝn</mark> ṝta &lt;b&gt; &amp; co", body["results"][0]["snippet_html"]);
}

TEST_F(SearchRoutesTest, FolderFilterFollowsTheExactDescendantRule) {
  struct Case {
    httplib::Params params;
    std::set<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      // The underscore is literal and letter case counts: never AxB or a_b.
      {{{"q", "quiet river"}, {"folder", "A_B"}}, {6, 7}},
      {{{"q", "quiet river"}, {"folder", "a_b"}}, {9}},
      {{{"q", "quiet river"}, {"folder", "A_B/C"}}, {7}},
      {{{"q", "quiet river"}, {"folder", "A_B"}, {"doc", "8"}}, {6, 7, 8}},
      {{{"q", "quiet river"}, {"doc", "9"}, {"doc", "11"}, {"doc", "9"}}, {9, 11}},
      {{{"q", "quiet river"}, {"folder", "A_B"}, {"folder", "Veda"}}, {1, 6, 7}},
      {{{"q", "rta"}, {"folder", "Veda/Commentary"}}, {2}},
      // A selection holding no documents finds nothing.
      {{{"q", "quiet river"}, {"folder", "Empty"}}, {}},
      {{{"q", "quiet river"}, {"folder", "Nowhere"}}, {}},
      {{{"q", "quiet river"}, {"folder", "A_"}}, {}},
      {{{"q", "quiet river"}, {"doc", "999"}}, {}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.params) label += k + "=" + v + " ";
    EXPECT_EQ(c.want, id_set(c.params)) << label;
  }
}

TEST_F(SearchRoutesTest, InvalidParametersAnswer422) {
  const httplib::Params cases[] = {
      {{"mode", "phrase"}},
      {{"q", "river"}, {"size", "0"}},
      {{"q", "river"}, {"size", "101"}},
      {{"q", "river"}, {"size", "ten"}},
      {{"q", "river"}, {"doc", "x1"}},
  };
  for (const httplib::Params& p : cases) {
    Json body = get("/api/search", p, 422);
    EXPECT_TRUE(body["detail"].is_array());
  }
  EXPECT_EQ(1u, get("/api/search", {{"q", "seers"}, {"size", "100"}})["total"]);
}

TEST_F(SearchRoutesTest, AutocompleteOffersPhrasesOnceInOrderFound) {
  EXPECT_EQ((std::vector<std::string>{"quiet river bank of the east", "quiet river in the folder with",
                                      "quiet river in the child folder"}),
            phrases({{"q", "quiet riv"}, {"limit", "3"}}));
  // Doc 11 holds the first phrase again in upper case: offered once.
  EXPECT_EQ((std::vector<std::string>{"quiet river bank of the east"}),
            phrases({{"q", "quiet riv"}, {"docs", "1, 11"}}));
  EXPECT_EQ((std::vector<std::string>{"QUIET RIVER BANK OF THE EAST"}),
            phrases({{"q", "quiet riv"}, {"docs", "11"}}));
  EXPECT_EQ((std::vector<std::string>{"Well being is a QUIET RIVER"}), phrases({{"q", "well-be"}}));
}

TEST_F(SearchRoutesTest, AutocompleteCompletesIndicWordsWhole) {
  EXPECT_EQ((std::vector<std::string>{"धर्मक्षेत्रे कुरुक्षेत्रे समवेता युयुत्सवः"}),
            phrases({{"q", "धर्म"}}));
  EXPECT_EQ((std::vector<std::string>{"সোনার বাংলা আমি তোমায় ভালোবাসি"}),
            phrases({{"q", "সোনা"}}));
  EXPECT_EQ((std::vector<std::string>{"ಕನ್ನಡ ನಾಡು ಕನ್ನಡ ನುಡಿ"}), phrases({{"q", "ಕನ್ನ"}}));
}

// A piece with punctuation is searched as a phrase and completed; the typed
// text is put in NFC; a phrase ends where the index ends a word.
TEST_F(SearchRoutesTest, AutocompleteTakesPunctuationAndEitherNormalForm) {
  EXPECT_EQ((std::vector<std::string>{"Don't"}), phrases({{"q", "don'"}}));
  EXPECT_EQ((std::vector<std::string>{"\"om\" and fell silent"}), phrases({{"q", "\"om\" an"}}));
  // Ṛta typed as R and a combining dot below.
  EXPECT_EQ((std::vector<std::string>{"Ṛta is the cosmic order"}), phrases({{"q", "R\xcc\xa3ta i"}}));
  EXPECT_EQ((std::vector<std::string>{"grass"}), phrases({{"q", "gra"}}));
}

TEST_F(SearchRoutesTest, AutocompleteFiltersFollowTheDescendantRule) {
  EXPECT_EQ((std::vector<std::string>{"quiet river in the folder with", "quiet river in the child folder"}),
            phrases({{"q", "quiet riv"}, {"folders", " A_B ,,"}}));
  EXPECT_EQ((std::vector<std::string>{"quiet river in lower case"}),
            phrases({{"q", "quiet riv"}, {"folders", "a_b"}}));
  EXPECT_EQ((std::vector<std::string>{"quiet river where the underscore is", "quiet river in lower case"}),
            phrases({{"q", "quiet riv"}, {"folders", "a_b"}, {"docs", "8"}}));
  EXPECT_TRUE(phrases({{"q", "quiet riv"}, {"folders", "Empty"}}).empty());
}

TEST_F(SearchRoutesTest, AutocompleteAnswersEmptyOnAnyFailure) {
  const httplib::Params cases[] = {
      {{"q", "--"}},
      {{"q", " - "}},
      {{"q", "quiet riv"}, {"docs", "1,x"}},
      {{"q", "don't"}},   // only as long as the typed text
      {{"q", "a *"}},     // a lone star
      {{"q", "zzzz"}},    // nothing matches
      {{"q", "river"}, {"docs", std::string(2000, '1')}},
  };
  for (const httplib::Params& p : cases) {
    EXPECT_TRUE(phrases(p).empty()) << p.begin()->second;
  }
}

TEST_F(SearchRoutesTest, AutocompleteValidatesItsParameters) {
  Json body = get("/api/autocomplete", {{"q", "r"}}, 422);
  EXPECT_EQ("[{\"loc\": [\"query\", \"q\"], \"msg\": \"ensure this value has at least 2 "
            "characters\", \"type\": \"value_error.any_str.min_length\"}]",
            json_text(body["detail"]));
  get("/api/autocomplete", {{"q", "ṛ"}}, 422);  // one character, two bytes
  get("/api/autocomplete", {}, 422);
  get("/api/autocomplete", {{"q", "river"}, {"limit", "0"}}, 422);
  get("/api/autocomplete", {{"q", "river"}, {"limit", "11"}}, 422);
  EXPECT_TRUE(phrases({{"q", "ṛt"}, {"limit", "10"}}).size() <= 10u);
}


// Seeds 400 generated documents; every fifth repeats its predecessor's text,
// so equal ranks are common.
void seed_generated_library(const ApiHarness& api) {
  Database db = api.db();
  Statement insert = db.prepare(
      "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (?1, ?2, ?3, ?4, ?5)");
  const char* words[] = {"dharma", "ṛta", "ṝta", "karma", "river", "quiet", "bank",
                         "east",   "<b>", "&",   "**",  "##",    "satya", "yoga"};
  std::uint32_t seed = 7;
  std::string previous;
  for (int id = 1; id <= 400; ++id) {
    std::string body;
    int length = 3 + static_cast<int>(seed % 90);
    for (int w = 0; w < length; ++w) {
      seed = seed * 1103515245u + 12345u;
      body += std::string(w == 0 ? "" : " ") + words[(seed >> 16) % 14];
    }
    if (id % 5 == 0) body = previous;
    previous = body;
    insert.reset();
    insert.bind(1, id).bind(2, id % 2 == 0 ? "Even" : "Odd").bind(3, "t" + std::to_string(id));
    insert.bind(4, body).bind(5, "f/" + std::to_string(id) + ".txt");
    insert.run();
  }
  db.commit();
}

// Compares search_pass with the straightforward statement (MATCH, bm25
// order, a snippet for every row, LIMIT) on both indexes.
void expect_same_as_statement(Database& db) {
  std::vector<std::int64_t> filter;
  for (std::int64_t id = 1; id <= 400; id += 3) filter.push_back(id);
  const char* queries[] = {"dharma", "river AND quiet", "rta OR satya", "\"quiet river\"",
                           "yoga", "karma OR bank OR east", "\"\""};
  for (const char* table : {"docs_fts", "docs_fts_nd"}) {
    const std::string t = table;
    for (const char* query : queries) {
      for (bool filtered : {false, true}) {
        for (int size : {1, 20, 100}) {
          std::string sql = "SELECT d.id, snippet(" + t + ", 1, ?3, ?4, '...', 64) FROM " + t +
                            " JOIN docs d ON d.id = " + t + ".rowid WHERE " + t + " MATCH ?1";
          if (filtered) sql += " AND d.id % 3 = 1";
          sql += " ORDER BY bm25(" + t + ") LIMIT ?2";
          Statement st = db.prepare(sql);
          st.bind(1, query).bind(2, size);
          st.bind(3, service::kMarkOpen).bind(4, service::kMarkClose);
          std::vector<std::string> want;
          while (st.step()) {
            want.push_back(std::to_string(st.get_int(0)) + " " +
                           service::snippet_html(service::strip_md(st.get_text(1))));
          }
          std::vector<std::string> got;
          for (const service::SearchHit& h :
               service::search_pass(db, t, query, filtered ? &filter : nullptr, size)) {
            got.push_back(std::to_string(h.id) + " " + h.snippet_html);
          }
          EXPECT_EQ(want, got) << t << " " << query << " filtered " << filtered << " size "
                               << size;
          if (size == 100) {
            EXPECT_FALSE(want.empty() && std::string(query) != "\"\"") << query;
          }
        }
      }
    }
  }
}

// The ranked-first passes give exactly what the straightforward statement
// gives, ties included.
TEST(SearchPassTest, MatchesTheStraightforwardStatement) {
  ApiHarness api;
  seed_generated_library(api);
  Database db = api.db();
  expect_same_as_statement(db);
}

// Index rows whose document is gone (an index out of step with docs) are
// left out as the statement's join leaves them out.
TEST(SearchPassTest, LeavesOutIndexRowsWithoutTheirDocument) {
  ApiHarness api;
  seed_generated_library(api);
  api.exec(
      "DROP TRIGGER docs_ad; DROP TRIGGER docs_ad_nd;"
      "DELETE FROM docs WHERE id % 7 = 0 OR id IN (1, 2, 3, 4, 5, 6, 8, 9, 10);");
  Database db = api.db();
  ASSERT_GT(db.query_int("SELECT count(*) FROM docs_fts WHERE docs_fts MATCH 'dharma'").value(),
            db.query_int("SELECT count(*) FROM docs_fts JOIN docs d ON d.id = docs_fts.rowid "
                         "WHERE docs_fts MATCH 'dharma'")
                .value());
  expect_same_as_statement(db);
}

// A folder filter gives exactly the hits, order and snippets of the same
// search restricted to the folder's document ids one by one.
TEST(SearchPassTest, FolderFilterEqualsTheIdsOfItsDocuments) {
  ApiHarness api;
  seed_generated_library(api);
  Database db = api.db();
  for (const char* folder : {"Even", "Odd", "Nowhere"}) {
    const std::vector<std::int64_t> ids = service::resolve_folder_descendants(db, {folder});
    const service::SearchFilter by_folder{{folder}, {}};
    for (const char* table : {"docs_fts", "docs_fts_nd"}) {
      for (const char* query : {"dharma", "river AND quiet", "karma OR bank OR east"}) {
        std::vector<std::string> want;
        for (const service::SearchHit& h : service::search_pass(db, table, query, &ids, 50)) {
          want.push_back(std::to_string(h.id) + " " + h.snippet_html);
        }
        std::vector<std::string> got;
        for (const service::SearchHit& h : service::search_pass(db, table, query, &by_folder, 50)) {
          got.push_back(std::to_string(h.id) + " " + h.snippet_html);
        }
        EXPECT_EQ(want, got) << folder << " " << table << " " << query;
      }
    }
  }
}

// A selection holds exactly the documents in or below its folders (compared
// exactly: paths that only begin with a folder's name, sort between it and
// its "/" or differ in case are outside) and the documents named, and names
// the shorter side: the documents in, or those left out.
TEST(SearchSelectionTest, HoldsTheFoldersDocumentsAndNamesTheShorterSide) {
  ApiHarness api;
  const std::vector<std::string> paths = {
      "A", "A/B", "A/B/C", "A-B", "A!", "A0", "A.x", "AB", "a", "A_B", "", "Z", "A/B0",
      "A/", "\xc3\x84", "A/\xc3\x84",  // Ä, A/Ä
  };
  {
    Database db = api.db();
    Statement insert = db.prepare(
        "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (?1, ?2, 't', 'b', ?3)");
    for (std::size_t i = 0; i < paths.size(); ++i) {
      insert.reset();
      insert.bind(1, static_cast<std::int64_t>(i + 1)).bind(2, paths[i]);
      insert.bind(3, "r" + std::to_string(i));
      insert.run();
    }
    db.commit();
  }
  Database db = api.db();
  const std::vector<std::string> but_z = {"", "A", "A!", "A-B", "A0", "A.x", "AB", "a", "A_B",
                                          "\xc3\x84"};
  std::vector<std::string> every = but_z;
  every.push_back("Z");
  struct Case {
    service::SearchFilter filter;
    service::Selection::Kind kind;
  };
  const std::vector<Case> cases = {
      {{{"A"}, {}}, service::Selection::kOnly},
      {{{"A/B"}, {}}, service::Selection::kOnly},
      {{{"A", "A/B"}, {}}, service::Selection::kOnly},
      {{{"A/B", "A", "A/B/C"}, {}}, service::Selection::kOnly},
      {{{"A!", "A"}, {}}, service::Selection::kOnly},
      {{{"A-B", "A", "A-B"}, {}}, service::Selection::kOnly},
      {{{""}, {}}, service::Selection::kOnly},
      {{{"A/"}, {}}, service::Selection::kOnly},
      {{{"a"}, {}}, service::Selection::kOnly},
      {{{"\xc3\x84"}, {}}, service::Selection::kOnly},
      {{{"Nowhere"}, {}}, service::Selection::kOnly},
      {{{"A_"}, {}}, service::Selection::kOnly},
      {{{}, {3, 999}}, service::Selection::kOnly},
      {{{"Z"}, {12, 999}}, service::Selection::kOnly},
      {{{"A", "Z", "A!", "A-B", "A0", "A.x", "AB"}, {}}, service::Selection::kAllBut},
      {{{"A", "Z", "A!", "A-B", "A0", "A.x", "AB"}, {9}}, service::Selection::kAllBut},
      {{every, {}}, service::Selection::kAll},
      {{but_z, {12}}, service::Selection::kAll},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& f : c.filter.folders) label += "'" + f + "' ";
    for (std::int64_t id : c.filter.doc_ids) label += std::to_string(id) + " ";
    // By the rule, document by document.
    std::set<std::int64_t> want;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const auto id = static_cast<std::int64_t>(i + 1);
      for (const std::string& f : c.filter.folders) {
        if (paths[i] == f || paths[i].rfind(f + "/", 0) == 0) want.insert(id);
      }
      for (std::int64_t named : c.filter.doc_ids) {
        if (named == id) want.insert(id);
      }
    }
    db.exec("BEGIN");
    const service::Selection selection = service::resolve_selection(db, c.filter);
    db.rollback();
    EXPECT_EQ(c.kind, selection.kind) << label;
    std::set<std::int64_t> got;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const auto id = static_cast<std::int64_t>(i + 1);
      const bool listed =
          std::find(selection.ids.begin(), selection.ids.end(), id) != selection.ids.end();
      if (selection.kind == service::Selection::kAll ||
          listed == (selection.kind == service::Selection::kOnly)) {
        got.insert(id);
      }
    }
    EXPECT_EQ(want, got) << label;
    EXPECT_EQ(want.empty() && c.filter.doc_ids.empty(), selection.none()) << label;
  }
}

// Folders holding many documents inside and outside: the selection keeps the
// folders, and a pass over it finds what the pass over their ids finds.
TEST(SearchSelectionTest, LongSidesKeepTheFolders) {
  ApiHarness api;
  const auto per_side = static_cast<int>(service::kSelectionListLimit) + 10;
  {
    Database db = api.db();
    Statement insert = db.prepare(
        "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (?1, ?2, 't', ?3, ?4)");
    const char* bodies[] = {"dharma river", "river bank quiet", "dharma yoga"};
    for (int id = 1; id <= 2 * per_side; ++id) {
      insert.reset();
      insert.bind(1, id).bind(2, id % 2 == 0 ? (id % 4 == 0 ? "In/Sub" : "In") : "Out");
      insert.bind(3, bodies[id % 3]).bind(4, "r" + std::to_string(id));
      insert.run();
    }
    db.commit();
  }
  Database db = api.db();
  const service::SearchFilter in_folder{{"In"}, {7}};
  db.exec("BEGIN");
  const service::Selection selection = service::resolve_selection(db, in_folder);
  const service::Selection every = service::resolve_selection(db, {{"Out", "In"}, {}});
  db.rollback();
  EXPECT_EQ(service::Selection::kOnly, selection.kind);
  EXPECT_EQ(std::vector<std::string>{"In"}, selection.folders);
  EXPECT_EQ(std::vector<std::int64_t>{7}, selection.ids);
  EXPECT_EQ(service::Selection::kAll, every.kind);
  std::vector<std::int64_t> ids = service::resolve_folder_descendants(db, {"In"});
  ids.push_back(7);
  for (const char* table : {"docs_fts", "docs_fts_nd"}) {
    for (const char* query : {"dharma", "river AND quiet"}) {
      std::vector<std::string> want;
      for (const service::SearchHit& h : service::search_pass(db, table, query, &ids, 50)) {
        want.push_back(std::to_string(h.id) + " " + h.snippet_html);
      }
      std::vector<std::string> got;
      for (const service::SearchHit& h :
           service::search_pass(db, table, query, &in_folder, 50)) {
        got.push_back(std::to_string(h.id) + " " + h.snippet_html);
      }
      EXPECT_FALSE(got.empty());
      EXPECT_EQ(want, got) << table << " " << query;
    }
  }
}

// A filter selecting every document gives the reply of the same search
// unfiltered; one selecting all but two, that reply without those two.
TEST(SearchSelectionTest, FilterOfEveryFolderRepliesAsUnfiltered) {
  ApiHarness api;
  seed_generated_library(api);
  auto results = [&](httplib::Params params, bool every_folder) {
    if (every_folder) {
      params.emplace("folder", "Even");
      params.emplace("folder", "Odd");
    }
    auto res = api.client().Get("/api/search", params, httplib::Headers{});
    EXPECT_TRUE(res);
    if (!res) return Json();
    EXPECT_EQ(200, res->status) << res->body;
    return body_json(res)["results"];
  };
  for (const char* q : {"dharma", "yoga \xe1\xb9\x9dta", "river bank"}) {
    const httplib::Params base = {{"q", q}, {"mode", "any_word"}, {"size", "30"}};
    const Json whole = results(base, false);
    ASSERT_GE(whole.size(), 2u) << q;
    EXPECT_EQ(whole, results(base, true)) << q;

    // The two best documents moved out of both folders.
    const std::string x = std::to_string(whole[0]["id"].get<std::int64_t>());
    const std::string y = std::to_string(whole[1]["id"].get<std::int64_t>());
    api.exec("UPDATE docs SET folder_path = 'Few' WHERE id IN (" + x + ", " + y + ")");
    Json want = Json::array();
    for (const Json& hit : results({{"q", q}, {"mode", "any_word"}, {"size", "32"}}, false)) {
      if (hit["id"] != whole[0]["id"] && hit["id"] != whole[1]["id"]) want.push_back(hit);
    }
    const Json got = results(base, true);
    // Without the two, ranks 3 to 32 of each pass come first: the reply of
    // size 32 without them begins with the filtered reply.
    ASSERT_LE(got.size(), want.size()) << q;
    want.erase(want.begin() + static_cast<std::ptrdiff_t>(got.size()), want.end());
    EXPECT_EQ(want, got) << q;
    httplib::Params few = base;
    few.emplace("folder", "Few");
    std::set<std::int64_t> few_ids;
    for (const Json& hit : results(few, false)) few_ids.insert(hit["id"].get<std::int64_t>());
    EXPECT_EQ((std::set<std::int64_t>{std::stoll(x), std::stoll(y)}), few_ids) << q;
    api.exec("UPDATE docs SET folder_path = CASE WHEN id % 2 = 0 THEN 'Even' ELSE 'Odd' END "
             "WHERE folder_path = 'Few'");
  }
}

// The route's reply holds the exact pass's hits, then the folding pass's
// hits whose id is not yet present, each with its own snippet: checked
// against the two passes run one after the other, on a library in step with
// its indexes and on one whose indexes hold rows without their document.
void expect_route_merges_the_passes(
    ApiHarness& api,
    const std::vector<std::pair<const char*, const char*>>& cases =
        {{"rta", "all_words"},     {"ṝta", "all_words"},        {"ṛta river", "any_word"},
         {"dharma", "all_words"},  {"quiet east", "all_words"}, {"bank river", "phrase"},
         {"yoga ṝta", "any_word"}, {"nothing", "any_word"}},
    const std::vector<int>& sizes = {1, 7, 20}) {
  Database db = api.db();
  for (const auto& [q, mode] : cases) {
    const std::string query = search::build_fts_query(q, mode);
    for (int size : sizes) {
      std::vector<std::string> want;
      std::set<std::int64_t> seen;
      for (const char* table : {"docs_fts", "docs_fts_nd"}) {
        for (const service::SearchHit& h : service::search_pass(
                 db, table, query, static_cast<const service::SearchFilter*>(nullptr), size)) {
          if (seen.insert(h.id).second) want.push_back(json_text(service::search_hit_json(h)));
        }
      }
      auto res = api.client().Get(
          "/api/search", {{"q", q}, {"mode", mode}, {"size", std::to_string(size)}},
          httplib::Headers{});
      ASSERT_TRUE(res);
      ASSERT_EQ(200, res->status) << res->body;
      const Json body = body_json(res);
      std::vector<std::string> got;
      for (const Json& hit : body["results"]) got.push_back(json_text(hit));
      EXPECT_EQ(want, got) << q << " " << mode << " size " << size;
    }
  }
}

TEST(SearchRouteMergeTest, ReplyIsTheExactHitsThenTheNewFoldedOnes) {
  ApiHarness api;
  seed_generated_library(api);
  expect_route_merges_the_passes(api);
}

TEST(SearchRouteMergeTest, IndexRowsWithoutTheirDocumentAreLeftOut) {
  ApiHarness api;
  seed_generated_library(api);
  // Orphans among the best-ranked rows of both indexes.
  api.exec(
      "DROP TRIGGER docs_ad; DROP TRIGGER docs_ad_nd;"
      "DELETE FROM docs WHERE id % 7 = 0 OR id IN (1, 2, 3, 4, 5, 6, 8, 9, 10);");
  expect_route_merges_the_passes(api);
}

// Rows of equal rank all over the range of ids, on both sides of any
// point the ranking might be cut at: the reply keeps the statement's order
// among them.
TEST(SearchRouteMergeTest, EqualRanksKeepTheStatementsOrder) {
  ApiHarness api;
  {
    Database db = api.db();
    Statement insert = db.prepare(
        "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (?1, 'F', ?2, ?3, ?4)");
    const char* bodies[] = {"dharma ṛta river", "dharma karma bank ṝta", "river dharma quiet"};
    for (int id = 1; id <= 90; ++id) {
      insert.reset();
      insert.bind(1, id).bind(2, "t" + std::to_string(id)).bind(3, bodies[id % 3]);
      insert.bind(4, "f/" + std::to_string(id) + ".txt");
      insert.run();
    }
    db.commit();
  }
  expect_route_merges_the_passes(
      api, {{"dharma", "all_words"}, {"rta", "any_word"}, {"river ṝta", "any_word"}},
      {1, 7, 29, 30, 31, 100});
}

// Commits that change nothing the search reads, made while the requests
// run, leave the two passes' connections reading different states of the
// file now and then: the replies stay the same.
TEST(SearchRouteMergeTest, RepliesStayTheSameWhileOthersCommit) {
  ApiHarness api;
  seed_generated_library(api);
  api.exec("CREATE TABLE bump (n INTEGER)");
  const httplib::Params params = {{"q", "yoga ṝta"}, {"mode", "any_word"}, {"size", "20"}};
  auto reply = [&] {
    auto res = api.client().Get("/api/search", params, httplib::Headers{});
    return res ? std::to_string(res->status) + " " + res->body : std::string("no reply");
  };
  const std::string want = reply();
  ASSERT_EQ(0u, want.rfind("200 ", 0)) << want;
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    Database db = api.db();
    while (!stop) {
      db.exec("INSERT INTO bump (n) VALUES (1)");
      db.commit();
      ++commits;
    }
  });
  for (int i = 0; i < 40; ++i) EXPECT_EQ(want, reply()) << i;
  stop = true;
  writer.join();
  EXPECT_GT(commits.load(), 0);
}

}  // namespace
}  // namespace ombrel::testing
