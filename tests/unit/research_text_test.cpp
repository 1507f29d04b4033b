// Word rules, rounding and log value texts of research ranking.

#include <gtest/gtest.h>

#include "ombrel/search/log_text.h"
#include "ombrel/search/rounding.h"
#include "ombrel/search/word_text.h"

namespace ombrel::search {
namespace {

// Letters of every general category count as word characters, and so do numbers, including No and
// Nl, and the underscore. Combining marks, both Mn and Mc, do not, so Indic vowel signs and the
// virama break a word. Punctuation and blanks break it too.
TEST(WordCharTest, LettersNumbersUnderscoreButNotMarks) {
  struct Case { char32_t cp; bool word; const char* what; };
  const Case cases[] = {
      {U'a', true, "Latin small"},
      {U'Z', true, "Latin capital"},
      {U'_', true, "underscore"},
      {U'7', true, "digit"},
      {U'\u00BD', true, "vulgar fraction one half (No)"},
      {U'\u2167', true, "Roman numeral eight (Nl)"},
      {U'\u0966', true, "Devanagari digit zero"},
      {U'\u0915', true, "Devanagari ka (Lo)"},
      {U'\u093E', false, "Devanagari vowel sign aa (Mc)"},
      {U'\u094D', false, "Devanagari virama (Mn)"},
      {U'\u09C7', false, "Bengali vowel sign e"},
      {U'\u0301', false, "combining acute"},
      {U'\u02B0', true, "modifier letter small h (Lm)"},
      {U'\u01C5', true, "titlecase Dz (Lt)"},
      {U'-', false, "hyphen"},
      {U' ', false, "blank"},
      {U'\u2019', false, "right single quote"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.word, is_word_char(c.cp)) << c.what;
  }
}

// A term is one word only if it is not empty and every code point is a word character. The
// precomposed form passes. The same letters written with a separate combining acute fail, and so
// does the Bengali term with its vowel sign and virama.
TEST(SingleWordTest, Terms) {
  struct Case { const char* term; bool single; };
  const Case cases[] = {
      {"vibhava", true},
      {"jiva-tattva", false},
      {"\xC5\x9B\xC4\x81stra", true},          // śāstra, precomposed
      {"s\xCC\x81" "astra", false},            // s + combining acute
      {"\xE0\xA6\x95\xE0\xA7\x83\xE0\xA6\xB7\xE0\xA7\x8D\xE0\xA6\xA3", false},  // কৃষ্ণ
      {"\xE0\xA6\x95\xE0\xA6\xAE\xE0\xA6\xB2", true},  // কমল: letters only
      {"river town", false},
      {"", false},
      {"sb_1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.single, is_single_word(c.term)) << c.term;
  }
}

// Each non-word character becomes a blank and only the ends are trimmed. Inner runs stay, so
// "What's  jiva" keeps both blanks between "s" and "jiva".
TEST(BlankNonWordTest, PunctuationBecomesBlanks) {
  EXPECT_EQ("Who is he", blank_non_word("Who is he?"));
  EXPECT_EQ("What s  jiva tattva", blank_non_word("  What's  jiva-tattva?\n"));
  EXPECT_EQ("", blank_non_word("?!"));
  // A vowel sign is neither a word character nor whitespace.
  EXPECT_EQ("\xE0\xA6\x95", blank_non_word("\xE0\xA6\x95\xE0\xA6\xBE"));
}

// A word-character edge of the term must not touch another word character. A non-word edge must
// touch one. A rejected match does not end the search, and an empty term never matches.
TEST(WholeWordTest, Occurrences) {
  struct Case { const char* text; const char* term; bool found; };
  const Case cases[] = {
      {"the gita says", "gita", true},
      {"the gitas say", "gita", false},
      {"bhagavadgita", "gita", false},
      {"gita", "gita", true},
      {"(gita)", "gita", true},
      {"jiva-tattva is", "jiva-tattva", true},
      {"a -x b", "-x", false},   // leading non-word needs a word character before it
      {"a-x b", "-x", true},
      {"x- y", "x-", false},     // trailing non-word needs a word character after it
      {"x-y", "x-", true},
      {"the gitas and the gita", "gita", true},  // a later occurrence counts
      {"anything", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.found, contains_whole_word(c.text, c.term)) << c.text << " / " << c.term;
  }
}

// Letters are decomposed and every non-ASCII code point is dropped: the diacritics go, and Bengali
// letters vanish entirely, leaving only the ASCII blank.
TEST(FoldTextTest, DecomposesAndDropsNonAscii) {
  EXPECT_EQ("sastra", fold_text("\xC5\x9B\xC4\x81stra"));
  EXPECT_EQ("Krsna", fold_text("K\xE1\xB9\x9B\xE1\xB9\xA3\xE1\xB9\x87" "a"));
  EXPECT_EQ(" ", fold_text("\xE0\xA6\x95 \xE0\xA6\xBE"));
}

// Runs of word characters are kept and every other character splits them. The period in "1.2"
// gives two runs, and input with no word characters gives none.
TEST(WordRunsTest, SplitsAtNonWordCharacters) {
  std::vector<std::string> want = {"river", "town", "1", "2"};
  EXPECT_EQ(want, word_runs("river-town, 1.2"));
  EXPECT_TRUE(word_runs(" -- ").empty());
}

// An exact half goes to the even neighbour: 2.5 gives 2, 3.5 gives 4, and -0.5 gives 0. Values off
// the half-way point round to the nearer integer.
TEST(RoundHalfEvenTest, KnownValues) {
  struct Case { double x; std::int64_t want; };
  const Case cases[] = {
      {0.5, 0}, {1.5, 2}, {2.5, 2}, {3.5, 4}, {10.5, 10}, {11.5, 12},
      {59.5, 60}, {58.5, 58}, {2.4999, 2}, {2.5001, 3}, {-0.5, 0}, {-1.5, -2}, {35.0, 35},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, round_half_even(c.x)) << c.x;
  }
}

// 1/62 + 1/61 is about 0.03252, which gives 0.0325. The product 0.5 * 1.18 * 1.2 * 1.3 * 1.5 is
// 1.3806, and 0.00004 is below half of the fourth place, so it gives 0.0.
TEST(RoundToPlacesTest, FourPlaces) {
  EXPECT_EQ(0.0325, round_to_places(1.0 / 62 + 1.0 / 61, 4));
  EXPECT_EQ(0.03, round_to_places(0.1 * 0.3, 4));
  EXPECT_EQ(1.3806, round_to_places(0.5 * 1.18 * 1.2 * 1.3 * 1.5, 4));
  EXPECT_EQ(0.0, round_to_places(0.00004, 4));
  // The exact binary value decides: 2.675 is stored a little below the
  // half-way point, 0.125 exactly on it (even neighbour 0.12).
  EXPECT_EQ(2.67, round_to_places(2.675, 2));
  EXPECT_EQ(0.12, round_to_places(0.125, 2));
  EXPECT_EQ(0.1235, round_to_places(0.12345, 4));
}

// Whole numbers keep ".0" and -0.0 keeps its sign. 0.00001 and 1e16 switch to exponent form, and
// the exponent has at least two digits.
TEST(FloatTextTest, PythonForms) {
  struct Case { double x; const char* want; };
  const Case cases[] = {
      {0.7, "0.7"}, {1.0, "1.0"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-0.0, "-0.0"},
      {0.0325, "0.0325"}, {123.0, "123.0"}, {1e16, "1e+16"}, {1.5e-7, "1.5e-07"},
      {0.016393, "0.016393"}, {2.0, "2.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, float_text(c.x)) << c.x;
  }
}

// The text is wrapped in single quotes unless it holds a single quote and no double quote; then
// double quotes are used. With both kinds present, single quotes wrap it and the inner single
// quote is escaped. A newline is written as \n. Lists and maps join items with ", " and pairs with
// ": ".
TEST(LogTextTest, QuotedValues) {
  EXPECT_EQ("'gita'", quoted("gita"));
  EXPECT_EQ("\"it's\"", quoted("it's"));
  EXPECT_EQ("'a\\'b\"c'", quoted("a'b\"c"));
  EXPECT_EQ("'a\\nb'", quoted("a\nb"));
  EXPECT_EQ("['a', 'b']", quoted_list({"a", "b"}));
  EXPECT_EQ("[]", quoted_list({}));
  EXPECT_EQ("{'gita': 'context', '_concept_dharma': 'topic'}",
            quoted_map({{"gita", "context"}, {"_concept_dharma", "topic"}}));
}

}  // namespace
}  // namespace ombrel::search
