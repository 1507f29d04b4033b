// Reranking through the worker's cross-encoder.

#include "ombrel/rag/rerank.h"

#include <algorithm>
#include <stdexcept>

#include "ombrel/core/config.h"
#include "ombrel/core/log.h"
#include "ombrel/core/unicode.h"
#include "ombrel/core/worker_request.h"

namespace ombrel::rag {

std::string rerank_document_text(const search::FusedHit& hit) {
  // A non-empty cohere_text is sent whole; otherwise the passage is cut to 1000 characters after
  // the title.
  if (hit.cohere_text && !hit.cohere_text->empty()) return *hit.cohere_text;
  return hit.title + ":\n" + std::string(utf8_prefix(hit.chunk_text, kRerankPassageChars));
}

std::vector<search::FusedHit> apply_rerank_results(const Json& reply,
                                                   const std::vector<search::FusedHit>& chunks) {
  // Every shape failure throws, and rerank_chunks turns that into the unchanged-order fallback.
  if (!reply.is_object() || !reply.contains("results") || !reply["results"].is_array()) {
    throw std::runtime_error("the rerank reply has no \"results\" list");
  }
  struct Scored {
    std::size_t index;
    double score;
  };
  std::vector<Scored> scored;
  for (const Json& r : reply["results"]) {
    if (!r.is_object() || !r.contains("index") || !r["index"].is_number_integer() ||
        !r.contains("relevance_score") || !r["relevance_score"].is_number()) {
      throw std::runtime_error("a rerank result lacks a whole-number index or a relevance_score");
    }
    const auto index = r["index"].get<long long>();
    // The range is checked before the cast, so a negative index cannot wrap to a huge size_t.
    if (index < 0 || static_cast<std::size_t>(index) >= chunks.size()) {
      throw std::runtime_error("rerank result index " + std::to_string(index) + " out of range");
    }
    scored.push_back({static_cast<std::size_t>(index), r["relevance_score"].get<double>()});
  }
  // Sorting is stable and descending, so equal scores keep the reply's order; an index listed
  // twice gives two copies.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<search::FusedHit> out;
  out.reserve(scored.size());
  for (const Scored& s : scored) {
    search::FusedHit hit = chunks[s.index];
    hit.rerank_score = s.score;
    out.push_back(std::move(hit));
  }
  return out;
}

std::vector<search::FusedHit> rerank_chunks(const std::string& query,
                                            const std::vector<search::FusedHit>& chunks) {
  // An empty list returns at once without a worker request.
  if (chunks.empty()) return chunks;
  try {
    // A missing worker URL is thrown so that it takes the same logged fallback as a failed
    // request.
    if (config().worker_url().empty()) throw std::runtime_error("OMBREL_WORKER_URL is not set");
    Json documents = Json::array();
    for (const search::FusedHit& hit : chunks) documents.push_back(rerank_document_text(hit));
    Json body = Json::object();
    json_put(body, "query", query);
    json_put(body, "documents", std::move(documents));
    const Json reply = worker_post("/rerank", body, WorkerWrite::kNo, kRerankTimeoutSeconds);
    return apply_rerank_results(reply, chunks);
  } catch (const std::exception& e) {
    log_warning(kLogService, std::string("rerank_chunks failed, using original order: ") + e.what());
    return chunks;
  }
}

}  // namespace ombrel::rag
