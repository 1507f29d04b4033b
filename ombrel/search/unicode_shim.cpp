// Stand-ins for the shared Unicode kit (see unicode_shim.h).

#include "ombrel/search/unicode_shim.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace ombrel::search {
namespace {

// Decodes the code point at s[*i] and advances *i; ill-formed bytes give
// U+FFFD.
char32_t next_cp(std::string_view s, int32_t* i) {
  // U8_NEXT moves *i past one well-formed sequence, or past the ill-formed bytes it read, and
  // gives a negative value for ill-formed bytes.
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), *i, static_cast<int32_t>(s.size()), c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

}  // namespace

// A character counts as whitespace if its category is Zs (such as U+00A0) or its bidi class is WS,
// B or S, which covers form feed, newline and tab.
bool is_space(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  const UCharDirection d = u_charDirection(c);
  return d == U_WHITE_SPACE_NEUTRAL || d == U_BLOCK_SEPARATOR || d == U_SEGMENT_SEPARATOR;
}

// Finds the result in one pass: begin is the start of the first non-space character and end is the
// end of the last one. Empty or all-space input gives an empty view, and the result points into s.
std::string_view strip_space(std::string_view s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  std::size_t begin = s.size();
  std::size_t end = 0;
  while (i < n) {
    const int32_t at = i;
    if (!is_space(next_cp(s, &i))) {
      if (begin == s.size()) begin = static_cast<std::size_t>(at);
      end = static_cast<std::size_t>(i);
    }
  }
  if (begin >= end) return std::string_view();
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return strip_space(s).empty(); }

std::vector<std::string_view> split_space(std::string_view s) {
  std::vector<std::string_view> out;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  // Holds the byte offset where the current word starts, or -1 between words. A word ends at the
  // byte where a space character starts, so no empty word is ever added.
  int32_t word = -1;
  while (i < n) {
    const int32_t at = i;
    if (is_space(next_cp(s, &i))) {
      if (word >= 0) out.push_back(s.substr(word, at - word));
      word = -1;
    } else if (word < 0) {
      word = at;
    }
  }
  // A word that runs to the end of s is added here.
  if (word >= 0) out.push_back(s.substr(word));
  return out;
}

std::string to_lower(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale gives lowercasing with no language-specific rules, and the UTF-8 length may
  // differ from the input.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace ombrel::search
