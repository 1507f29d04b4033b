// Full-text search over real documents in Devanagari (Sanskrit, Awadhi),
// Bengali, Kannada and Latin with IAST diacritics: whole words are found
// whole, in whatever normal form they are typed, and everyday punctuation
// inside a word never fails a search.
//
// Every line of the real texts is one document. What a query must find is
// worked out here, without the index: the documents whose words (runs of
// letters, numbers, marks and private-use characters, as the index cuts
// them) hold the query's word, compared with Latin diacritics removed and
// without regard to case, as the two passes of the search compare.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ombrel/core/unicode.h"
#include "tests/support/api_harness.h"
#include "tests/support/real_testdata.h"

namespace ombrel::testing {
namespace {

namespace fs = std::filesystem;

// A word as the index cuts it.
const Regex& word_pattern() {
  static const Regex re("[\\p{L}\\p{N}\\p{M}\\p{Co}]+");
  return re;
}

// A word's comparison form: NFD, Latin combining diacritics dropped, lower
// case, as the accent-folding pass compares.
std::string folded(std::string_view word) {
  static const Regex diacritics("[\\x{300}-\\x{36f}]");
  return to_lower(diacritics.replace_all(nfd(word), ""));
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  RegexMatch m;
  std::size_t at = 0;
  while (word_pattern().search(text, &m, at)) {
    out.emplace_back(m.group(text, 0));
    at = m.groups[0].second;
  }
  return out;
}

struct Line {
  std::int64_t id;
  std::string text;
  std::set<std::string> words;  // folded
};

// Lines written for this test where the real texts have no example: IAST
// compounds and English punctuation.
const char* const kWrittenLines[] = {
    "sat-cit-\xc4\x81nanda is the nature of the Self",
    "The Bhagavad-gita, chapter twelve: the yoga of devotion",
    "Gita: chapter one, verse one; don't grieve",
    "a lemon, a shark and the sea",
    "k\xe1\xb9\x9b" "ta\xe1\xb9\x83 karma p\xc4\xab" "t\xe1\xb9\x9dn",  // kṛtaṃ karma pītṝn
};

class SearchScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path txt = real_testdata_dir("txt");
    if (!fs::is_directory(txt)) GTEST_SKIP() << "no real texts at " << txt;
    Database db = api_.db();
    Statement insert = db.prepare(
        "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (?1, 'Real', '\xe2\x80\x94', "
        "?2, ?3)");
    std::vector<std::string> texts;
    for (const char* name :
         {"sa/bhagavadgita_ch12_devanagari.txt", "sa/rigveda_01001.txt",
          "hi/ramcharitmanas_kishkindha_doha_awadhi.txt", "bn/gitanjali_1.txt",
          "bn/gitanjali_2.txt", "kn/ponna_shantipurana_excerpt_kannada.txt",
          "en/rigveda_griffith_01001.txt"}) {
      std::ifstream in(txt / name, std::ios::binary);
      ASSERT_TRUE(in) << name;
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("\xef\xbb\xbf", 0) == 0) line.erase(0, 3);
        if (!is_blank(line)) texts.push_back(line);
      }
    }
    for (const char* line : kWrittenLines) texts.push_back(line);
    for (const std::string& text : texts) {
      Line l{static_cast<std::int64_t>(lines_.size() + 1), nfc(text), {}};
      for (const std::string& w : words_of(l.text)) l.words.insert(folded(w));
      insert.reset();
      insert.bind(1, l.id).bind(2, l.text).bind(3, "Real/" + std::to_string(l.id) + ".txt");
      insert.run();
      lines_.push_back(std::move(l));
    }
    db.commit();
  }

  // The documents holding every word of `words` (all_words), or any of them.
  std::set<std::int64_t> holding(const std::vector<std::string>& words, bool all) const {
    std::set<std::int64_t> out;
    for (const Line& l : lines_) {
      std::size_t found = 0;
      for (const std::string& w : words) found += l.words.count(folded(w));
      if (all ? found == words.size() : found > 0) out.insert(l.id);
    }
    return out;
  }

  Json search(const std::string& q, const std::string& mode) {
    auto res = api_.client().Get("/api/search", {{"q", q}, {"mode", mode}, {"size", "100"}},
                                 httplib::Headers{});
    EXPECT_TRUE(res) << q;
    if (!res) return Json();
    EXPECT_EQ(200, res->status) << q << " / " << mode << ": " << res->body;
    return body_json(res);
  }

  std::set<std::int64_t> found(const std::string& q, const std::string& mode) {
    std::set<std::int64_t> ids;
    const Json body = search(q, mode);
    for (const Json& hit : body["results"]) ids.insert(hit["id"].get<std::int64_t>());
    return ids;
  }

  // Every highlighted run of the hits of `q` is one whole word equal to a
  // word of `words`.
  void expect_whole_word_marks(const std::string& q, const std::vector<std::string>& words) {
    std::set<std::string> wanted;
    for (const std::string& w : words) wanted.insert(folded(w));
    const Json body = search(q, "all_words");
    for (const Json& hit : body["results"]) {
      const std::string html = hit["snippet_html"].get<std::string>();
      std::size_t at = 0;
      int marks = 0;
      while ((at = html.find("<mark>", at)) != std::string::npos) {
        const std::size_t begin = at + 6;
        const std::size_t end = html.find("</mark>", begin);
        ASSERT_NE(std::string::npos, end) << html;
        const std::string marked = html.substr(begin, end - begin);
        EXPECT_EQ(1u, wanted.count(folded(marked))) << q << ": marked \"" << marked << "\" in " << html;
        // A word character right outside the mark would mean a fragment.
        static const Regex word_end("[\\p{L}\\p{N}\\p{M}\\p{Co}]$");
        static const Regex word_start("^[\\p{L}\\p{N}\\p{M}\\p{Co}]");
        EXPECT_FALSE(word_end.contains(html.substr(0, at)))
            << q << ": mark starts inside a word in " << html;
        EXPECT_FALSE(word_start.contains(html.substr(end + 7)))
            << q << ": mark ends inside a word in " << html;
        at = end;
        ++marks;
      }
      EXPECT_GT(marks, 0) << q << ": no highlight in " << html;
    }
  }

  ApiHarness api_;
  std::vector<Line> lines_;
};

// Each word of every line finds exactly the lines holding it; so does the
// same word without its final marks (a fragment), which is mostly no line.
TEST_F(SearchScriptsTest, WholeWordsFindExactlyTheDocumentsHoldingThem) {
  std::set<std::string> queried;
  std::vector<std::string> queries;
  for (const Line& l : lines_) {
    for (const std::string& w : words_of(l.text)) {
      if (!queried.insert(w).second) continue;
      queries.push_back(w);
      // The word cut before its trailing vowel signs, viramas or anusvara.
      const std::string cut = Regex("\\p{M}+$").replace_all(w, "");
      if (!cut.empty() && cut != w && queried.insert(cut).second) queries.push_back(cut);
    }
  }
  // Found by fragment matches before: ಬಾಬಾ is in no line, nor भगव.
  for (const char* q : {"\xe0\xb2\xac\xe0\xb2\xbe\xe0\xb2\xac\xe0\xb2\xbe",
                        "\xe0\xa4\xad\xe0\xa4\x97\xe0\xa4\xb5"}) {
    queries.push_back(q);
  }
  ASSERT_GT(queries.size(), 500u);
  std::size_t with_hits = 0;
  for (const std::string& q : queries) {
    const std::set<std::int64_t> want = holding({q}, true);
    EXPECT_EQ(want, found(q, "all_words")) << q;
    with_hits += want.empty() ? 0 : 1;
  }
  EXPECT_GT(with_hits, 400u);
}

TEST_F(SearchScriptsTest, HighlightsCoverWholeWords) {
  // A word per script that stands in several lines, and IAST.
  const char* const words[] = {
      "\xe0\xa4\xae\xe0\xa4\xbe\xe0\xa4\x82",              // मां
      "\xe0\xa4\xb0\xe0\xa4\xbe\xe0\xa4\xae",              // राम
      "\xe0\xa6\x86\xe0\xa6\xae\xe0\xa6\xbe\xe0\xa6\xb0",  // আমার
      "\xe0\xb2\xaa\xe0\xb2\xb0\xe0\xb2\xae",              // ಪರಮ
      "agni", "k\xe1\xb9\x9b" "ta\xe1\xb9\x83", "krtam",
  };
  for (const char* w : words) {
    EXPECT_FALSE(holding({w}, true).empty()) << w;
    expect_whole_word_marks(w, {w});
  }
  // Every word of the Gita's first lines, each alone.
  for (const std::string& w : words_of(lines_.at(0).text + " " + lines_.at(1).text)) {
    expect_whole_word_marks(w, {w});
  }
}

TEST_F(SearchScriptsTest, PrecomposedAndDecomposedFormsFindTheSameDocuments) {
  struct Case {
    const char* typed;     // as a user may type it
    const char* composed;  // its NFC form, as the texts hold it
  };
  const Case cases[] = {
      // Bengali য় as one code point (U+09DF) and as য + nukta.
      {"\xe0\xa7\x9f", "\xe0\xa6\xaf\xe0\xa6\xbc"},
      // Devanagari ड़ (U+095C) and ड + nukta.
      {"\xe0\xa5\x9c", "\xe0\xa4\xa1\xe0\xa4\xbc"},
      // IAST ṅ and ṛ, ṃ typed with combining dots.
      {"an\xcc\x87giras", "a\xe1\xb9\x85giras"},
      {"kr\xcc\xa3tam\xcc\xa3", "k\xe1\xb9\x9b" "ta\xe1\xb9\x83"},
  };
  std::size_t words = 0;
  for (const Case& c : cases) {
    // The words of the texts that hold the composed letter, typed both ways.
    std::set<std::string> seen;
    for (const Line& l : lines_) {
      for (const std::string& w : words_of(l.text)) {
        if (w.find(c.composed) == std::string::npos || !seen.insert(w).second) continue;
        std::string typed = w;
        for (std::size_t at; (at = typed.find(c.composed)) != std::string::npos;) {
          typed.replace(at, std::string(c.composed).size(), c.typed);
        }
        ASSERT_NE(w, typed);
        const std::set<std::int64_t> want = holding({w}, true);
        ASSERT_FALSE(want.empty()) << w;
        EXPECT_EQ(want, found(w, "all_words")) << w;
        EXPECT_EQ(want, found(typed, "all_words")) << typed;
        EXPECT_EQ(want, found(typed, "phrase")) << typed;
        ++words;
      }
    }
    EXPECT_FALSE(seen.empty()) << c.composed;
  }
  EXPECT_GT(words, 5u);
}

// A word holding a hyphen, an apostrophe, a colon or a comma, and a lone
// operator, find what their words find: joined words as the phrase of them,
// a word with a trailing mark as the word itself.
TEST_F(SearchScriptsTest, PunctuationInsideWordsFindsWhatItsWordsFind) {
  // Neighbouring words of real lines in each script.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < lines_.size(); i += 7) {
    std::vector<std::string> w = words_of(lines_[i].text);
    if (w.size() >= 2) pairs.emplace_back(w[0], w[1]);
  }
  ASSERT_GT(pairs.size(), 15u);
  for (const auto& [a, b] : pairs) {
    const std::set<std::int64_t> phrase = found(a + " " + b, "phrase");
    EXPECT_FALSE(phrase.empty()) << a << " " << b;
    for (const char* joint : {"-", "'", ":", ","}) {
      for (const char* mode : {"all_words", "any_word"}) {
        EXPECT_EQ(phrase, found(a + joint + b, mode)) << a << joint << b << " / " << mode;
      }
    }
    for (const char* mark : {":", ",", "'", "-"}) {
      EXPECT_EQ(holding({a}, true), found(a + mark, "all_words")) << a << mark;
    }
  }
  struct Case {
    const char* q;
    const char* mode;
    std::vector<std::string> words;  // what it must find, in that mode
    bool all;
  };
  const std::vector<Case> cases = {
      {"sat-cit-\xc4\x81nanda", "all_words", {}, true},
      {"Bhagavad-gita", "all_words", {}, true},
      {"Gita: chapter", "all_words", {"gita", "chapter"}, true},
      {"don't", "any_word", {}, true},
      {"lemon, shark", "all_words", {"lemon", "shark"}, true},
      {"AND", "all_words", {"and"}, true},
      {"agni OR", "any_word", {"agni", "or"}, false},
      {"NOT agni", "all_words", {"not", "agni"}, true},
      {"NEAR agni", "any_word", {"near", "agni"}, false},
  };
  for (const Case& c : cases) {
    const std::set<std::int64_t> got = found(c.q, c.mode);
    if (c.words.empty()) {
      // A compound finds the lines holding its words side by side.
      std::vector<std::string> parts = words_of(c.q);
      std::string spaced;
      for (const std::string& p : parts) spaced += (spaced.empty() ? "" : " ") + p;
      EXPECT_EQ(found(spaced, "phrase"), got) << c.q;
      EXPECT_FALSE(got.empty()) << c.q;
    } else {
      EXPECT_EQ(holding(c.words, c.all), got) << c.q;
    }
  }
}

// Punctuation copied with a verse, standing alone before, between or after
// the words, is no word: the query finds what its words alone find, in every
// mode; punctuation alone finds nothing.
TEST_F(SearchScriptsTest, PunctuationStandingAloneFindsWhatTheWordsFind) {
  // Neighbouring words of three real lines in each script.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* script : {"\\p{Devanagari}", "\\p{Bengali}", "\\p{Kannada}", "\\p{Latin}"}) {
    const Regex in_script(script);
    int taken = 0;
    for (std::size_t i = 2; i < lines_.size() && taken < 3; i += 3) {
      std::vector<std::string> w = words_of(lines_[i].text);
      if (w.size() < 3 || !in_script.contains(w[1]) || !in_script.contains(w[2])) continue;
      pairs.emplace_back(w[1], w[2]);
      ++taken;
    }
    EXPECT_EQ(3, taken) << script;
  }
  const char* const marks[] = {
      "\xe0\xa5\xa4",                // । danda
      "\xe0\xa5\xa5",                // ॥ double danda
      "\xe0\xa5\xa4\xe0\xa5\xa4",    // ।। two dandas
      "||", ",", "&", "-",
      "\xe2\x80\x94",                // — em dash
      "\xe2\x80\x93",                // – en dash
  };
  struct Form {
    const char* before;  // text around the two words: before, between, after
    const char* between;
    const char* after;
    bool two_words;
  };
  const Form forms[] = {
      {"", "", " {m}", false},               // a ॥
      {"{m} ", "", " {m}{m}", false},        // ॥ a ॥॥
      {"", " {m} ", "", true},               // a ॥ b
      {"{m} ", "  {m}  {m} ", " {m}", true},  // ॥ a  ॥  ॥ b ॥
      {"", "{m} ", "{m}", true},             // a॥ b॥
  };
  const auto with = [](std::string text, const std::string& mark) {
    for (std::size_t at; (at = text.find("{m}")) != std::string::npos;) text.replace(at, 3, mark);
    return text;
  };
  struct Want {
    const char* mode;
    std::set<std::int64_t> ids;
  };
  for (const auto& [a, b] : pairs) {
    // What the words alone find, in each mode.
    const std::set<std::int64_t> a_alone = holding({a}, true);
    const Want one_word[] = {{"all_words", a_alone}, {"any_word", a_alone}, {"phrase", a_alone}};
    const Want two_words[] = {{"all_words", holding({a, b}, true)},
                              {"any_word", holding({a, b}, false)},
                              {"phrase", found(a + " " + b, "phrase")}};
    for (const char* mark : marks) {
      for (const Form& form : forms) {
        const std::string q = with(form.before, mark) + a +
                              (form.two_words ? with(form.between, mark) + b : "") +
                              with(form.after, mark);
        for (const Want& want : form.two_words ? two_words : one_word) {
          EXPECT_FALSE(want.ids.empty()) << q << " / " << want.mode;
          EXPECT_EQ(want.ids, found(q, want.mode)) << q << " / " << want.mode;
        }
      }
    }
  }
  // Nothing but punctuation: a reply without hits, as for "(*)".
  for (const char* q : {"\xe0\xa5\xa5", "|| ,", "& - \xe2\x80\x94", "\xe0\xa5\xa4 \xe0\xa5\xa5 ||"}) {
    for (const char* mode : {"all_words", "any_word", "phrase"}) {
      const Json body = search(q, mode);
      EXPECT_EQ(0, body["total"].get<int>()) << q << " / " << mode;
      EXPECT_EQ(q, body["query"].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace ombrel::testing
