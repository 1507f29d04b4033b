// Research scoring: the stage between retrieval and grouping.
//
// The candidates are reranked by the worker's cross-encoder on a query
// widened by the analysis's name variants and answer terms, over passages
// prefixed with their work's author, title and type. The rerank score then
// becomes `boosted_score`, which blends in vector similarity and rewards
// title words, full-text matches and documents by an author the question
// names; with two or more entity or concept groups, candidates missing the
// entities are penalised by role; verse references (SB 1.2.3, BG 2.47) pull
// in their documents at a fixed high score. Every sort keeps the earlier
// order of equal scores.
//
// The pure rules are separate functions over values. rerank_and_score runs
// the whole stage on the caller's thread: it blocks on the rerank request
// and reads the library database, each step on its own connection. A
// database error is thrown (DbError) and ends the research stream.

#ifndef OMBREL_SERVICE_RESEARCH_SCORING_H_
#define OMBREL_SERVICE_RESEARCH_SCORING_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ombrel/core/sqlite.h"
#include "ombrel/search/hybrid.h"
#include "service/research/question_analysis.h"

namespace ombrel::service {

inline constexpr double kVecBlend = 0.3;  // _VEC_BLEND
inline constexpr double kTitleFactor = 1.2;
inline constexpr double kFullTextFactor = 1.3;
inline constexpr double kAuthorFactor = 1.5;
inline constexpr double kVerseScore = 2.0;
inline constexpr std::size_t kVerseDocsPerNumber = 3;
inline constexpr std::size_t kRerankExpansionChars = 400;
inline constexpr std::size_t kRerankVariantsPerGroup = 3;
inline constexpr std::size_t kCoherePassageChars = 900;
inline constexpr int kMaxPenalisedMisses = 2;


// _ROLE_MULT: subject 0.1, topic 0.3, context 1.0, any other role 0.3.
double role_multiplier(std::string_view role);

// ---- Work metadata of documents ----

// One author link of a work.
struct WorkAuthor {
  std::string name;
  std::string role;
};

// A document's work with its author links in role order (author,
// translator, commentator, any other role).
struct DocWork {
  std::string work_title;
  std::string literary_type;
  std::string subtype;
  std::string subject;
  std::string focus;
  std::string work_category;
  std::string relative_path;  // the document's relative_path
  std::vector<WorkAuthor> authors;
};

// Which work columns read_doc_works reads besides the title, literary type,
// subtype and the document's relative path.
enum class WorkTags {
  kNone,  // the rerank metadata
  kAll,   // also subject, focus and category, for the context attribution
};

// Reads the works of `doc_ids` with their author links, in one query. A
// document without a work, or whose work has no author link, is left out.
std::map<std::int64_t, DocWork> read_doc_works(Database& db,
                                               const std::vector<std::int64_t>& doc_ids,
                                               WorkTags tags = WorkTags::kNone);

// "Name (role), Name (role)" of the links in order.
std::string authors_text(const DocWork& work);

// The rerank prefix "Author: a | Work: t | Type: lt / st" (the non-empty
// parts); empty when every part is empty.
std::string cohere_prefix(const DocWork& work);

// ---- Rerank query ----

// The question with each entity group's first term found in it (ignoring
// case) followed by up to three other variants in parentheses, then a blank
// and the expansion (name terms, then answer terms not among them, that the
// question does not hold; first 400 characters) when that is not empty.
std::string build_rerank_query(const std::string& question, const QuestionAnalysis& analysis);

// The expansion part of build_rerank_query (may be empty).
std::string rerank_expansion(const std::string& question, const QuestionAnalysis& analysis);

// ---- Boosts and penalties ----

// The lower-cased question's words longer than 3 characters, after every
// character that is neither a word character nor whitespace became a blank.
std::vector<std::string> title_words(const std::string& question);

// base × (1 + 0.3 × score) × title factor × full-text factor × author factor,
// where base is rerank_score, else rrf_score, else 0.
double boosted_score_of(const search::FusedHit& hit, const std::vector<std::string>& title_words,
                        bool by_named_author);

// Texts of a candidate its entity matches are looked for in.
struct PenaltyTexts {
  std::string folded_passage;  // chunk_text lower-cased, then folded
  std::string lower_path;      // rel_path lower-cased
  std::string folded_snippet;  // the document's snippet lower-cased, then folded
  bool contains_subject = false;  // the document holds the primary subject
};

// Applies the entity and concept penalty to `hit` (REQUIRES: boosted_score
// set, and the analysis has two or more groups): sets the match counts and
// roles, and when the penalty ends below 1 multiplies boosted_score by it
// and sets entity_penalty (rounded to 4 places).
void apply_entity_penalty(const QuestionAnalysis& analysis, const PenaltyTexts& texts,
                          search::FusedHit* hit);

// ---- Verse references ----

// The distinct verse numbers named after SB or BG (any case, a whole word,
// then whitespace), in order of first appearance: "1.2", "10.14.8".
std::vector<std::string> verse_numbers(const std::string& question);

// True when `title` holds `number` as a whole reference: not inside a longer
// number on its left ("11.2.3" does not hold "1.2", nor does "1.2.6" hold
// "2.6") and not followed by a digit ("1.23" does not hold "1.2"); a further
// part on the right is allowed ("1.2.6" holds "1.2").
bool title_holds_verse(std::string_view title, std::string_view number);

// Sorts by boosted_score (0 when absent), highest first, keeping the order
// of equal scores.
void sort_by_boosted_score(std::vector<search::FusedHit>* hits);

// ---- The stage ----

// What the stage gives the grouping step.
struct ScoredCandidates {
  std::vector<search::FusedHit> candidates;  // by boosted_score, best first
  std::map<std::int64_t, std::optional<std::string>> categories;  // doc id -> category
  std::map<std::int64_t, DocWork> metadata;  // documents with a work and authors
};

// Runs reranking and score adjustment over `candidates` (retrieval's list,
// one per document). `analysis` carries the widened name terms; `snippets`
// maps document ids to their full-text snippets. Throws DbError on a
// database error.
ScoredCandidates rerank_and_score(const std::string& db_path, const std::string& question,
                                  const QuestionAnalysis& analysis,
                                  std::vector<search::FusedHit> candidates,
                                  const std::map<std::int64_t, std::string>& snippets);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_RESEARCH_SCORING_H_
