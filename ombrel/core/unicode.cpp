// Unicode kit: UTF-8 decoding, whitespace, ICU normalisation and case
// mapping, and the PCRE2 wrapper.

#include "ombrel/core/unicode.h"

// PCRE2 needs the code unit width before its header is included; 8 selects the byte API that every
// pcre2_ call and PCRE2_SPTR cast below uses.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace ombrel {

namespace {

// Decodes one code point at p[0..n). On success returns it and sets *len to
// its byte length; on an ill-formed sequence returns U+FFFD and sets *len to
// the length of the maximal subpart (at least 1). REQUIRES: n > 0.
char32_t decode_one(const unsigned char* p, std::size_t n, std::size_t* len) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  int need;
  // Only the second byte's range is narrowed: after E0 it must be A0..BF (no overlong three-byte
  // forms), after ED 80..9F (no surrogates), after F0 90..BF (no overlong four-byte forms), after
  // F4 80..8F (nothing above U+10FFFF); C0, C1 and F5..FF fall to the last branch as one-byte
  // errors.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp;
  // The lead byte's payload bits start cp and each continuation adds six more, so C3 A9 gives
  // (0x03 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *len = 1;
    return kReplacementChar;
  }
  // i counts the bytes accepted so far, so on a bad or missing byte *len covers the lead and the
  // good continuations before it: E2 82 41 gives len 2 and one U+FFFD, leaving 41 to decode as
  // 'A'; E0 80 stops at len 1 because 80 is below A0, so the 80 becomes a second U+FFFD.
  std::size_t i = 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (i >= n) {
      *len = i;
      return kReplacementChar;
    }
    const unsigned char b = p[i];
    const unsigned char l = (k == 0) ? lo : 0x80;
    const unsigned char h = (k == 0) ? hi : 0xBF;
    if (b < l || b > h) {
      *len = i;
      return kReplacementChar;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  *len = i;
  return cp;
}

// Continuation bytes have the form 10xxxxxx; the counting and stepping below rely on every other
// byte starting a code point, which holds for valid UTF-8.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The ICU getter is passed in so NFC and NFD share one path; when ICU cannot supply the
// normaliser, the text comes back only repaired, not normalised.
std::string normalize_with(const icu::Normalizer2* (*instance)(UErrorCode&), std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = instance(status);
  if (U_FAILURE(status)) return to_valid_utf8(s);
  std::string repaired;
  // s points into repaired after the swap, so repaired has to stay alive until the return; ICU is
  // only handed well-formed text.
  if (!is_valid_utf8(s)) {
    repaired = to_valid_utf8(s);
    s = repaired;
  }
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) {
    icu::UnicodeString out = norm->normalize(to_icu(s), status);
    if (U_FAILURE(status)) return std::string(s);
    return from_icu(out);
  }
  // Straight on the UTF-8 text: the spans already normalised are copied
  // as they are, without a round trip through UTF-16.
  std::string out;
  out.reserve(s.size());
  // The sink appends to out, and both the reserve and the sink's capacity hint use the input
  // length.
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
  norm->normalizeUTF8(0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink,
                      nullptr, status);
  // On a normaliser error the (possibly repaired) input is returned rather than partial output.
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

const icu::Normalizer2* nfc_instance(UErrorCode& status) {
  return icu::Normalizer2::getNFCInstance(status);
}
const icu::Normalizer2* nfd_instance(UErrorCode& status) {
  return icu::Normalizer2::getNFDInstance(status);
}

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

}  // namespace

bool is_valid_utf8(std::string_view s) {
  // The well-formed sequences of the Unicode standard (Table 3-7), checked
  // byte by byte; runs of ASCII are skipped eight bytes at a time, which
  // matters for the multi-megabyte documents the frame serves.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // cont checks that byte `at` exists and lies in [lo, hi]; the bounds test makes a sequence cut
  // off by the end of s fail instead of reading past it.
  auto cont = [&](std::size_t at, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return at < n && p[at] >= lo && p[at] <= hi;
  };
  while (i < n) {
    if (p[i] < 0x80) {
      // Eight bytes are loaded with memcpy, so no unaligned read is made; any byte with its high
      // bit set ends the fast path, and the byte loop after it finishes the ASCII run.
      while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
      }
      while (i < n && p[i] < 0x80) ++i;
      continue;
    }
    const unsigned char b = p[i];
    if (b >= 0xC2 && b <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      // The same lead-specific bounds as in decode_one: E0 and F0 reject overlong forms, ED
      // rejects surrogates, F4 rejects values above U+10FFFF.
      const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2)) return false;
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      // 80..C1 and F5..FF can never start a sequence: a stray continuation byte, an overlong
      // two-byte lead, or a lead beyond U+10FFFF.
      return false;
    }
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  // Valid input is copied whole without decoding.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    char32_t cp = decode_one(p + i, s.size() - i, &len);
    // A genuine U+FFFD in the input also takes this branch and is written back as the same three
    // bytes, so it is left unchanged.
    if (cp == kReplacementChar) {
      append_utf8(kReplacementChar, &out);
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  return out;
}

std::u32string utf8_to_code_points(std::string_view s) {
  std::u32string out;
  // One code point per byte is an upper bound on the count, so the reserve avoids regrowth.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    out.push_back(decode_one(p + i, s.size() - i, &len));
    i += len;
  }
  return out;
}

void append_utf8(char32_t cp, std::string* out) {
  // Surrogates and values past U+10FFFF have no UTF-8 form and become U+FFFD, so the output is
  // always well-formed.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string code_points_to_utf8(std::u32string_view code_points) {
  std::string out;
  // One byte per code point is the least the result can take.
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_utf8(cp, &out);
  return out;
}

std::size_t code_point_count(std::string_view s) {
  // Every byte that is not 10xxxxxx starts a code point, so "aé" (61 C3 A9) counts 2.
  std::size_t n = 0;
  for (char c : s) {
    if (!is_continuation(static_cast<unsigned char>(c))) ++n;
  }
  return n;
}

// In "aé b" (61 C3 A9 20 62), index 2 returns 3, the byte of the space; index 4 or more returns 5,
// the size.
std::size_t utf8_offset(std::string_view s, std::size_t index) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < s.size()) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) {
      if (seen == index) return i;
      ++seen;
    }
    ++i;
  }
  return s.size();
}

std::string_view utf8_cut(std::string_view s, std::size_t start, std::size_t count) {
  const std::size_t b = utf8_offset(s, start);
  std::string_view rest = s.substr(b);
  if (count == std::string_view::npos) return rest;
  // count is measured from start, so its end is looked up in rest rather than in s:
  // utf8_cut("héllo", 1, 3) gives "éll".
  return rest.substr(0, utf8_offset(rest, count));
}

bool is_space(char32_t cp) {
  // At or below U+0020 only TAB..CR, FS..US and SPACE count; NUL and the other C0 controls do not.
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // EN QUAD through HAIR SPACE; U+200B ZERO WIDTH SPACE is just outside the range.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The ranges match is_space case by case, with \x{1c}-\x{20} joining FS..US and SPACE into one
// span; a change to is_space needs the same change here.
const char kSpaceClass[] =
    "\\x{09}-\\x{0d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

std::string_view strip_space(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    char32_t cp = decode_one(p + begin, s.size() - begin, &len);
    if (!is_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(p[start])) --start;
    std::size_t len;
    char32_t cp = decode_one(p + start, end - start, &len);
    if (!is_space(cp)) break;
    end = start;
  }
  // The result is a view into s and lives only as long as s.
  return s.substr(begin, end - begin);
}

std::u32string_view strip_space(std::u32string_view s) {
  std::size_t begin = 0;
  while (begin < s.size() && is_space(s[begin])) ++begin;
  std::size_t end = s.size();
  while (end > begin && is_space(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return strip_space(s).empty(); }

bool has_control_character(std::string_view s) {
  for (char32_t c : utf8_to_code_points(s)) {
    // The C1 range 80..9F includes NEL; U+FFFD from ill-formed bytes is not in the set, so such
    // bytes alone give false.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
  }
  return false;
}

std::vector<std::string_view> split_space(std::string_view s) {
  std::vector<std::string_view> words;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  // npos means "between words"; a word runs from its first non-space code point to the next space,
  // so runs of spaces produce no empty words.
  std::size_t word_start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len;
    char32_t cp = decode_one(p + i, s.size() - i, &len);
    if (is_space(cp)) {
      if (word_start != std::string_view::npos) {
        words.push_back(s.substr(word_start, i - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += len;
  }
  // A word that reaches the end of s has no space to close it and is added here.
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

std::string nfc(std::string_view s) { return normalize_with(nfc_instance, s); }

bool is_nfc(std::string_view s) {
  // StringPiece takes an int32_t length, so longer text reports false, as does ill-formed text,
  // which nfc() would change.
  if (s.size() > static_cast<std::size_t>(INT32_MAX) || !is_valid_utf8(s)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = nfc_instance(status);
  if (U_FAILURE(status)) return false;
  const bool normalized = norm->isNormalizedUTF8(
      icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), status);
  // An ICU error also gives false, never a guess.
  return U_SUCCESS(status) && normalized;
}
std::string nfd(std::string_view s) { return normalize_with(nfd_instance, s); }

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = to_icu(to_valid_utf8(s));
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string to_upper(std::string_view s) {
  icu::UnicodeString u = to_icu(to_valid_utf8(s));
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

std::string case_fold(std::string_view s) {
  icu::UnicodeString u = to_icu(to_valid_utf8(s));
  // Full default folding, which takes no locale, maps "ß" to "ss", so the result suits caseless
  // comparison rather than display.
  u.foldCase();
  return from_icu(u);
}

/* Regex */

std::string_view RegexMatch::group(std::string_view subject, std::size_t n) const {
  // An unset or out-of-range group gives an empty view, the same as a group that matched empty
  // text; has_group tells them apart.
  if (!has_group(n)) return {};
  return subject.substr(groups[n].first, groups[n].second - groups[n].first);
}

Regex::Regex(std::string_view pattern, std::uint32_t options) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | options, &error, &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("pattern does not compile at offset " +
                                std::to_string(error_offset) + ": " +
                                reinterpret_cast<const char*>(message));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
  // code_ is set only after compiling succeeded, so a throwing constructor leaves nothing to free.
  code_ = code;
}

Regex::~Regex() { pcre2_code_free(as_code(code_)); }

// The moved-from object keeps a null code_, so its search() returns false and its replace_all()
// returns the subject unchanged.
Regex::Regex(Regex&& other) noexcept : code_(other.code_) { other.code_ = nullptr; }

Regex& Regex::operator=(Regex&& other) noexcept {
  // The self-move check keeps a = std::move(a) from freeing the pattern it still holds.
  if (this != &other) {
    pcre2_code_free(as_code(code_));
    code_ = other.code_;
    other.code_ = nullptr;
  }
  return *this;
}

bool Regex::search(std::string_view subject, RegexMatch* match, std::size_t offset) const {
  if (code_ == nullptr || offset > subject.size()) return false;
  // Match data is made and freed on each call rather than stored, so const calls from many threads
  // share no mutable state; sizing it from the pattern gives room for every group.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(as_code(code_), nullptr);
  if (data == nullptr) return false;
  // A default string_view has a null data pointer; an empty literal gives PCRE2 a real address for
  // the zero-length subject.
  if (subject.data() == nullptr) subject = std::string_view("", 0);
  const int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), offset, 0, data, nullptr);
  // A negative rc covers both no match and errors such as an ill-formed subject, so both read as
  // not found.
  bool found = rc > 0;
  if (found && match != nullptr) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    const std::uint32_t pairs = pcre2_get_ovector_count(data);
    // Every pair starts as npos; rc is one more than the highest group set, so later groups stay
    // unset, and unset groups below it are skipped by the PCRE2_UNSET check.
    match->groups.assign(pairs, {std::string_view::npos, std::string_view::npos});
    for (std::uint32_t i = 0; i < pairs && i < static_cast<std::uint32_t>(rc); ++i) {
      if (ov[2 * i] == PCRE2_UNSET) continue;
      match->groups[i] = {ov[2 * i], ov[2 * i + 1]};
    }
  }
  pcre2_match_data_free(data);
  return found;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  if (code_ == nullptr) return std::string(subject);
  if (subject.data() == nullptr) subject = std::string_view("", 0);
  // GLOBAL replaces every match, LITERAL keeps '$' in the replacement from being read as a group
  // reference, and OVERFLOW_LENGTH makes a too-small buffer report the length needed in out_len.
  const std::uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL |
                                PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  // A first guess that fits one replacement: a 10-byte subject with a 3-byte replacement gets 29
  // bytes; longer output takes the second attempt.
  std::string out(subject.size() + replacement.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE out_len = out.size();
    const int rc = pcre2_substitute(
        as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
        options, nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
        replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(&out[0]), &out_len);
    if (rc >= 0) {
      // On success out_len holds the length written, without the terminating zero.
      out.resize(out_len);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;  // UTF error or the like: leave it
    out.assign(out_len + 1, '\0');          // out_len is the length needed
  }
  return std::string(subject);
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before every part but the first, so {"a", "b", "c"} with ", " gives "a,
    // b, c", and an empty vector gives "".
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace ombrel
