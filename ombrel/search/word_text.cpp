// Word rules of research ranking (see word_text.h).

#include "ombrel/search/word_text.h"

#include <unicode/uchar.h>

#include "ombrel/core/unicode.h"

namespace ombrel::search {
namespace {

// Returns false past the end, so the edges of the text count as non-word.
bool word_at(const std::u32string& s, std::size_t i) {
  return i < s.size() && is_word_char(s[i]);
}

// A boundary at position i of s: the characters on its two sides differ in
// being word characters (outside the text counts as non-word).
bool boundary_at(const std::u32string& s, std::size_t i) {
  // In "a cat.", position 2 (space before 'c') and position 5 ('t' before '.') are boundaries.
  const bool before = i > 0 && word_at(s, i - 1);
  return before != word_at(s, i);
}

}  // namespace

// Word characters are '_', the five letter categories, and any code point with a numeric type,
// such as digits, Roman numeral characters or U+00BD.
bool is_word_char(char32_t cp) {
  if (cp == U'_') return true;
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      break;
  }
  return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_single_word(std::string_view term) {
  if (term.empty()) return false;
  for (char32_t cp : utf8_to_code_points(term)) {
    if (!is_word_char(cp)) return false;
  }
  return true;
}

// Turns every character that is neither a word character nor whitespace into a space, then trims
// the ends, so "(foo-bar)" becomes "foo bar".
std::string blank_non_word(std::string_view text) {
  std::u32string cps = utf8_to_code_points(text);
  for (char32_t& cp : cps) {
    if (!is_word_char(cp) && !is_space(cp)) cp = U' ';
  }
  return code_points_to_utf8(strip_space(std::u32string_view(cps)));
}

// Checks every occurrence, measured in code points. For "cat" in "concat cat", the match at 3
// fails because 'n' comes before it; the match at 7 has a space before it and the end of the text
// after it, so it succeeds.
bool contains_whole_word(std::string_view text, std::string_view term) {
  if (term.empty()) return false;
  const std::u32string hay = utf8_to_code_points(text);
  const std::u32string needle = utf8_to_code_points(term);
  for (std::size_t pos = hay.find(needle); pos != std::u32string::npos;
       pos = hay.find(needle, pos + 1)) {
    if (boundary_at(hay, pos) && boundary_at(hay, pos + needle.size())) return true;
  }
  return false;
}

// After NFD decomposition, every byte of a non-ASCII character is dropped: "ānanda" becomes
// "ananda", and letters outside ASCII with no ASCII base vanish entirely.
std::string fold_text(std::string_view text) {
  const std::string decomposed = nfd(text);
  std::string out;
  out.reserve(decomposed.size());
  for (char ch : decomposed) {
    if (static_cast<unsigned char>(ch) < 0x80) out.push_back(ch);
  }
  return out;
}

// Collects maximal runs of word characters, so "sat-cit ānanda!" gives "sat", "cit" and "ānanda".
std::vector<std::string> word_runs(std::string_view text) {
  std::vector<std::string> runs;
  std::string current;
  for (char32_t cp : utf8_to_code_points(text)) {
    if (is_word_char(cp)) {
      append_utf8(cp, &current);
    } else if (!current.empty()) {
      runs.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) runs.push_back(std::move(current));
  return runs;
}

}  // namespace ombrel::search
