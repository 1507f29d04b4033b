// Text work of the search routes: snippet cleaning and markup, autocomplete
// queries and phrase completion.
//
// Pure functions and one matcher over values: no database and no globals, so
// any thread may use them (a CompletionMatcher by one thread at a time).
// Input need not be valid UTF-8: ill-formed bytes are read as U+FFFD, except
// that a document body which is not UTF-8 offers no completion.

#ifndef OMBREL_SERVICE_SEARCH_TEXT_H_
#define OMBREL_SERVICE_SEARCH_TEXT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/core/unicode.h"

namespace ombrel::service {

// The highlight marks handed to the index's snippet function. Both are
// Unicode noncharacters (U+FDD0, U+FDD1), kept for a program's internal use
// and absent from document text, so after HTML escaping they can become the
// only markup of a snippet.
inline constexpr std::string_view kMarkOpen = "\xef\xb7\x90";
inline constexpr std::string_view kMarkClose = "\xef\xb7\x91";

// Cleans a snippet of Markdown left in the text: removes every '*', then
// every heading mark (one to six '#' and one whitespace character) that only
// whitespace separates from the start of the snippet or from a preceding
// "..."; that "..." goes with it, the whitespace before the mark stays.
std::string strip_md(std::string_view snippet);

// The HTML fragment of a snippet marked with kMarkOpen / kMarkClose: the text
// HTML-escaped (& < > " '), each highlighted run inside <mark> and </mark>.
// Marks are balanced: a stray close is dropped, an open run is closed at the
// end.
std::string snippet_html(std::string_view marked_snippet);

// The pieces of a typed autocomplete text, put in NFC (the form of document
// text): split on runs of whitespace and hyphens, no empty pieces.
std::vector<std::string> autocomplete_pieces(std::string_view q);

// The FTS5 query of `pieces` (REQUIRES: not empty): each sanitized and
// written as search::fts_query_word writes a word (bare, or a quoted phrase
// when the bare-word syntax would reject it: "don't"), a '*' after the last;
// one piece alone ("riv*"), several as "NEAR(quiet riv*, 1)".
std::string build_autocomplete_query(const std::vector<std::string>& pieces);

// Finds completion phrases of typed pieces in document bodies: the pieces as
// literal text without regard to case, the ones before the last each followed
// by whitespace or hyphens, the last one completed to the end of its word,
// then up to four more words. Word characters are the token characters of
// the full-text tables (letters, numbers, private-use characters and marks
// of any script), so a phrase is cut where the index cuts words and an Indic
// word is never cut after a consonant.
class CompletionMatcher {
 public:
  // REQUIRES: `pieces` is not empty. ok() is false when they cannot form a
  // pattern (PCRE2 refuses it, for instance for its length).
  CompletionMatcher(const std::vector<std::string>& pieces, std::string_view typed);
  ~CompletionMatcher();
  CompletionMatcher(const CompletionMatcher&) = delete;
  CompletionMatcher& operator=(const CompletionMatcher&) = delete;

  bool ok() const { return regex_ != nullptr; }

  // Scans `body` from left to right for non-overlapping matches; each match,
  // trimmed and with runs of whitespace made one blank, is kept in *phrases
  // when its lower-case form is new and it is longer (in code points) than the
  // trimmed typed text. Stops once *phrases holds `limit` phrases. A body
  // that is not valid UTF-8 gives nothing.
  void scan(std::string_view body, std::size_t limit, std::vector<std::string>* phrases);

 private:
  std::unique_ptr<Regex> regex_;
  std::size_t typed_length_ = 0;  // code points of the trimmed typed text
  std::vector<std::string> seen_;  // lower-case forms kept so far
};

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_SEARCH_TEXT_H_
