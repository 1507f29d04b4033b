// Reranking: candidate passages reordered by the worker's cross-encoder.
//
// rerank_chunks makes one blocking POST /rerank to the worker service (new
// client and TLS setting, 30-second time-out, no retry) on the caller's
// thread. It never fails its caller: on any failure it logs a warning and
// gives the candidates back unchanged, so the caller ranks on fused scores.
// Any thread.

#ifndef OMBREL_RAG_RERANK_H_
#define OMBREL_RAG_RERANK_H_

#include <cstddef>
#include <string>
#include <vector>

#include "ombrel/core/json_text.h"
#include "ombrel/search/hybrid.h"

namespace ombrel::rag {

inline constexpr double kRerankTimeoutSeconds = 30;
// Characters of a passage sent when a candidate has no cohere_text.
inline constexpr std::size_t kRerankPassageChars = 1000;

// The text the cross-encoder reads for `hit`: its cohere_text when not
// empty, else title + ":\n" + the first 1000 characters of its passage.
std::string rerank_document_text(const search::FusedHit& hit);

// Reads a /rerank reply: for each of its `results` ({index,
// relevance_score}), best first (equal scores keep the reply's order), a
// copy of chunks[index] with rerank_score set. Throws std::runtime_error on
// a reply of another shape or an index out of range.
std::vector<search::FusedHit> apply_rerank_results(const Json& reply,
                                                   const std::vector<search::FusedHit>& chunks);

// `chunks` reranked for `query`: copies of the candidates the worker scored,
// best first, each with rerank_score (candidates it left out are dropped).
// An empty list comes back at once without a request; any failure logs
// WARNING "rerank_chunks failed, using original order: ..." and gives
// `chunks` unchanged.
std::vector<search::FusedHit> rerank_chunks(const std::string& query,
                                            const std::vector<search::FusedHit>& chunks);

}  // namespace ombrel::rag

#endif  // OMBREL_RAG_RERANK_H_
