// Full-text query text: turns what a user typed into an FTS5 MATCH string.
//
// Shared by the search and autocomplete routes and by research retrieval.
// Pure functions over values: no database, no globals, so any thread may call
// them. Whitespace is the Unicode kit's set (ombrel/core/unicode.h). Input
// need not be valid UTF-8: ill-formed bytes are read as U+FFFD.
//
// The built strings are FTS5 query syntax, bound as the MATCH value, never
// pasted into SQL. Typed text is put in NFC first, the form document text is
// stored in, so a letter typed precomposed (Bengali U+09DF) or decomposed
// finds the same words. A word made of the FTS5 bare-word alphabet (ASCII
// letters, digits, "_", any non-ASCII character) stays bare; any other word
// (one holding a hyphen, apostrophe, colon or comma, say, or a lone AND, OR,
// NOT or NEAR, which the database would take for syntax or reject) is written
// as a quoted phrase of itself: sat-cit-ānanda finds the three words side by
// side, Gita: finds Gita.

#ifndef OMBREL_SEARCH_FTS_QUERY_H_
#define OMBREL_SEARCH_FTS_QUERY_H_

#include <array>
#include <string>
#include <string_view>

namespace ombrel::search {

// Query modes of build_fts_query.
inline constexpr std::string_view kModeAllWords = "all_words";
inline constexpr std::string_view kModeAnyWord = "any_word";
inline constexpr std::string_view kModePhrase = "phrase";

// Makes one term fit for an FTS5 query, in this order: every double quote
// becomes two, every '.', '^', '(', ')', '*', '[' and ']' is removed, then
// whitespace is trimmed at both ends. The result may be empty.
std::string sanitize_fts_query(std::string_view term);

// One sanitized word as a query term: bare when the bare-word syntax takes it
// as the word itself (an empty word stays empty), else a double quote, the
// word, a double quote (its inner double quotes are doubled already by the
// sanitizing).
std::string fts_query_word(std::string_view clean_word);

// True when `text` holds a character that the full-text tables keep in their
// tokens: a letter, a number, a private-use character or a mark (the
// tokenizer's classes 'L* N* Co M*'). Every other character separates tokens,
// so text without one gives the index no token at all.
bool has_token_character(std::string_view text);

// The FTS5 query for `terms` (put in NFC first) in `mode`:
// - "phrase": a double quote, the sanitized text of `terms` without its
//   words (runs of non-whitespace) that hold no token character (the
//   whitespace before each kept word unchanged), a double quote;
// - "all_words" / any other mode: the words of `terms` (split on runs of
//   whitespace), each sanitized, those left empty or without a token
//   character dropped, each written by fts_query_word, joined with " AND "
//   or, in every other mode, " OR "; with no word left, "\"\"" (an empty
//   phrase, which matches nothing).
// The result is always a query the database accepts, NUL characters apart.
std::string build_fts_query(std::string_view terms, std::string_view mode);

// English words that research retrieval drops from a question before it
// builds its full-text query: 81 lower-case words, in byte order (so
// is_fts_stop_word can search them by halves).
inline constexpr std::array<std::string_view, 81> _FTS_STOP_WORDS = {
    "a",     "about", "all",    "also",  "an",    "and",   "any",   "are",   "as",
    "at",    "be",    "been",   "being", "but",   "by",    "can",   "could", "did",
    "do",    "does",  "for",    "from",  "had",   "has",   "have",  "he",    "her",
    "here",  "him",   "his",    "how",   "i",     "if",    "in",    "into",  "is",
    "it",    "its",   "just",   "may",   "me",    "might", "my",    "no",    "not",
    "of",    "on",    "or",     "our",   "shall", "she",   "should", "so",   "than",
    "that",  "the",   "their",  "them",  "then",  "there", "these", "they",  "this",
    "those", "to",    "too",    "very",  "was",   "we",    "were",  "what",  "when",
    "where", "which", "who",    "why",   "will",  "with",  "would", "you",   "your",
};

// True when `word` (already lower case) is one of _FTS_STOP_WORDS.
bool is_fts_stop_word(std::string_view word);

}  // namespace ombrel::search

#endif  // OMBREL_SEARCH_FTS_QUERY_H_
