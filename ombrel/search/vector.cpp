// Vector search (see vector.h).

#include "ombrel/search/vector.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "ombrel/core/log.h"
#include "ombrel/search/log_text.h"
#include "ombrel/search/rounding.h"
#include "ombrel/storage/qdrant.h"

namespace ombrel::search {

// Asks the index for the nearest points, keeps those scoring above _MIN_SCORE, reads their rows in
// one joined query, then orders them by score. Any failure is logged and gives an empty list.
std::vector<ChunkHit> vector_search(Database& conn, const Embedding& query_embedding, int limit) {
  std::vector<SearchHit> raw;
  try {
    raw = search_chunks(query_embedding, limit);
  } catch (const std::exception& e) {
    log_error(kLogService, std::string("vector_search Qdrant error: ") + e.what());
    return {};
  }
  if (raw.empty()) {
    log_warning(kLogService, "vector_search: 0 results from Qdrant");
    return {};
  }

  std::vector<SearchHit> kept;
  for (const SearchHit& h : raw) {
    // The test is strict, so a score of exactly 0.0 is dropped; the index order is kept.
    if (h.score > _MIN_SCORE) kept.push_back(h);
  }
  if (kept.empty()) return {};
  std::vector<std::string> first_scores;
  // At most the first five kept scores are logged, each rounded to 4 places, so 0.812345 is logged
  // as 0.8123.
  for (std::size_t i = 0; i < kept.size() && i < 5; ++i) {
    first_scores.push_back(float_text(round_to_places(kept[i].score, 4)));
  }
  const std::string scores = bracket_list(first_scores);
  log_info(kLogService,
           "vector_search raw: " + std::to_string(kept.size()) + " hits, scores: " + scores);

  // A later score for the same id wins, as in a dict built from the hits.
  std::unordered_map<std::int64_t, double> score_of;
  for (const SearchHit& h : kept) score_of[h.id] = h.score;

  std::vector<ChunkHit> hits;
  try {
    std::string sql =
        "SELECT c.id AS chunk_id, c.doc_id, c.chunk_index, c.chunk_text, c.language, "
        "c.page_number, d.title, d.rel_path, d.storage_url "
        "FROM doc_chunks c JOIN docs d ON d.id = c.doc_id WHERE c.id IN (";
    // Adds one placeholder per kept hit, so three hits give "IN (?,?,?)". A repeated id is bound
    // again, but each matching row still comes back once.
    for (std::size_t i = 0; i < kept.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    Statement st = conn.prepare(sql);
    for (std::size_t i = 0; i < kept.size(); ++i) st.bind(static_cast<int>(i + 1), kept[i].id);
    while (st.step()) {
      ChunkHit h;
      read_chunk_row(st, &h);
      // The rows come back in database order, not index order, so each score is looked up by the
      // chunk_id that read_chunk_row has just set, and the list is sorted below.
      h.score = score_of[*h.chunk_id];
      hits.push_back(std::move(h));
    }
  } catch (const std::exception& e) {
    log_error(kLogService, std::string("vector_search SQLite join error: ") + e.what());
    return {};
  }
  // The sort is stable, so rows with equal scores keep the order the database returned them in.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ChunkHit& a, const ChunkHit& b) { return a.score > b.score; });
  return hits;
}

void read_chunk_row(const Statement& row, ChunkHit* hit) {
  hit->chunk_id = row.get_int("chunk_id");
  hit->doc_id = row.get_int("doc_id");
  hit->chunk_index = row.get_int("chunk_index");
  hit->chunk_text = row.get_text("chunk_text");
  hit->language = row.get_optional_text("language");
  hit->page_number = row.get_optional_int("page_number");
  hit->title = row.get_text("title");
  hit->rel_path = row.get_text("rel_path");
  hit->storage_url = row.get_optional_text("storage_url");
}

}  // namespace ombrel::search
