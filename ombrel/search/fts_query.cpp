// Full-text query text.

#include "ombrel/search/fts_query.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>

#include "ombrel/core/unicode.h"

namespace ombrel::search {
namespace {

bool is_removed_character(char c) {
  switch (c) {
    case '.': case '^': case '(': case ')': case '*': case '[': case ']':
      return true;
    default:
      return false;
  }
}

// A character of the FTS5 bare-word alphabet: ASCII letters and digits,
// '_', the substitute character and every byte of a non-ASCII character.
bool is_bare_word_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') ||
         (b >= 'A' && b <= 'Z') || b == '_' || b == 0x1A;
}

// The words the query syntax reads as operators when they stand alone.
bool is_operator_word(std::string_view word) {
  return word == "AND" || word == "OR" || word == "NOT" || word == "NEAR";
}

// A token character of the tables' tokenizer. Its character data is that
// of Unicode 6.1, where a character assigned since, or not at all (the
// noncharacters too), has no category and is kept in tokens; every other
// character by its category. It reads U+FFFE and U+FFFF as U+FFFD.
bool is_token_code_point(UChar32 c) {
  if (c == 0xFFFE || c == 0xFFFF) c = 0xFFFD;
  UVersionInfo age;
  u_charAge(c, age);
  const bool unassigned = age[0] == 0 && age[1] == 0 && age[2] == 0 && age[3] == 0;
  if (unassigned || U_IS_UNICODE_NONCHAR(c) || age[0] > 6 || (age[0] == 6 && age[1] > 1)) {
    return true;
  }
  constexpr std::uint32_t kTokenClasses = U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK | U_GC_M_MASK;
  return (U_GET_GC_MASK(c) & kTokenClasses) != 0;
}

// `text` without its words that hold no token character; the whitespace
// before each kept word stays, that before the first kept word goes.
std::string without_tokenless_words(std::string_view text) {
  std::string out;
  std::size_t end_of_last = 0;  // end of the word before, kept or not
  for (std::string_view word : split_space(text)) {
    const auto start = static_cast<std::size_t>(word.data() - text.data());
    if (has_token_character(word)) {
      if (!out.empty()) out.append(text.substr(end_of_last, start - end_of_last));
      out.append(word);
    }
    end_of_last = start + word.size();
  }
  return out;
}

}  // namespace

bool has_token_character(std::string_view text) {
  for (char32_t cp : utf8_to_code_points(text)) {
    if (is_token_code_point(static_cast<UChar32>(cp))) return true;
  }
  return false;
}

std::string sanitize_fts_query(std::string_view term) {
  std::string out;
  out.reserve(term.size() + 8);
  for (char c : to_valid_utf8(term)) {
    if (c == '"') {
      out += "\"\"";
    } else if (!is_removed_character(c)) {
      out += c;
    }
  }
  return std::string(strip_space(out));
}

std::string fts_query_word(std::string_view clean_word) {
  const bool bare = std::all_of(clean_word.begin(), clean_word.end(), is_bare_word_byte) &&
                    !is_operator_word(clean_word);
  if (bare) return std::string(clean_word);
  return "\"" + std::string(clean_word) + "\"";
}

std::string build_fts_query(std::string_view terms, std::string_view mode) {
  const std::string text = nfc(to_valid_utf8(terms));
  if (mode == kModePhrase) {
    return "\"" + without_tokenless_words(sanitize_fts_query(text)) + "\"";
  }
  const char* joiner = mode == kModeAllWords ? " AND " : " OR ";
  std::string query;
  for (std::string_view word : split_space(text)) {
    std::string clean = sanitize_fts_query(word);
    if (!has_token_character(clean)) continue;
    if (!query.empty()) query += joiner;
    query += fts_query_word(clean);
  }
  return query.empty() ? "\"\"" : query;
}

bool is_fts_stop_word(std::string_view word) {
  return std::binary_search(_FTS_STOP_WORDS.begin(), _FTS_STOP_WORDS.end(), word);
}

}  // namespace ombrel::search
