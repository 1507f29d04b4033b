// Byte-level helpers shared by the scanners over raw RTF text.
//
// The RTF arrives as its Latin-1 text: one char per byte. Inline pure
// functions; any thread may call them.

#ifndef OMBREL_PROCESSING_RTF_SCAN_H_
#define OMBREL_PROCESSING_RTF_SCAN_H_

#include <cstddef>
#include <string_view>

#include "ombrel/core/unicode.h"

namespace ombrel {
namespace rtf_scan {

inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_word_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// A whitespace character of the Latin-1 text (the Unicode set below U+0100).
inline bool is_latin1_space(char c) { return is_space(static_cast<unsigned char>(c)); }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `s` holds `word` at `pos` and no letter, digit or underscore
// follows it there ("\pard" but not "\pardeftab").
inline bool word_at(std::string_view s, std::size_t pos, std::string_view word) {
  if (s.compare(pos, word.size(), word) != 0) return false;
  std::size_t end = pos + word.size();
  return end >= s.size() || !is_word_char(s[end]);
}

// The end of the control word at `pos` (a backslash, ASCII letters, an
// optional minus, optional digits and at most one whitespace byte), or
// npos when none starts there.
inline std::size_t control_word_end(std::string_view s, std::size_t pos) {
  if (pos + 1 >= s.size() || s[pos] != '\\' || !is_ascii_letter(s[pos + 1])) {
    return std::string_view::npos;
  }
  std::size_t i = pos + 1;
  while (i < s.size() && is_ascii_letter(s[i])) ++i;
  if (i < s.size() && s[i] == '-') ++i;
  while (i < s.size() && is_ascii_digit(s[i])) ++i;
  if (i < s.size() && is_latin1_space(s[i])) ++i;
  return i;
}

}  // namespace rtf_scan
}  // namespace ombrel

#endif  // OMBREL_PROCESSING_RTF_SCAN_H_
