// Citation groups: the per-document groups of a research result in the form
// the research stream sends to the web interface.
//
// One CitationGroup per document, numbered from 1 in display order; its
// passages are trimmed to a preview. The research pane resolves the answer's
// citation marks [N] against `group_index`, so the numbers given here are the
// ones the answer's context must use (see the research route).
//
// Pure functions over values; any thread may call them.

#ifndef OMBREL_RAG_CITATIONS_H_
#define OMBREL_RAG_CITATIONS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/core/json_text.h"
#include "ombrel/search/hybrid.h"

namespace ombrel::rag {

// Characters of a passage kept in a CitationChunk.
inline constexpr std::size_t kCitationPreviewChars = 300;

// One document of a research result with its ranked passages.
struct DocGroup {
  std::int64_t doc_id = 0;
  std::string title;
  std::string rel_path;
  std::optional<std::string> language;
  std::optional<std::string> storage_url;
  std::optional<std::string> category;
  std::optional<std::string> retrieval_source;
  // From the document metadata map; empty when the document has no work
  // with authors.
  std::string work_title;
  std::string authors;
  std::string literary_type;
  std::string subtype;
  std::string doc_relative_path;

  search::FusedHit best_chunk;                  // highest boosted_score
  std::vector<search::FusedHit> other_chunks;  // the rest, best first
};

// One passage of a citation group, members in the order they are sent.
struct CitationChunk {
  std::optional<std::int64_t> chunk_id;
  std::string chunk_text;  // first 300 characters; "<b>" marks kept
  std::optional<std::int64_t> page_number;
  std::int64_t chunk_index = 0;
  std::optional<double> rerank_score;
  std::optional<double> boosted_score;
  std::vector<std::string> matched_role_names;
};

// One numbered document of a research result.
struct CitationGroup {
  int group_index = 0;  // position in the list, from 1
  std::int64_t doc_id = 0;
  std::string title;
  std::string rel_path;
  std::optional<std::string> language;
  std::optional<std::string> category;
  std::optional<std::string> retrieval_source;
  std::string work_title;
  std::string authors;
  std::string literary_type;
  std::string subtype;
  std::string doc_relative_path;
  CitationChunk best_chunk;
  std::vector<CitationChunk> other_chunks;
  // Copied from best_chunk; null when the question had fewer than two groups.
  std::optional<int> concept_matches;
  std::optional<int> concept_total;
  std::optional<int> entity_matches;
  std::optional<int> entity_total;
};

// The preview of one candidate passage.
CitationChunk make_citation_chunk(const search::FusedHit& hit);

// The citation groups of `groups`, in the same order, `group_index` 1, 2, ...
// whatever their scores. Leaves `groups` unchanged.
std::vector<CitationGroup> format_grouped_citations(const std::vector<DocGroup>& groups);

// JSON objects with the members in their sending order; absent values null.
Json citation_chunk_json(const CitationChunk& chunk);
Json citation_group_json(const CitationGroup& group);
Json citation_groups_json(const std::vector<CitationGroup>& groups);

}  // namespace ombrel::rag

#endif  // OMBREL_RAG_CITATIONS_H_
