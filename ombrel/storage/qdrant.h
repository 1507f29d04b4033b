// Vector-index client: writes, deletes and searches points through the
// worker's /qdrant/* calls.
//
// Writes carry the editor token. No state between calls; any thread.

#ifndef OMBREL_STORAGE_QDRANT_H_
#define OMBREL_STORAGE_QDRANT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/embedding/cohere.h"

namespace ombrel {

inline constexpr double kVectorIndexTimeoutSeconds = 60;

// One point of the vector index: a chunk's row id, vector and payload.
struct ChunkPoint {
  std::int64_t id = 0;           // doc_chunks row id
  Embedding vector;
  std::int64_t doc_id = 0;
  std::int64_t chunk_index = 0;  // 0-based place in its document
  std::optional<std::string> language;  // null when unknown
};

struct SearchHit {
  std::int64_t id = 0;  // chunk id
  double score = 0;     // higher is closer
};

// Sends every point in one /qdrant/upsert, also for an empty list. Throws
// OutsideCallError on failure.
void upsert_chunks(const std::vector<ChunkPoint>& points);

// Deletes the points; no request for an empty list. Throws OutsideCallError.
void delete_chunks(const std::vector<std::int64_t>& ids);

// The closest points, in the worker's order. Throws OutsideCallError, also
// when the reply lacks "results" or an entry lacks "id" or "score".
std::vector<SearchHit> search_chunks(const Embedding& vector, int limit = 20);

}  // namespace ombrel

#endif  // OMBREL_STORAGE_QDRANT_H_
