// Research search: POST /api/research/search and the stream that answers it.
//
// The stream runs retrieval and scoring, groups the ranked candidates by
// document, sends the numbered citation groups, chooses the sources for the
// language model (documents matching every named entity first, whole
// documents when the question names several things), orders them so that no
// single author dominates, builds the numbered context and streams the
// model's answer piece by piece:
//   status "Searching archive...", citations, status "Generating answer...",
//   chunk ..., done
// A failed answer gives one synthesis_error and then done; any other failure
// gives one error event and ends the stream (also after the citations).
//
// Each context entry is labelled with its citation group's `group_index`, so
// an answer's [N] always names citation group N, however the sources were
// reordered or cut by the token budget.
//
// The producer runs on the server's worker pool and blocks it for the
// remote calls and database reads; each step opens its own connection.

#ifndef OMBREL_SERVICE_RESEARCH_H_
#define OMBREL_SERVICE_RESEARCH_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/core/json_text.h"
#include "ombrel/rag/citations.h"
#include "ombrel/rag/retrieval.h"
#include "ombrel/search/hybrid.h"
#include "service/context.h"
#include "service/http/app.h"
#include "service/research/scoring.h"

namespace ombrel::service {

inline constexpr std::size_t kWholeDocTokenBudget = 12000;
inline constexpr std::size_t kWholeDocItemTokens = 2000;

// Sends one event; false once the client has gone.
using EmitFn = std::function<bool(const Json& event)>;

// The candidates collected by document (groups in order of first
// appearance, each group's candidates by boosted_score), the groups then
// sorted by their best candidate's boosted_score; equal scores keep their
// order. Metadata members come from `metadata` (empty when absent).
std::vector<rag::DocGroup> group_by_document(const std::vector<search::FusedHit>& candidates,
                                             const std::map<std::int64_t, DocWork>& metadata);

// True when the group's best candidate matches every named entity: it has no
// entity_total, one below 2, or entity_matches equal to it.
bool matches_all_entities(const rag::DocGroup& group);

// The context attribution of a work: "Name (role), ..." followed, when any of
// subject, focus, literary type, subtype and category is not empty, by a
// blank and those joined by " | " in square brackets.
std::string work_attribution(const DocWork& work);

// `items` taken one per author in turn: buckets by `authors[i]` (empty: the
// bucket of documents without an author) in order of first appearance, one
// from each bucket per round. Returns the positions in their new order.
std::vector<std::size_t> round_robin_by_author(const std::vector<std::string>& authors);

// `html` trimmed, each tag replaced by a blank, whitespace runs made one
// blank, trimmed.
std::string plain_body(std::string_view html);

// Writes the whole research stream for `question` (trimmed, not empty)
// through `emit`.
void _research_search_generator(const ServiceContext& ctx, const std::string& question,
                                const EmitFn& emit);

// POST /api/research/search, body SearchRequest {question}.
void research_search(Call& call);

void register_research_routes(App& app);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_RESEARCH_H_
