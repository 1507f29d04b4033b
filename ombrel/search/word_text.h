// Word rules of research ranking: word characters, single-word terms,
// whole-word occurrences and folding.
//
// A word character is a Unicode letter (Lu, Ll, Lt, Lm, Lo), a character with
// a numeric value, or "_". Combining marks (vowel signs, viramas, combining
// diacritics) are not word characters, so a Bengali or Devanagari word with a
// vowel sign is not a single word here. The rule is written out over ICU's
// character properties rather than taken from a pattern engine, whose idea of
// a word character differs between libraries and versions.
//
// Pure functions over UTF-8 values; ill-formed bytes read as U+FFFD (not a
// word character). Any thread may call them.

#ifndef OMBREL_SEARCH_WORD_TEXT_H_
#define OMBREL_SEARCH_WORD_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace ombrel::search {

// True for a letter, a numeric character or the underscore.
bool is_word_char(char32_t cp);

// True when `term` is not empty and made only of word characters.
bool is_single_word(std::string_view term);

// `text` with every character that is neither a word character nor
// whitespace turned into a blank, then trimmed of whitespace.
std::string blank_non_word(std::string_view text);

// True when `term` occurs in `text` with a word boundary right before and
// right after it (a boundary lies between a word and a non-word character,
// the ends of the text counting as non-word). A term that begins or ends
// with a non-word character therefore needs a word character on that side.
// An empty term never occurs.
bool contains_whole_word(std::string_view text, std::string_view term);

// `text` decomposed to NFD with every non-ASCII character dropped.
std::string fold_text(std::string_view text);

// The maximal runs of word characters of `text`, in order.
std::vector<std::string> word_runs(std::string_view text);

}  // namespace ombrel::search

#endif  // OMBREL_SEARCH_WORD_TEXT_H_
