// Research hit records and weighted reciprocal rank fusion.
//
// ChunkHit is one passage found by vector search; FtsHit one document found
// by full text; FusedHit one entry of the fused list, which the later stages
// of a research request (retrieval, reranking, scoring) extend with their own
// members. Every record belongs to one research request.
//
// reciprocal_rank_fusion is pure computation over its inputs, which it leaves
// unchanged; any thread may call it.

#ifndef OMBREL_SEARCH_HYBRID_H_
#define OMBREL_SEARCH_HYBRID_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::search {

// One vector-search hit (also the shape of the entries fusion makes for
// full-text hits).
struct ChunkHit {
  std::optional<std::int64_t> chunk_id;  // doc_chunks row id = vector point id
  std::int64_t doc_id = 0;
  std::int64_t chunk_index = 0;
  std::string chunk_text;
  std::optional<std::string> language;
  std::optional<std::int64_t> page_number;
  std::string title;
  std::string rel_path;
  std::optional<std::string> storage_url;
  double score = 0.0;  // similarity from the index, higher is closer
};

// One full-text hit, one per document.
struct FtsHit {
  std::int64_t doc_id = 0;
  std::optional<std::string> title;
  std::optional<std::string> rel_path;
  std::optional<std::string> language;
  std::optional<std::string> storage_url;
  std::optional<std::string> snippet;
  std::optional<std::string> body;  // read only when there is no snippet
};

// One entry of a fused list: the ChunkHit members plus what each stage adds.
struct FusedHit : ChunkHit {
  std::optional<double> rrf_score;  // set by fusion

  // Retrieval: "both", "fts" or "vec".
  std::optional<std::string> retrieval_source;
  // Reranking and scoring.
  std::optional<std::string> cohere_text;
  std::optional<double> rerank_score;
  std::optional<double> boosted_score;
  std::optional<double> author_boost;
  std::optional<std::string> category;
  std::optional<double> entity_penalty;
  std::optional<int> concept_matches;
  std::optional<int> concept_total;
  std::optional<int> entity_matches;
  std::optional<int> entity_total;
  std::optional<std::vector<std::string>> matched_role_names;
};

inline constexpr int kDefaultRrfK = 60;
inline constexpr std::size_t kDefaultRrfTopN = 15;
// Characters of a full-text snippet that become a made entry's chunk_text.
inline constexpr std::size_t kFusedSnippetChars = 500;

// Fuses the full-text hits and the vector hits (both best first) by
// reciprocal rank fusion: rank r (from 1) of the vector list adds
// 1/(k_vec + r) to its passage, rank r of the full-text list adds
// 1/(k_fts + r) to the first stored entry of the same document (its
// best-ranked vector passage) or else to an entry made from the hit
// (chunk_id null, chunk_index 0, score 0.0, chunk_text the first 500
// characters of the snippet). `k_fts` and `k_vec` default to `k`. Returns at
// most `top_n` entries with rrf_score set, highest first; equal scores keep
// insertion order (vector entries in vector order, then made entries in
// full-text order).
std::vector<FusedHit> reciprocal_rank_fusion(const std::vector<FtsHit>& fts_results,
                                             const std::vector<ChunkHit>& vector_results,
                                             int k = kDefaultRrfK,
                                             std::size_t top_n = kDefaultRrfTopN,
                                             std::optional<int> k_fts = std::nullopt,
                                             std::optional<int> k_vec = std::nullopt);

}  // namespace ombrel::search

#endif  // OMBREL_SEARCH_HYBRID_H_
