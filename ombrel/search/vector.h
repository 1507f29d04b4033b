// Vector search: the worker's vector index joined with local passage rows.
//
// vector_search asks the index for the nearest passages of a query vector
// and reads their rows (and their documents') from the library database in
// one query, ids bound as parameters. It blocks for the index request
// (time-out 60 s) and the read, uses the caller's connection, and never
// throws: every failure is logged on "ombrel" and gives an empty list.

#ifndef OMBREL_SEARCH_VECTOR_H_
#define OMBREL_SEARCH_VECTOR_H_

#include <vector>

#include "ombrel/core/sqlite.h"
#include "ombrel/embedding/cohere.h"
#include "ombrel/search/hybrid.h"

namespace ombrel::search {

// Index hits must score above this.
inline constexpr double _MIN_SCORE = 0.0;
inline constexpr int kDefaultVectorLimit = 20;

// The passages nearest to `query_embedding`, at most `limit`, highest score
// first. A passage whose row or document row no longer exists is left out.
std::vector<ChunkHit> vector_search(Database& conn, const Embedding& query_embedding,
                                    int limit = kDefaultVectorLimit);

// Fills the passage and document members of *hit from a row whose columns
// are named chunk_id, doc_id, chunk_index, chunk_text, language,
// page_number, title, rel_path and storage_url. Leaves the score alone.
void read_chunk_row(const Statement& row, ChunkHit* hit);

}  // namespace ombrel::search

#endif  // OMBREL_SEARCH_VECTOR_H_
