// Full-text query text.

#include "ombrel/search/fts_query.h"

#include <algorithm>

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

}  // namespace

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
  if (mode == kModePhrase) return "\"" + sanitize_fts_query(text) + "\"";
  const char* joiner = mode == kModeAllWords ? " AND " : " OR ";
  std::string query;
  for (std::string_view word : split_space(text)) {
    std::string clean = sanitize_fts_query(word);
    if (clean.empty()) continue;
    if (!query.empty()) query += joiner;
    query += fts_query_word(clean);
  }
  return query.empty() ? "\"\"" : query;
}

bool is_fts_stop_word(std::string_view word) {
  return std::binary_search(_FTS_STOP_WORDS.begin(), _FTS_STOP_WORDS.end(), word);
}

}  // namespace ombrel::search
