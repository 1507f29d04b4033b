// Text work of the search routes.

#include "service/search/text.h"

// The 8-bit code unit width has to be set before pcre2.h is included, so patterns and subjects are
// UTF-8 byte strings like the bodies read from the database.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <stdexcept>

#include "ombrel/core/unicode.h"
#include "ombrel/search/fts_query.h"

namespace ombrel::service {
namespace {

// Where a heading mark ends when one starts at s[from] after optional
// whitespace, else 0; *space_end receives the end of that whitespace.
std::size_t heading_mark_end(std::u32string_view s, std::size_t from, std::size_t* space_end) {
  std::size_t j = from;
  while (j < s.size() && is_space(s[j])) ++j;
  *space_end = j;
  // Counts the hashes after the leading whitespace. For "  ## x" from 0: j=2, hashes=2, k=4 is a
  // space, so the result is 5. Since a mark's end is at least 2, 0 can safely mean no mark.
  std::size_t hashes = 0;
  while (j + hashes < s.size() && s[j + hashes] == U'#') ++hashes;
  if (hashes < 1 || hashes > 6) return 0;
  std::size_t k = j + hashes;
  // A mark needs whitespace right after its hashes, so "#tag" stays in the text.
  if (k >= s.size() || !is_space(s[k])) return 0;
  return k + 1;
}

// `text` as literal pattern text: ASCII other than letters and digits as
// \x{..} escapes, everything else unchanged.
void append_literal(std::string_view text, std::string* pattern) {
  static const char kHex[] = "0123456789abcdef";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so multibyte UTF-8 sequences stay whole. ASCII
    // punctuation and spaces are escaped, so typed regex syntax matches literally: '.' becomes
    // \x{2e}.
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

std::string strip_md(std::string_view snippet) {
  std::u32string text;
  for (char32_t c : utf8_to_code_points(snippet)) {
    // Every '*' is dropped before headings are looked for, so emphasis marks never hide a heading
    // mark.
    if (c != U'*') text += c;
  }
  std::u32string_view s = text;
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t space_end = 0;
    std::size_t end = 0;
    std::size_t space_start = i;
    // A heading mark is looked for only at the very start of the snippet or right after a "...".
    if (i == 0) end = heading_mark_end(s, 0, &space_end);
    if (end == 0 && s.compare(i, 3, U"...") == 0) {
      space_start = i + 3;
      end = heading_mark_end(s, space_start, &space_end);
    }
    // Without a mark the code point is copied as it is, so a "..." without a following mark passes
    // through unchanged.
    if (end == 0) {
      out += s[i++];
      continue;
    }
    // Keeps the whitespace before the mark and drops the hashes with the one whitespace after
    // them: "  # A" becomes "  A".
    out.append(s.substr(space_start, space_end - space_start));
    i = end;
  }
  return code_points_to_utf8(out);
}

std::string snippet_html(std::string_view marked_snippet) {
  std::string out;
  out.reserve(marked_snippet.size() + 32);
  bool open = false;
  std::size_t i = 0;
  while (i < marked_snippet.size()) {
    // Markers are tested before escaping, so their own characters are never escaped. A second open
    // without a close adds no second tag, and a close with nothing open is dropped.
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
  // An open mark is closed at the end, so the tags in the output always balance.
  if (open) out += "</mark>";
  return out;
}

// Splits at whitespace and at '-' after NFC, dropping empty parts: "jean--paul sartre" gives jean,
// paul and sartre.
std::vector<std::string> autocomplete_pieces(std::string_view q) {
  std::vector<std::string> pieces;
  const std::string text = nfc(to_valid_utf8(q));
  for (std::string_view word : split_space(text)) {
    std::size_t start = 0;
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
    joined += search::fts_query_word(search::sanitize_fts_query(pieces[i]));
  }
  // Only the last piece is a prefix. One piece gives "w*"; several give NEAR(a b*, 1), which lets
  // at most one token separate the pieces.
  joined += '*';
  if (pieces.size() == 1) return joined;
  return "NEAR(" + joined + ", 1)";
}

// Counted on the trimmed typed text; scan skips any phrase that is not longer than this.
CompletionMatcher::CompletionMatcher(const std::vector<std::string>& pieces,
                                     std::string_view typed)
    : typed_length_(code_point_count(strip_space(to_valid_utf8(typed)))) {
  // Word characters are the full-text tables' token characters: letters,
  // numbers, private-use characters and marks (Indic vowel signs, viramas),
  // so a phrase ends where the index ends a word.
  static const std::string word = "[\\p{L}\\p{N}\\p{Co}\\p{M}]";
  static const std::string gap = std::string("[") + kSpaceClass + "\\-]";
  std::string pattern;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    append_literal(to_valid_utf8(pieces[i]), &pattern);
    if (i + 1 < pieces.size()) pattern += gap + "+";
  }
  // Pieces are joined by runs of whitespace or dashes, then the rest of the last word follows,
  // then up to four more words. For pieces la and mai this matches "la maison de mon père".
  pattern += word + "*(?:" + gap + "+" + word + "+){0,4}";
  try {
    regex_ = std::make_unique<Regex>(pattern, PCRE2_CASELESS);
  } catch (const std::invalid_argument&) {
    // With no regex, scan adds nothing.
    regex_.reset();  // ok() tells the caller
  }
}

CompletionMatcher::~CompletionMatcher() = default;

void CompletionMatcher::scan(std::string_view body, std::size_t limit,
                             std::vector<std::string>* phrases) {
  if (!regex_) return;
  RegexMatch match;
  std::size_t start = 0;
  while (phrases->size() < limit && regex_->search(body, &match, start)) {
    auto [begin, end] = match.groups[0];
    // Every match holds the last piece, so it is never empty.
    start = end > begin ? end : end + 1;
    std::string phrase;
    for (std::string_view word : split_space(body.substr(begin, end - begin))) {
      if (!phrase.empty()) phrase += ' ';
      phrase.append(word);
    }
    if (code_point_count(phrase) <= typed_length_) continue;
    std::string lower = to_lower(phrase);
    // seen_ lasts across scan calls, so a phrase that differs only in case from one already
    // offered from any body is dropped.
    if (std::find(seen_.begin(), seen_.end(), lower) != seen_.end()) continue;
    seen_.push_back(std::move(lower));
    phrases->push_back(std::move(phrase));
  }
}

}  // namespace ombrel::service
