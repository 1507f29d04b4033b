// Vector index through the worker.

#include "ombrel/storage/qdrant.h"

#include "ombrel/core/json_text.h"
#include "ombrel/core/worker_request.h"

namespace ombrel {
namespace {

Json point_json(const ChunkPoint& p) {
  Json payload = {{"doc_id", p.doc_id}, {"chunk_index", p.chunk_index}};
  payload["language"] = p.language ? Json(*p.language) : Json(nullptr);
  return Json{{"id", p.id}, {"vector", p.vector}, {"payload", std::move(payload)}};
}

}  // namespace

void upsert_chunks(const std::vector<ChunkPoint>& points) {
  Json list = Json::array();
  for (const ChunkPoint& p : points) list.push_back(point_json(p));
  worker_post_raw("/qdrant/upsert", Json{{"points", std::move(list)}}, WorkerWrite::kYes,
                  kVectorIndexTimeoutSeconds);
}

void delete_chunks(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  worker_post_raw("/qdrant/delete", Json{{"ids", ids}}, WorkerWrite::kYes,
                  kVectorIndexTimeoutSeconds);
}

std::vector<SearchHit> search_chunks(const Embedding& vector, int limit) {
  const std::string what = "POST /qdrant/search";
  Json reply = worker_post("/qdrant/search", Json{{"vector", vector}, {"limit", limit}},
                           WorkerWrite::kNo, kVectorIndexTimeoutSeconds);
  const Json& results = reply_member(reply, "results", what);
  std::vector<SearchHit> hits;
  if (!results.is_array()) {
    throw OutsideCallError(OutsideError::kBadReply, 200, what + " failed: \"results\" is not a list");
  }
  for (const Json& r : results) {
    const Json& id = reply_member(r, "id", what);
    const Json& score = reply_member(r, "score", what);
    if (!id.is_number_integer() || !score.is_number()) {
      throw OutsideCallError(OutsideError::kBadReply, 200, what + " failed: a result is malformed");
    }
    hits.push_back(SearchHit{id.get<std::int64_t>(), score.get<double>()});
  }
  return hits;
}

}  // namespace ombrel
