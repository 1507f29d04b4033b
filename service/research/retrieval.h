// Research retrieval: candidate passages for a question.
//
// The first stage of a research request. The question's embedding and its
// analysis by the language model run at the same time; then two vector
// passes (the question, and the primary subject's names), a main full-text
// query and one per analysis group over docs_fts_ai, weighted reciprocal
// rank fusion by the user's search balance, one candidate per document, and
// passage refills for full-text candidates. The result is owned by the one
// request that made it.
//
// retrieve_candidates blocks its caller; each step that reads the database
// opens its own connection and closes it. The query helpers are pure.

#ifndef OMBREL_SERVICE_RESEARCH_RETRIEVAL_H_
#define OMBREL_SERVICE_RESEARCH_RETRIEVAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/search/hybrid.h"
#include "service/research/question_analysis.h"

namespace ombrel::service {

inline constexpr int kQuestionVectorLimit = 50;
inline constexpr int kSubjectVectorLimit = 10;
inline constexpr std::size_t kSubjectVectorTerms = 4;
inline constexpr std::size_t kMaxFtsNameTerms = 30;
inline constexpr int kMainFtsLimit = 30;
inline constexpr std::size_t kGroupFtsTerms = 10;
inline constexpr int kSubjectGroupFtsLimit = 10;
inline constexpr int kOtherGroupFtsLimit = 5;
inline constexpr std::size_t kFusedTopN = 60;
inline constexpr int kDefaultSearchBalance = 50;

// The working state of one research request after retrieval.
struct RetrievalState {
  std::string question;  // trimmed
  // The analysis, its name_terms widened by the b/v swaps.
  QuestionAnalysis analysis;
  // The question's hits, then the primary-subject pass's additions.
  std::vector<search::ChunkHit> vector_hits;
  // The main full-text hits, then the supplementary ones.
  std::vector<search::FtsHit> fts_hits;
  std::size_t supplementary_count = 0;
  // Document id to its full-text snippet (empty text when none).
  std::map<std::int64_t, std::string> snippets;
  std::set<std::int64_t> fts_docs;
  std::set<std::int64_t> vec_docs;
  int search_balance = kDefaultSearchBalance;
  int k_fts = 35;
  int k_vec = 35;
  bool include_uncategorized = true;
  // One entry per document, with retrieval_source and refilled passages.
  std::vector<search::FusedHit> candidates;
};

// How the stage reaches the language model for the analysis; tests may
// replace it.
using AnalysisFn = std::function<QuestionAnalysis(const std::string& question)>;

// Runs retrieval for `question` (trimmed) over the library at `db_path`.
// Throws (the error's text for the stream's error event) when an embedding
// fails, without waiting for the analysis, when the stored search balance is
// not a whole number, and on a database error outside the full-text
// queries. Failed vector searches and full-text queries give no hits.
RetrievalState retrieve_candidates(const std::string& db_path, const std::string& question,
                                   const AnalysisFn& analyse = _extract_fts_name_variants);

/* Query building. */

// The content terms of a cleaned question: each whitespace-separated word,
// lower-cased, unless a stop word or of 2 characters or fewer; a word of
// more than 4 characters ending in "s" loses it; each followed by "*".
std::vector<std::string> content_terms(std::string_view cleaned_question);

// `name_terms` followed by the b/v swaps of each (every "v" made "b", every
// "b" made "v"), each distinct term once, first occurrence kept.
std::vector<std::string> widen_name_terms(const std::vector<std::string>& name_terms);

// The single-word terms longer than 2 characters of `terms`, each put in
// NFC first, at most `limit`, each written by search::fts_query_word (a
// lone operator word quoted) and followed by "*".
std::vector<std::string> starred_single_words(const std::vector<std::string>& terms,
                                              std::size_t limit);

// The main full-text query: the name terms for full text, then the content
// terms not among them, joined by " OR "; when both are empty, the
// any-word query (search::build_fts_query) of the cleaned question, or none
// for an empty one. The question is put in NFC before it is cleaned.
std::optional<std::string> build_research_fts_query(std::string_view question,
                                                    const std::vector<std::string>& widened_name_terms);

// The rank constants of a search balance: k_fts = round(10 + balance / 2),
// k_vec = round(60 - balance / 2), half-way values to the even one. The
// balance is first clamped to 0 to 100.
struct RankConstants {
  int balance;
  int k_fts;
  int k_vec;
};
RankConstants rank_constants(std::int64_t balance);

// A stored setting read as a whole number as Python's int() reads text:
// surrounding whitespace, an optional sign, decimal digits. nullopt when it
// is not one.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_RESEARCH_RETRIEVAL_H_
