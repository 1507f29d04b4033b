// Research question analysis: what the language model says a question names.
//
// Before sources are retrieved, the model is asked for the question's named
// entities with their spelling variants, identifying concepts and roles, the
// free-standing concepts it asks about, and terms an answering passage would
// contain. The result feeds the full-text queries and the second vector pass
// of retrieval, the rerank query, the author boost and the concept penalty.
// The analysis never fails a research request: every failure gives the empty
// analysis.
//
// parse_analysis_reply and build_analysis_prompt are pure functions.
// _extract_fts_name_variants makes one blocking model call; any thread may
// call it, it reads Config and shares nothing else.

#ifndef OMBREL_SERVICE_RESEARCH_QUESTION_ANALYSIS_H_
#define OMBREL_SERVICE_RESEARCH_QUESTION_ANALYSIS_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::service {

// Key prefix that tells a concept group from an entity group.
inline constexpr std::string_view kConceptPrefix = "_concept_";

// Roles of an entity group.
inline constexpr std::string_view kRoleSubject = "subject";
inline constexpr std::string_view kRoleTopic = "topic";
inline constexpr std::string_view kRoleContext = "context";

inline constexpr int kAnalysisMaxTokens = 512;

// One group of `entity_groups`: an entity (its variants, then its concepts)
// or a standalone concept ("_concept_" + the concept, holding that one term).
struct EntityGroup {
  std::string key;
  std::vector<std::string> terms;
  std::string role;  // "subject", "topic" or "context"
};

struct QuestionAnalysis {
  // Every distinct term of all groups, in order of first appearance.
  std::vector<std::string> name_terms;
  // Entities in the reply's order, then standalone concepts.
  std::vector<EntityGroup> entity_groups;
  // Lower-cased, trimmed, in the reply's order, duplicates kept.
  std::vector<std::string> answer_terms;
  // Key of the first group whose role is "subject".
  std::optional<std::string> primary_subject;

  // `entity_roles`: every group key with its role, in group order.
  std::vector<std::pair<std::string, std::string>> entity_roles() const;
  // The group named `key`, or null.
  const EntityGroup* find_group(std::string_view key) const;
  // True for the empty analysis (no terms, groups, answer terms, subject).
  bool empty() const;
};

bool is_concept_group(std::string_view key);

// The whole prompt of the analysis request for `question` (already trimmed).
std::string build_analysis_prompt(std::string_view question);

// Reads the model's reply text (the first content block's text) into an
// analysis, logging as it goes. An empty text logs a warning naming
// `stop_reason` and gives the empty analysis; so does a JSON value that is
// neither an object nor a list. Throws std::runtime_error (text: the reason)
// when the text is not JSON or a member has an unexpected type.
QuestionAnalysis parse_analysis_reply(std::string_view text, std::string_view stop_reason);

// Asks the language model for the analysis of `question` (trimmed). The key
// is Config's anthropic_api_key at the moment of the call, else the
// ANTHROPIC_API_KEY of the .env beside OMBREL_DB_PATH (read only); without a
// key no request is made. Never throws: every failure is logged and gives
// the empty analysis.
QuestionAnalysis _extract_fts_name_variants(const std::string& question);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_RESEARCH_QUESTION_ANALYSIS_H_
