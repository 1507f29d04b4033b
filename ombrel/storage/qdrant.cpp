// Vector index through the worker.

#include "ombrel/storage/qdrant.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "ombrel/core/json_text.h"
#include "ombrel/core/worker_request.h"

namespace ombrel {
namespace {

// Builds one point as {"id", "vector", "payload"}; the payload always holds "language", as null
// when the chunk's language is unknown, so each point has the same payload members.
Json point_json(const ChunkPoint& p) {
  Json payload = {{"doc_id", p.doc_id}, {"chunk_index", p.chunk_index}};
  payload["language"] = p.language ? Json(*p.language) : Json(nullptr);
  return Json{{"id", p.id}, {"vector", p.vector}, {"payload", std::move(payload)}};
}

// The text {"points":[...]} of the upsert, one piece at a time: the opening,
// each point, the closing. The whole text of a large batch never exists at
// once; a first pass over the pieces gives its length.
class PointsText {
 public:
  explicit PointsText(const std::vector<ChunkPoint>& points) : points_(points) {}

  // The next piece, or false after the last.
  bool next(std::string* piece) {
    // Cleared first so the piece holds only this call's text. at_ counts pieces: 0 is the opening,
    // 1 to N are the points, N+1 is the closing. For two points the calls give "{\"points\":[",
    // point 1, "," + point 2, "]}", then false.
    piece->clear();
    // After the closing piece at_ is N+2, so this and every later call returns false.
    if (at_ > points_.size() + 1) return false;
    if (at_ == 0) {
      piece->append("{\"points\":[");
    } else if (at_ <= points_.size()) {
      // The comma goes before every point except the first, so the list never starts or ends with
      // one.
      if (at_ > 1) piece->push_back(',');
      append_json_text(point_json(points_[at_ - 1]), piece);
    } else {
      piece->append("]}");
    }
    ++at_;
    return true;
  }

 private:
  const std::vector<ChunkPoint>& points_;
  std::size_t at_ = 0;
};

}  // namespace

// The first pass only sums the piece lengths, so the streamed body's byte count is known before
// sending. The second pass builds the same text again, so point_json must give identical output
// both times.
void upsert_chunks(const std::vector<ChunkPoint>& points) {
  long long size = 0;
  {
    PointsText text(points);
    std::string piece;
    while (text.next(&piece)) size += static_cast<long long>(piece.size());
  }
  // The callback's state sits behind shared pointers, so any copies of the callback share one
  // position in the text.
  auto text = std::make_shared<PointsText>(points);
  auto piece = std::make_shared<std::string>();
  auto sent = std::make_shared<std::size_t>(0);
  BodySource source = [text, piece, sent](char* out, std::size_t capacity) -> std::size_t {
    // Once the current piece is fully sent, the next one is fetched; returning 0 ends the body.
    // With capacity 4, the 11-byte opening goes out as 4, 4 and 3 bytes.
    while (*sent == piece->size()) {
      *sent = 0;
      if (!text->next(piece.get())) return 0;
    }
    const std::size_t n = std::min(capacity, piece->size() - *sent);
    std::memcpy(out, piece->data() + *sent, n);
    *sent += n;
    return n;
  };
  worker_post_streamed("/qdrant/upsert", std::move(source), size, WorkerWrite::kYes,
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
  // reply_member throws when "results" is missing. A non-list is refused with status 200, because
  // the HTTP call itself succeeded.
  const Json& results = reply_member(reply, "results", what);
  std::vector<SearchHit> hits;
  if (!results.is_array()) {
    throw OutsideCallError(OutsideError::kBadReply, 200, what + " failed: \"results\" is not a list");
  }
  for (const Json& r : results) {
    const Json& id = reply_member(r, "id", what);
    const Json& score = reply_member(r, "score", what);
    // An id must be an integer, but a score may be any JSON number, integer or float.
    if (!id.is_number_integer() || !score.is_number()) {
      throw OutsideCallError(OutsideError::kBadReply, 200, what + " failed: a result is malformed");
    }
    hits.push_back(SearchHit{id.get<std::int64_t>(), score.get<double>()});
  }
  return hits;
}

}  // namespace ombrel
