#include "ombrel/search/fts_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ombrel/core/sqlite.h"
#include "ombrel/core/unicode.h"

namespace ombrel::search {
namespace {

TEST(SanitizeFtsQueryTest, KnownInputs) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"river", "river"},
      {"  river \t", "river"},
      {"say \"om\"", "say \"\"om\"\""},
      {"\"", "\"\""},
      {"(*)", ""},
      {"a.b^c(d)e*f[g]h", "abcdefgh"},
      {"riv*", "riv"},
      {"NEAR(", "NEAR"},
      {"well-being", "well-being"},  // hyphens are kept: FTS5 decides
      {"don't", "don't"},
      {"( river )", "river"},         // removal comes before the trim
      {"\xc2\xa0nirv\xc4\x81\xe1\xb9\x87" "a\xe3\x80\x80", "nirv\xc4\x81\xe1\xb9\x87" "a"},  // NBSP, ideographic space
      {"\xe0\xa4\xa7\xe0\xa4\xb0\xe0\xa5\x8d\xe0\xa4\xae", "\xe0\xa4\xa7\xe0\xa4\xb0\xe0\xa5\x8d\xe0\xa4\xae"},
      {"a\xff ", "a\xef\xbf\xbd"},  // an ill-formed byte reads as U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, sanitize_fts_query(c.input)) << "input: \"" << c.input << '"';
  }
}

TEST(BuildFtsQueryTest, KnownInputs) {
  struct Case {
    const char* terms;
    const char* mode;
    const char* want;
  };
  const Case cases[] = {
      {"quiet river", "all_words", "quiet AND river"},
      {"quiet (river)", "all_words", "quiet AND river"},
      {"  quiet \n\t river  ", "all_words", "quiet AND river"},
      {"quiet river", "any_word", "quiet OR river"},
      {"quiet river", "xyz", "quiet OR river"},
      {"quiet river", "", "quiet OR river"},
      {"quiet river", "Phrase", "quiet OR river"},  // modes are exact
      {"the quiet river", "phrase", "\"the quiet river\""},
      {"  the  quiet river ", "phrase", "\"the  quiet river\""},
      {"say \"om\" now", "phrase", "\"say \"\"om\"\" now\""},
      {"(*)", "all_words", "\"\""},
      {"(*) . ^", "any_word", "\"\""},
      {"", "all_words", "\"\""},
      {"(*)", "phrase", "\"\""},
      {"r\xcc\xa5ta\xc2\xa0" "dharma", "all_words", "r\xcc\xa5ta AND dharma"},  // no NFC form
      // Words the bare-word syntax would reject are quoted phrases of
      // themselves; bare words stay as they are.
      {"well-being", "all_words", "\"well-being\""},
      {"sat-cit-\xc4\x81nanda", "any_word", "\"sat-cit-\xc4\x81nanda\""},
      {"Gita: chapter", "all_words", "\"Gita:\" AND chapter"},
      {"don't", "any_word", "\"don't\""},
      {"lemon, shark", "all_words", "\"lemon,\" AND shark"},
      {"AND", "all_words", "\"AND\""},
      {"river OR", "any_word", "river OR \"OR\""},
      {"NOT NEAR and or", "all_words", "\"NOT\" AND \"NEAR\" AND and AND or"},
      {"a_b x\x1ay", "all_words", "a_b AND x\x1ay"},
      {"\"quiet", "all_words", "\"\"\"quiet\""},
      {"a+b", "all_words", "\"a+b\""},
      // NFC first: Bengali U+09DF is stored as U+09AF U+09BC; ṛ typed as r
      // and a combining dot is one letter.
      {"\xe0\xa7\x9f", "all_words", "\xe0\xa6\xaf\xe0\xa6\xbc"},
      {"\xe0\xa7\x9f", "phrase", "\"\xe0\xa6\xaf\xe0\xa6\xbc\""},
      {"kr\xcc\xa3ta", "any_word", "k\xe1\xb9\x9bta"},
      // Words without a token character are dropped in every mode.
      {"jagat ||", "all_words", "jagat"},
      {"\xe0\xa4\x95\xe0\xa4\xa6\xe0\xa4\xbe\xe0\xa4\x9a\xe0\xa4\xa8 \xe0\xa5\xa5", "all_words",
       "\xe0\xa4\x95\xe0\xa4\xa6\xe0\xa4\xbe\xe0\xa4\x9a\xe0\xa4\xa8"},  // कदाचन ॥
      {"sharks ,", "any_word", "sharks"},
      {"counted & measured", "all_words", "counted AND measured"},
      {"ida\xe1\xb9\x83 - sarva\xe1\xb9\x83", "any_word", "ida\xe1\xb9\x83 OR sarva\xe1\xb9\x83"},
      {"a \xe2\x80\x94 b \xe2\x80\x93 c", "all_words", "a AND b AND c"},  // em and en dash
      {"\xe0\xa5\xa4 || & , - ___ \"", "all_words", "\"\""},
      {"\xe0\xa5\xa5", "any_word", "\"\""},
      {"ida\xe1\xb9\x83  -  sarva\xe1\xb9\x83 ||", "phrase", "\"ida\xe1\xb9\x83  sarva\xe1\xb9\x83\""},
      {"|| jagat  \" ||", "phrase", "\"jagat\""},
      {"\xe0\xa5\xa5 ||", "phrase", "\"\""},
      // A word holding a token character stays whole.
      {"jagat|| a&b", "all_words", "\"jagat||\" AND \"a&b\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, build_fts_query(c.terms, c.mode))
        << "terms: \"" << c.terms << "\" mode: " << c.mode;
  }
}

TEST(FtsStopWordsTest, HoldsTheEightyOneWordsInOrder) {
  EXPECT_TRUE(std::is_sorted(_FTS_STOP_WORDS.begin(), _FTS_STOP_WORDS.end()));
  EXPECT_EQ(_FTS_STOP_WORDS.end(),
            std::adjacent_find(_FTS_STOP_WORDS.begin(), _FTS_STOP_WORDS.end()));
  std::map<std::size_t, int> by_length;
  for (std::string_view w : _FTS_STOP_WORDS) by_length[w.size()]++;
  std::map<std::size_t, int> want = {{1, 2}, {2, 20}, {3, 25}, {4, 21}, {5, 12}, {6, 1}};
  EXPECT_EQ(want, by_length);
  for (const char* w : {"a", "i", "the", "should", "which", "your", "also"}) {
    EXPECT_TRUE(is_fts_stop_word(w)) << w;
  }
  for (const char* w : {"", "The", "river", "dharma", "shouldn't", "us", "am"}) {
    EXPECT_FALSE(is_fts_stop_word(w)) << w;
  }
}

// Built queries run against a real FTS5 table with the tokenizer of the
// library's exact table.
class FtsQueryMatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec(
        "CREATE VIRTUAL TABLE t USING fts5(title, body, tokenize=\"unicode61 categories "
        "'L* N* Co M*'\");"
        "INSERT INTO t(rowid, title, body) VALUES"
        " (1, 'River', 'the quiet river bank of the east'),"
        " (2, 'Well', 'well being is quiet'),"
        " (3, 'Gita', 'dharmak\xe1\xb9\xa3" "etre kuruk\xe1\xb9\xa3" "etre'),"
        " (4, 'Om', 'he said \"om\" and fell silent; don''t, or lemon: shark'),"
        " (5, 'Dev', '\xe0\xa4\xa7\xe0\xa4\xb0\xe0\xa5\x8d\xe0\xa4\xae\xe0\xa4\x95\xe0\xa5\x8d"
        "\xe0\xa4\xb7\xe0\xa5\x87\xe0\xa4\xa4\xe0\xa5\x8d\xe0\xa4\xb0\xe0\xa5\x87 "
        "\xe0\xa4\x95\xe0\xa5\x81\xe0\xa4\xb0\xe0\xa5\x81');");
  }

  // The matching row ids, or the database's message prefixed by "error: ".
  std::string run(const std::string& query) {
    try {
      Statement st = db_.prepare("SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rowid");
      st.bind(1, query);
      std::string ids;
      while (st.step()) {
        if (!ids.empty()) ids += ",";
        ids += std::to_string(st.get_int(0));
      }
      return ids;
    } catch (const DbError& e) {
      return std::string("error: ") + e.what();
    }
  }

  Database db_{":memory:"};
};

TEST_F(FtsQueryMatchTest, ModesMatchAsBuilt) {
  struct Case {
    const char* terms;
    const char* mode;
    const char* want;
  };
  const Case cases[] = {
      {"quiet river", "all_words", "1"},
      {"QUIET", "all_words", "1,2"},
      {"quiet silent", "all_words", ""},
      {"quiet silent", "any_word", "1,2,4"},
      {"river east", "phrase", ""},
      {"quiet river", "phrase", "1"},
      {"said \"om\"", "phrase", "4"},       // doubled quote inside the phrase
      {"\"om\" and", "phrase", "4"},
      {"\"quiet", "all_words", "1,2"},      // an unbalanced quote is made valid
      {"(*)", "all_words", ""},             // empty phrase: no hits, no error
      {"NEAR(", "all_words", ""},
      {"dharmaksetre", "all_words", "3"},   // ṣ folds to s
      {"kuru*", "all_words", ""},           // '*' is removed: no prefix query
      // A Devanagari word is one token, vowel signs and viramas included.
      {"\xe0\xa4\xa7\xe0\xa4\xb0\xe0\xa5\x8d\xe0\xa4\xae\xe0\xa4\x95\xe0\xa5\x8d"
       "\xe0\xa4\xb7\xe0\xa5\x87\xe0\xa4\xa4\xe0\xa5\x8d\xe0\xa4\xb0\xe0\xa5\x87",
       "all_words", "5"},
      {"\xe0\xa4\xa7\xe0\xa4\xb0\xe0\xa5\x8d\xe0\xa4\xae", "all_words", ""},  // a fragment
      {"well being", "phrase", "2"},
      {"well-being", "phrase", "2"},
      {"don't stop", "phrase", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, run(build_fts_query(c.terms, c.mode)))
        << "terms: \"" << c.terms << "\" mode: " << c.mode;
  }
}

// has_token_character agrees with the tokenizer of the tables on every
// character of the planes in use (assigned or not): a character gives a
// token exactly when it is one.
TEST(HasTokenCharacterTest, AgreesWithTheTokenizer) {
  Database db(":memory:");
  db.exec(
      "CREATE VIRTUAL TABLE t USING fts5(body, tokenize=\"unicode61 categories 'L* N* Co M*'\");"
      "CREATE VIRTUAL TABLE v USING fts5vocab(t, instance);");
  Statement insert = db.prepare("INSERT INTO t(rowid, body) VALUES (?1, ?2)");
  std::vector<char32_t> cps;
  for (char32_t cp = 1; cp < 0xF0100; ++cp) {
    if ((cp >= 0xD800 && cp < 0xE000) || (cp >= 0x30000 && cp < 0xE0000)) continue;
    cps.push_back(cp);
    std::string text;
    append_utf8(cp, &text);
    insert.reset();
    insert.bind(1, static_cast<std::int64_t>(cp)).bind(2, text);
    insert.run();
  }
  db.commit();
  std::set<std::int64_t> tokens;
  Statement docs = db.prepare("SELECT DISTINCT doc FROM v");
  while (docs.step()) tokens.insert(docs.get_int(0));
  std::vector<std::string> differ;
  for (char32_t cp : cps) {
    std::string text;
    append_utf8(cp, &text);
    if (has_token_character(text) != (tokens.count(cp) > 0)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cp));
      differ.push_back(hex);
    }
  }
  EXPECT_TRUE(differ.empty()) << differ.size() << " differ, first " << differ.front();
}

// What the database rejected as bare words finds what the words find.
TEST_F(FtsQueryMatchTest, WordsOutsideTheBareWordAlphabetMatchAsPhrases) {
  struct Case {
    const char* terms;
    const char* mode;
    const char* want;
  };
  const Case cases[] = {
      {"well-being", "all_words", "2"},
      {"being-well", "all_words", ""},  // a phrase: the order counts
      {"don't", "any_word", "4"},
      {"quiet, river", "all_words", "1"},
      {"lemon: shark", "all_words", "4"},
      {"verse:12", "all_words", ""},
      {"AND", "all_words", "4"},
      {"quiet OR", "any_word", "1,2,4"},
      {"NOT silent", "all_words", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, run(build_fts_query(c.terms, c.mode))) << "terms: " << c.terms;
  }
}

}  // namespace
}  // namespace ombrel::search
