// Unicode kit shared by every module that reads, compares or counts text.
//
// Text travels as UTF-8 in std::string / std::string_view. Lengths and cuts
// are measured in code points, never bytes. The whitespace set is the one of
// Python's str.isspace(): the C0 separators TAB..CR and FS..US, SPACE, NEL,
// NO-BREAK SPACE, OGHAM SPACE MARK, EN QUAD..HAIR SPACE, LINE and PARAGRAPH
// SEPARATOR, NARROW NO-BREAK SPACE, MEDIUM MATHEMATICAL SPACE and
// IDEOGRAPHIC SPACE (no zero-width characters, no BOM).
// Normalisation and case mapping go through ICU; patterns through PCRE2 in
// UTF + UCP mode with JIT.
//
// Everything here is a pure function over values, or an immutable object
// (Regex) whose const methods any number of threads may call at once.

#ifndef OMBREL_CORE_UNICODE_H_
#define OMBREL_CORE_UNICODE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ombrel {

inline constexpr char32_t kReplacementChar = 0xFFFD;

/* UTF-8 validation and decoding. */

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with each maximal ill-formed subsequence replaced by one U+FFFD (the
// Unicode "maximal subpart" practice, as Python's errors="replace" does).
// Well-formed input comes back unchanged.
std::string to_valid_utf8(std::string_view s);

// The code points of `s`; ill-formed bytes decode as U+FFFD as in
// to_valid_utf8().
std::u32string utf8_to_code_points(std::string_view s);

// UTF-8 of `code_points`; surrogates and values above U+10FFFF are written
// as U+FFFD.
std::string code_points_to_utf8(std::u32string_view code_points);

// Appends the UTF-8 form of `cp` to *out (U+FFFD for a surrogate or a value
// above U+10FFFF).
void append_utf8(char32_t cp, std::string* out);

/* Code-point lengths and cuts. REQUIRES: the text is valid UTF-8. */

// Number of code points in `s`.
std::size_t code_point_count(std::string_view s);

// Byte offset where code point number `index` begins; s.size() when `index`
// is at or past the end.
std::size_t utf8_offset(std::string_view s, std::size_t index);

// The code points [start, start + count) of `s`, clamped to its end.
std::string_view utf8_cut(std::string_view s, std::size_t start,
                          std::size_t count = std::string_view::npos);

// The first `count` code points of `s` (all of it when shorter).
inline std::string_view utf8_prefix(std::string_view s, std::size_t count) {
  return utf8_cut(s, 0, count);
}

/* Whitespace (the set described at the top of this file). */

bool is_space(char32_t cp);

// `s` without leading and trailing whitespace. REQUIRES: valid UTF-8.
std::string_view strip_space(std::string_view s);
std::u32string_view strip_space(std::u32string_view s);

// True when `s` is empty or holds only whitespace. REQUIRES: valid UTF-8.
bool is_blank(std::string_view s);

// True when `s` holds a character that breaks a line or controls a
// terminal: C0 controls (NUL, TAB, LF, CR, ...), DEL, C1 controls (NEL among
// them), LINE SEPARATOR or PARAGRAPH SEPARATOR. Ill-formed bytes are read as
// U+FFFD.
bool has_control_character(std::string_view s);

// The runs of non-whitespace of `s`, in order (Python's str.split()).
// REQUIRES: valid UTF-8.
std::vector<std::string_view> split_space(std::string_view s);

// The views would outlive a temporary string (as in a range-for over
// split_space(f())); keep the string in a variable first.
template <typename T, typename = std::enable_if_t<std::is_same_v<T, std::string>>>
std::vector<std::string_view> split_space(T&& s) = delete;

// The same whitespace set as the body of a PCRE2 character class, for use in
// patterns: "[" + kSpaceClass + "]" is one whitespace character.
extern const char kSpaceClass[];

/* Normalisation and case mapping (ICU). Ill-formed input is read as by
   to_valid_utf8(); the results are valid UTF-8. */

// The parts joined with `sep` between them.
std::string join_texts(const std::vector<std::string>& parts, std::string_view sep);

std::string nfc(std::string_view s);
// Whether `s` is valid UTF-8 already in NFC, so nfc(s) would equal it.
bool is_nfc(std::string_view s);
std::string nfd(std::string_view s);
// Full (root-locale) lower and upper case, and full case folding.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string case_fold(std::string_view s);

/* Patterns (PCRE2, UTF + UCP, JIT when available). */

// One match: byte ranges into the subject; group 0 is the whole match. An
// unset group has begin == end == npos.
struct RegexMatch {
  std::vector<std::pair<std::size_t, std::size_t>> groups;

  bool has_group(std::size_t n) const {
    return n < groups.size() && groups[n].first != std::string_view::npos;
  }
  // The text of group `n` in `subject` (empty when unset).
  std::string_view group(std::string_view subject, std::size_t n) const;
};

// A compiled pattern. The subject is always UTF-checked by PCRE2 (an
// ill-formed subject never matches); PCRE2_NO_UTF_CHECK is never passed.
// Under UCP, \w is letters, digits and underscore only: the vowel signs and
// viramas of Indic scripts are marks, so write [\w\p{M}] where a word must
// hold them (\b likewise fires inside such words). \s is Unicode space but
// not exactly the set above; use kSpaceClass for that.
class Regex {
 public:
  // Compiles `pattern` with PCRE2_UTF | PCRE2_UCP | `options` (for example
  // PCRE2_CASELESS). Throws std::invalid_argument naming the error and its
  // offset when the pattern does not compile: patterns are written by us.
  explicit Regex(std::string_view pattern, std::uint32_t options = 0);
  ~Regex();
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Finds the first match in `subject` at or after byte `offset`. Returns
  // false when there is none or `subject` is not valid UTF-8; fills *match
  // (when not null) on success.
  bool search(std::string_view subject, RegexMatch* match = nullptr,
              std::size_t offset = 0) const;

  // True when the pattern matches somewhere in `subject`.
  bool contains(std::string_view subject) const { return search(subject); }

  // `subject` with every non-overlapping match replaced by `replacement`,
  // taken literally. Ill-formed subjects come back unchanged.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  void* code_ = nullptr;  // pcre2_code_8*
};

}  // namespace ombrel

#endif  // OMBREL_CORE_UNICODE_H_
