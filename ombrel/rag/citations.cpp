// Citation groups: numbering and previews of a research result's documents.

#include "ombrel/rag/citations.h"

#include "ombrel/core/unicode.h"

namespace ombrel::rag {
namespace {

// Turns an empty optional into JSON null and a held value into that value, so an absent field is
// still sent, as null, instead of being left out of the object.
template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Copies the hit's id, page, index and both scores unchanged; only the text is shortened, with
// utf8_prefix, to kCitationPreviewChars (300), so a long passage is sent as its first 300 and a
// shorter one whole.
CitationChunk make_citation_chunk(const search::FusedHit& hit) {
  CitationChunk c;
  c.chunk_id = hit.chunk_id;
  c.chunk_text = std::string(utf8_prefix(hit.chunk_text, kCitationPreviewChars));
  c.page_number = hit.page_number;
  c.chunk_index = hit.chunk_index;
  c.rerank_score = hit.rerank_score;
  c.boosted_score = hit.boosted_score;
  // A hit without role names leaves the list empty, which citation_chunk_json sends as an empty
  // array rather than null.
  if (hit.matched_role_names) c.matched_role_names = *hit.matched_role_names;
  return c;
}

// Copies each DocGroup field by field in input order; storage_url is the one DocGroup field not
// carried over, since CitationGroup has no place for it.
std::vector<CitationGroup> format_grouped_citations(const std::vector<DocGroup>& groups) {
  std::vector<CitationGroup> out;
  out.reserve(groups.size());
  int index = 0;
  for (const DocGroup& g : groups) {
    CitationGroup c;
    // Pre-increment makes the numbering start at 1: three groups get 1, 2 and 3 in the order
    // given, whatever their scores, and these are the numbers the answer's [N] marks are resolved
    // against.
    c.group_index = ++index;
    c.doc_id = g.doc_id;
    c.title = g.title;
    c.rel_path = g.rel_path;
    c.language = g.language;
    c.category = g.category;
    c.retrieval_source = g.retrieval_source;
    c.work_title = g.work_title;
    c.authors = g.authors;
    c.literary_type = g.literary_type;
    c.subtype = g.subtype;
    c.doc_relative_path = g.doc_relative_path;
    c.best_chunk = make_citation_chunk(g.best_chunk);
    for (const search::FusedHit& h : g.other_chunks) c.other_chunks.push_back(make_citation_chunk(h));
    // The concept and entity counts are taken from the best chunk alone; the other chunks' counts
    // are not summed or compared.
    c.concept_matches = g.best_chunk.concept_matches;
    c.concept_total = g.best_chunk.concept_total;
    c.entity_matches = g.best_chunk.entity_matches;
    c.entity_total = g.best_chunk.entity_total;
    out.push_back(std::move(c));
  }
  return out;
}

// The json_put order here is the member order the receiver sees; chunk_text, chunk_index and
// matched_role_names are always concrete values, the rest may be null.
Json citation_chunk_json(const CitationChunk& chunk) {
  Json j = Json::object();
  json_put(j, "chunk_id", or_null(chunk.chunk_id));
  json_put(j, "chunk_text", chunk.chunk_text);
  json_put(j, "page_number", or_null(chunk.page_number));
  json_put(j, "chunk_index", chunk.chunk_index);
  json_put(j, "rerank_score", or_null(chunk.rerank_score));
  json_put(j, "boosted_score", or_null(chunk.boosted_score));
  json_put(j, "matched_role_names", chunk.matched_role_names);
  return j;
}

// other_chunks is always an array, empty when the document had one passage; the four count fields
// are null when the best chunk had none.
Json citation_group_json(const CitationGroup& group) {
  Json j = Json::object();
  json_put(j, "group_index", group.group_index);
  json_put(j, "doc_id", group.doc_id);
  json_put(j, "title", group.title);
  json_put(j, "rel_path", group.rel_path);
  json_put(j, "language", or_null(group.language));
  json_put(j, "category", or_null(group.category));
  json_put(j, "retrieval_source", or_null(group.retrieval_source));
  json_put(j, "work_title", group.work_title);
  json_put(j, "authors", group.authors);
  json_put(j, "literary_type", group.literary_type);
  json_put(j, "subtype", group.subtype);
  json_put(j, "doc_relative_path", group.doc_relative_path);
  json_put(j, "best_chunk", citation_chunk_json(group.best_chunk));
  Json others = Json::array();
  for (const CitationChunk& c : group.other_chunks) others.push_back(citation_chunk_json(c));
  json_put(j, "other_chunks", std::move(others));
  json_put(j, "concept_matches", or_null(group.concept_matches));
  json_put(j, "concept_total", or_null(group.concept_total));
  json_put(j, "entity_matches", or_null(group.entity_matches));
  json_put(j, "entity_total", or_null(group.entity_total));
  return j;
}

// Keeps the order of `groups`, so position i in the array holds group_index i + 1 when the list
// came from format_grouped_citations; an empty list gives [].
Json citation_groups_json(const std::vector<CitationGroup>& groups) {
  Json list = Json::array();
  for (const CitationGroup& g : groups) list.push_back(citation_group_json(g));
  return list;
}

}  // namespace ombrel::rag
