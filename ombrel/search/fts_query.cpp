// Full-text query text.

#include "ombrel/search/fts_query.h"

#include <algorithm>

namespace ombrel::search {
namespace {

// Decodes the UTF-8 sequence at the front of `text`. Returns the code point,
// or -1 for a byte that starts no valid sequence (*length is then 1).
long decode_front(std::string_view text, std::size_t* length) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  *length = 1;
  if (b0 < 0x80) return b0;
  std::size_t n;
  long cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return -1;
  }
  if (text.size() < n) return -1;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not text.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return -1;
  }
  *length = n;
  return cp;
}

bool is_whitespace_code_point(long cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Byte length of the whitespace at the end of `text` (one code point).
std::size_t trailing_whitespace_length(std::string_view text) {
  // A code point is at most four bytes: try each start from the nearest.
  for (std::size_t n = 1; n <= 4 && n <= text.size(); ++n) {
    std::string_view tail = text.substr(text.size() - n);
    std::size_t len = 0;
    long cp = decode_front(tail, &len);
    if (cp >= 0 && len == n) return is_whitespace_code_point(cp) ? n : 0;
    // A byte that is no continuation byte starts the last (invalid) sequence.
    if ((static_cast<unsigned char>(tail[0]) & 0xC0) != 0x80) return 0;
  }
  return 0;
}

bool is_removed_character(char c) {
  switch (c) {
    case '.': case '^': case '(': case ')': case '*': case '[': case ']':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool starts_with_whitespace(std::string_view text, std::size_t* length) {
  long cp = decode_front(text, length);
  return is_whitespace_code_point(cp);
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty() && starts_with_whitespace(text, &n)) text.remove_prefix(n);
  while (!text.empty() && (n = trailing_whitespace_length(text)) > 0) {
    text.remove_suffix(n);
  }
  return text;
}

std::vector<std::string_view> split_on_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 0;
    if (starts_with_whitespace(text.substr(i), &n)) {
      if (i > start) words.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      i += n;
    }
  }
  if (i > start) words.push_back(text.substr(start, i - start));
  return words;
}

std::string sanitize_fts_query(std::string_view term) {
  std::string out;
  out.reserve(term.size() + 8);
  for (char c : term) {
    if (c == '"') {
      out += "\"\"";
    } else if (!is_removed_character(c)) {
      out += c;
    }
  }
  return std::string(trim_whitespace(out));
}

std::string build_fts_query(std::string_view terms, std::string_view mode) {
  if (mode == kModePhrase) return "\"" + sanitize_fts_query(terms) + "\"";
  const char* joiner = mode == kModeAllWords ? " AND " : " OR ";
  std::string query;
  for (std::string_view word : split_on_whitespace(terms)) {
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
