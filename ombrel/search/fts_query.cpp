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

std::string build_fts_query(std::string_view terms, std::string_view mode) {
  if (mode == kModePhrase) return "\"" + sanitize_fts_query(terms) + "\"";
  const char* joiner = mode == kModeAllWords ? " AND " : " OR ";
  std::string query;
  const std::string text = to_valid_utf8(terms);
  for (std::string_view word : split_space(text)) {
    std::string clean = sanitize_fts_query(word);
    if (clean.empty()) continue;
    if (!query.empty()) query += joiner;
    query += clean;
  }
  return query.empty() ? "\"\"" : query;
}

bool is_fts_stop_word(std::string_view word) {
  return std::binary_search(_FTS_STOP_WORDS.begin(), _FTS_STOP_WORDS.end(), word);
}

}  // namespace ombrel::search
