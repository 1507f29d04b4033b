// Weighted reciprocal rank fusion (see hybrid.h).

#include "ombrel/search/hybrid.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "ombrel/core/unicode.h"

namespace ombrel::search {
namespace {

// Holds one fused entry while it is being built: the running sum of reciprocal-rank shares is kept
// apart from the hit until the final copy sets rrf_score from it.
struct Entry {
  double score = 0.0;
  FusedHit hit;
};

// Makes the entry for a full-text hit whose document has no vector passage. The snippet is used
// before the body, and it is made valid UTF-8 first so the cut to kFusedSnippetChars works on
// whole characters.
FusedHit entry_from_fts(const FtsHit& f) {
  FusedHit e;
  e.chunk_id = std::nullopt;
  e.doc_id = f.doc_id;
  e.chunk_index = 0;
  const std::optional<std::string>& text = f.snippet ? f.snippet : f.body;
  if (text) {
    const std::string valid = to_valid_utf8(*text);
    e.chunk_text = std::string(utf8_prefix(valid, kFusedSnippetChars));
  }
  e.language = f.language;
  e.page_number = std::nullopt;
  e.title = f.title.value_or("");
  e.rel_path = f.rel_path.value_or("");
  e.storage_url = f.storage_url;
  e.score = 0.0;
  return e;
}

}  // namespace

std::vector<FusedHit> reciprocal_rank_fusion(const std::vector<FtsHit>& fts_results,
                                             const std::vector<ChunkHit>& vector_results,
                                             int k, std::size_t top_n,
                                             std::optional<int> k_fts,
                                             std::optional<int> k_vec) {
  // Widened to double so that each share below is a floating-point fraction and not an integer
  // division.
  const double kv = k_vec.value_or(k);
  const double kf = k_fts.value_or(k);
  // Kept in first-seen order, which the stable sort below uses to break ties; by_key maps each key
  // to its index here, and the reference that slot returns is used before the next slot call.
  std::vector<Entry> entries;  // insertion order
  std::unordered_map<std::string, std::size_t> by_key;

  auto slot = [&](const std::string& key, auto make) -> Entry& {
    auto it = by_key.find(key);
    if (it != by_key.end()) return entries[it->second];
    by_key.emplace(key, entries.size());
    entries.push_back(Entry{0.0, make()});
    return entries.back();
  };

  for (std::size_t i = 0; i < vector_results.size(); ++i) {
    const ChunkHit& hit = vector_results[i];
    // A hit with no chunk_id gets the key "chunk:None", so all such hits add into the one entry
    // made by the first of them.
    const std::string key =
        "chunk:" + (hit.chunk_id ? std::to_string(*hit.chunk_id) : std::string("None"));
    Entry& e = slot(key, [&] {
      FusedHit f;
      // Copies only the ChunkHit members into the base part, so every later-stage member stays
      // empty.
      static_cast<ChunkHit&>(f) = hit;
      return f;
    });
    // With k_vec 60, rank 1 adds 1/61 (about 0.0164) and rank 2 adds 1/62; a chunk listed twice
    // adds both shares.
    e.score += 1.0 / (kv + static_cast<double>(i + 1));
  }

  for (std::size_t i = 0; i < fts_results.size(); ++i) {
    const FtsHit& hit = fts_results[i];
    const double add = 1.0 / (kf + static_cast<double>(i + 1));
    // This linear scan finds the earliest stored entry with this document, either its best-ranked
    // vector passage or an entry already made for an earlier full-text hit.
    auto same_doc = std::find_if(entries.begin(), entries.end(),
                                 [&](const Entry& e) { return e.hit.doc_id == hit.doc_id; });
    if (same_doc != entries.end()) {
      same_doc->score += add;
      continue;
    }
    Entry& e = slot("fts:" + std::to_string(hit.doc_id), [&] { return entry_from_fts(hit); });
    e.score += add;
  }

  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices by descending score; because the sort is stable, equal scores keep insertion
  // order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].score > entries[b].score;
  });
  // A top_n of 0 leaves the result empty.
  if (order.size() > top_n) order.resize(top_n);

  std::vector<FusedHit> out;
  out.reserve(order.size());
  for (std::size_t i : order) {
    FusedHit f = entries[i].hit;
    f.rrf_score = entries[i].score;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace ombrel::search
