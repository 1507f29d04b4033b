// Word rules of research ranking (see word_text.h).

#include "ombrel/search/word_text.h"

#include "ombrel/search/unicode_shim.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace ombrel::search {
namespace {

// Decodes `s`; a byte that starts no well-formed sequence reads as U+FFFD.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

void append_utf8(char32_t cp, std::string* out) {
  char buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(cp), error);
  if (error) {
    out->append("\xEF\xBF\xBD");
  } else {
    out->append(buf, static_cast<std::size_t>(len));
  }
}

bool word_at(const std::u32string& s, std::size_t i) {
  return i < s.size() && is_word_char(s[i]);
}

// A boundary at position i of s: the characters on its two sides differ in
// being word characters (outside the text counts as non-word).
bool boundary_at(const std::u32string& s, std::size_t i) {
  const bool before = i > 0 && word_at(s, i - 1);
  return before != word_at(s, i);
}

}  // namespace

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
  for (char32_t cp : decode(term)) {
    if (!is_word_char(cp)) return false;
  }
  return true;
}

std::string blank_non_word(std::string_view text) {
  std::u32string cps = decode(text);
  for (char32_t& cp : cps) {
    if (!is_word_char(cp) && !is_space(cp)) cp = U' ';
  }
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && is_space(cps[begin])) ++begin;
  while (end > begin && is_space(cps[end - 1])) --end;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = begin; i < end; ++i) append_utf8(cps[i], &out);
  return out;
}

bool contains_whole_word(std::string_view text, std::string_view term) {
  if (term.empty()) return false;
  const std::u32string hay = decode(text);
  const std::u32string needle = decode(term);
  for (std::size_t pos = hay.find(needle); pos != std::u32string::npos;
       pos = hay.find(needle, pos + 1)) {
    if (boundary_at(hay, pos) && boundary_at(hay, pos + needle.size())) return true;
  }
  return false;
}

std::string fold_text(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  std::string decomposed;
  if (U_SUCCESS(status)) {
    icu::UnicodeString u = nfd->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
        status);
    if (U_SUCCESS(status)) u.toUTF8String(decomposed);
  }
  if (U_FAILURE(status)) decomposed.assign(text);
  std::string out;
  out.reserve(decomposed.size());
  for (char ch : decomposed) {
    if (static_cast<unsigned char>(ch) < 0x80) out.push_back(ch);
  }
  return out;
}

std::vector<std::string> word_runs(std::string_view text) {
  std::vector<std::string> runs;
  std::string current;
  for (char32_t cp : decode(text)) {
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

std::string first_chars(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t n = 0;
  for (char32_t cp : decode(text)) {
    if (n++ == count) break;
    append_utf8(cp, &out);
  }
  return out;
}

}  // namespace ombrel::search
