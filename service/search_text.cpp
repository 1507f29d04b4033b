// Text work of the search routes.

#include "service/search_text.h"

// PCRE2 needs its code-unit width before its header is included; 8 makes the unsuffixed names such
// as pcre2_compile and pcre2_match the UTF-8 functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "ombrel/search/fts_query.h"

namespace ombrel::service {
namespace {

using search::split_on_whitespace;
using search::starts_with_whitespace;

bool is_hash(std::string_view s, std::size_t i) { return i < s.size() && s[i] == '#'; }

// Length of a heading mark at `s[from..]` after optional whitespace: returns
// the end of the match and sets *space_end to the end of the leading
// whitespace, or returns 0 when there is no mark.
std::size_t heading_mark_end(std::string_view s, std::size_t from, std::size_t* space_end) {
  // Example: with s = "...  ## Title" and from = 3, the whitespace loop moves j to 5, two hashes
  // put k at 7, the blank there ends the mark and the result is 8, the start of "Title", with
  // *space_end = 5; seven hashes, "#tag" or "##" at the very end give 0.
  std::size_t j = from;
  std::size_t n = 0;
  while (j < s.size() && starts_with_whitespace(s.substr(j), &n)) j += n;
  *space_end = j;
  std::size_t hashes = 0;
  while (is_hash(s, j + hashes)) ++hashes;
  if (hashes < 1 || hashes > 6) return 0;
  std::size_t k = j + hashes;
  if (k >= s.size() || !starts_with_whitespace(s.substr(k), &n)) return 0;
  return k + n;
}

std::string lower_case(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale lower-cases with no language-specific rules, so the duplicate key built in
  // scan does not depend on the process locale.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// `text` as literal pattern text: ASCII other than letters and digits as
// \x{..} escapes, everything else unchanged.
void append_literal(std::string_view text, std::string* pattern) {
  static const char kHex[] = "0123456789abcdef";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Escaping every ASCII character other than letters and digits keeps any metacharacter of a
    // piece from acting as pattern syntax: "c++" becomes c\x{2b}\x{2b}. Bytes from 0x80 up pass
    // through, since no byte of a multi-byte UTF-8 sequence is ASCII.
    bool plain = b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') ||
                 (b >= 'A' && b <= 'Z');
    if (plain) {
      *pattern += c;
    } else {
      *pattern += "\\x{";
      *pattern += kHex[b >> 4];
      *pattern += kHex[b & 0xF];
      *pattern += '}';
    }
  }
}

}  // namespace

std::size_t code_point_count(std::string_view text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "café", five bytes, counts
  // 4.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string strip_md(std::string_view snippet) {
  std::string text;
  text.reserve(snippet.size());
  for (char c : snippet) {
    if (c != '*') text += c;
  }
  std::string_view s = text;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t space_end = 0;
    std::size_t end = 0;
    std::size_t space_start = i;
    // A mark is looked for only at the very start or right after "...", so a '#' inside a sentence
    // stays. Example: "A...  ## B" becomes "A  B".
    if (i == 0) end = heading_mark_end(s, 0, &space_end);
    if (end == 0 && s.compare(i, 3, "...") == 0) {
      space_start = i + 3;
      end = heading_mark_end(s, space_start, &space_end);
    }
    if (end == 0) {
      out += s[i++];
      continue;
    }
    out.append(s.substr(space_start, space_end - space_start));
    i = end;
  }
  return out;
}

std::string snippet_html(std::string_view marked_snippet) {
  std::string out;
  out.reserve(marked_snippet.size() + 32);
  bool open = false;
  std::size_t i = 0;
  while (i < marked_snippet.size()) {
    // Marks are matched before escaping; each is three bytes beginning with 0xEF, so no escaped
    // ASCII character can be taken for one.
    if (marked_snippet.compare(i, kMarkOpen.size(), kMarkOpen) == 0) {
      if (!open) out += "<mark>";
      open = true;
      i += kMarkOpen.size();
      continue;
    }
    if (marked_snippet.compare(i, kMarkClose.size(), kMarkClose) == 0) {
      if (open) out += "</mark>";
      open = false;
      i += kMarkClose.size();
      continue;
    }
    char c = marked_snippet[i++];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  if (open) out += "</mark>";
  return out;
}

std::vector<std::string> autocomplete_pieces(std::string_view q) {
  std::vector<std::string> pieces;
  for (std::string_view word : split_on_whitespace(q)) {
    std::size_t start = 0;
    // Testing start <= size, with start moved past each hyphen, takes the segment after the last
    // hyphen; empty segments are skipped, so "well-known" gives "well" and "known", and "--a-"
    // gives only "a".
    while (start <= word.size()) {
      std::size_t dash = word.find('-', start);
      if (dash == std::string_view::npos) dash = word.size();
      if (dash > start) pieces.emplace_back(word.substr(start, dash - start));
      start = dash + 1;
    }
  }
  return pieces;
}

std::string build_autocomplete_query(const std::vector<std::string>& pieces) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += search::sanitize_fts_query(pieces[i]);
  }
  // In FTS5 a '*' makes only the token before it a prefix, so only the last piece may be
  // unfinished; with pieces that sanitize unchanged, {"quiet", "riv"} gives NEAR(quiet riv*, 1).
  joined += '*';
  if (pieces.size() == 1) return joined;
  return "NEAR(" + joined + ", 1)";
}

// Owns the compiled pattern and its match data; the PCRE2 free functions do nothing with a null
// pointer, so a partly built Code is freed too.
struct CompletionMatcher::Code {
  pcre2_code* re = nullptr;
  pcre2_match_data* match = nullptr;
  ~Code() {
    pcre2_match_data_free(match);
    pcre2_code_free(re);
  }
};

CompletionMatcher::CompletionMatcher(const std::vector<std::string>& pieces,
                                     std::string_view typed)
    : typed_length_(code_point_count(search::trim_whitespace(typed))) {
  // Word characters: letters, digits and underscore (\w under UCP) and the
  // combining marks that Indic vowel signs and viramas are.
  static const char kWord[] = "[\\w\\p{M}]";
  static const char kGap[] = "[\\s\\-]";
  std::string pattern;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    append_literal(pieces[i], &pattern);
    if (i + 1 < pieces.size()) pattern += std::string(kGap) + "+";
  }
  pattern += std::string(kWord) + "*(?:" + kGap + "+" + kWord + "+){0,4}";
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_UCP makes \w and \s follow Unicode properties, PCRE2_CASELESS ignores case, and
  // PCRE2_UTF makes a subject that is not valid UTF-8 an error from pcre2_match.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset,
                                 nullptr);
  if (re == nullptr) return;
  code_ = new Code;
  code_->re = re;
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is absent
  code_->match = pcre2_match_data_create_from_pattern(re, nullptr);
  if (code_->match == nullptr) {
    delete code_;
    code_ = nullptr;
  }
}

CompletionMatcher::~CompletionMatcher() { delete code_; }

bool CompletionMatcher::scan(std::string_view body, std::size_t limit,
                             std::vector<std::string>* phrases) {
  if (code_ == nullptr) return false;
  PCRE2_SIZE start = 0;
  while (phrases->size() < limit && start <= body.size()) {
    int rc = pcre2_match(code_->re, reinterpret_cast<PCRE2_SPTR>(body.data()), body.size(),
                         start, 0, code_->match, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return true;
    // Any other negative code, such as the UTF-8 error of an ill-formed body, ends the scan with
    // false; phrases added before stay.
    if (rc < 0) return false;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(code_->match);
    std::string_view found = body.substr(ov[0], ov[1] - ov[0]);
    // Every match holds the last piece, so it is never empty.
    start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    std::string phrase;
    // Rejoining the whitespace-split words turns runs of blanks and line breaks into one blank and
    // drops them at the ends; hyphens stay as found.
    for (std::string_view word : split_on_whitespace(found)) {
      if (!phrase.empty()) phrase += ' ';
      phrase.append(word);
    }
    // Example: typed "quiet riv" (9 code points) keeps "quiet river" (11) but not a match of just
    // "quiet riv", which completes nothing.
    if (code_point_count(phrase) <= typed_length_) continue;
    std::string lower = lower_case(phrase);
    // seen_ lasts for the matcher's life, so over several bodies "River" and "river" are kept
    // once, in the form met first.
    if (std::find(seen_.begin(), seen_.end(), lower) != seen_.end()) continue;
    seen_.push_back(std::move(lower));
    phrases->push_back(std::move(phrase));
  }
  return true;
}

}  // namespace ombrel::service
