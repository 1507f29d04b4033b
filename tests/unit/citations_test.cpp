// Citation groups: numbering, member order, previews and defaults.

#include <gtest/gtest.h>

#include <string>

#include "ombrel/rag/citations.h"

namespace ombrel::rag {
namespace {

// Builds a hit whose ids follow from doc_id (chunk_id is doc_id × 10, so 7 gives 70) and whose
// title is "Doc <doc_id>". Tests can then tell groups apart by doc_id alone.
search::FusedHit hit(std::int64_t doc_id, double boosted, std::string text = "passage") {
  search::FusedHit h;
  h.chunk_id = doc_id * 10;
  h.doc_id = doc_id;
  h.chunk_index = 2;
  h.chunk_text = std::move(text);
  h.title = "Doc " + std::to_string(doc_id);
  h.boosted_score = boosted;
  return h;
}

// A group holding only its best passage; other_chunks stays empty unless a test adds some.
DocGroup group_of(const search::FusedHit& best) {
  DocGroup g;
  g.doc_id = best.doc_id;
  g.title = best.title;
  g.best_chunk = best;
  return g;
}

// Empty input gives an empty vector and a JSON empty array, not null.
TEST(CitationGroupsTest, EmptyListGivesEmptyList) {
  EXPECT_TRUE(format_grouped_citations({}).empty());
  EXPECT_EQ(Json::array(), citation_groups_json({}));
}

// The scores are given out of order: 0.1, 0.9, 0.5. group_index counts from one in input order, so
// doc 7 is number 1 even though doc 3 scores highest.
TEST(CitationGroupsTest, NumbersFollowInputOrderNotScores) {
  const std::vector<DocGroup> groups = {group_of(hit(7, 0.1)), group_of(hit(3, 0.9)),
                                        group_of(hit(5, 0.5))};
  const auto out = format_grouped_citations(groups);
  ASSERT_EQ(3u, out.size());
  const std::int64_t want_docs[] = {7, 3, 5};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(i + 1, out[i].group_index);
    EXPECT_EQ(want_docs[i], out[i].doc_id);
  }
}

TEST(CitationGroupsTest, MemberOrderAndDefaults) {
  DocGroup g = group_of(hit(4, 1.25));
  g.other_chunks.push_back(hit(4, 0.5));
  const Json j = citation_group_json(format_grouped_citations({g})[0]);
  std::vector<std::string> names;
  // Keys are collected in iteration order, so the comparison checks both the presence of each
  // member and the order of members in the object.
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  const std::vector<std::string> want = {
      "group_index", "doc_id", "title", "rel_path", "language", "category",
      "retrieval_source", "work_title", "authors", "literary_type", "subtype",
      "doc_relative_path", "best_chunk", "other_chunks", "concept_matches", "concept_total",
      "entity_matches", "entity_total"};
  EXPECT_EQ(want, names);
  EXPECT_EQ("", j["rel_path"]);
  EXPECT_TRUE(j["language"].is_null());
  EXPECT_TRUE(j["retrieval_source"].is_null());  // e.g. a passage added for a verse
  EXPECT_EQ("", j["work_title"]);
  // No entity counts on the best passage: the four counts are null.
  for (const char* k : {"concept_matches", "concept_total", "entity_matches", "entity_total"}) {
    EXPECT_TRUE(j[k].is_null()) << k;
  }

  std::vector<std::string> chunk_names;
  const Json& best = j["best_chunk"];
  for (auto it = best.begin(); it != best.end(); ++it) chunk_names.push_back(it.key());
  const std::vector<std::string> want_chunk = {"chunk_id", "chunk_text", "page_number",
                                               "chunk_index", "rerank_score", "boosted_score",
                                               "matched_role_names"};
  EXPECT_EQ(want_chunk, chunk_names);
  // Role names default to an empty array, while an unset rerank_score or page_number comes out as
  // null.
  EXPECT_EQ(Json::array(), best["matched_role_names"]);
  EXPECT_TRUE(best["rerank_score"].is_null());
  EXPECT_TRUE(best["page_number"].is_null());
  EXPECT_EQ(1.25, best["boosted_score"].get<double>());
  ASSERT_EQ(1u, j["other_chunks"].size());
  EXPECT_EQ(0.5, j["other_chunks"][0]["boosted_score"].get<double>());
}

// Counts and role names set only on the best hit must appear both on the group and in best_chunk.
TEST(CitationGroupsTest, CountsAndRolesCopiedFromBestChunk) {
  search::FusedHit best = hit(2, 0.7);
  best.concept_matches = 1;
  best.concept_total = 3;
  best.entity_matches = 1;
  best.entity_total = 2;
  best.matched_role_names = std::vector<std::string>{"subject", "topic"};
  const Json j = citation_group_json(format_grouped_citations({group_of(best)})[0]);
  EXPECT_EQ(1, j["concept_matches"]);
  EXPECT_EQ(3, j["concept_total"]);
  EXPECT_EQ(1, j["entity_matches"]);
  EXPECT_EQ(2, j["entity_total"]);
  EXPECT_EQ((Json{"subject", "topic"}), j["best_chunk"]["matched_role_names"]);
}

TEST(CitationGroupsTest, PreviewCutsAtThreeHundredCharacters) {
  // Devanagari letters are three bytes each: the cut counts characters.
  std::string long_text;
  // The text is 1000 copies of a three-byte letter, 3000 bytes in all. The preview keeps 300
  // letters, which is 900 bytes, so a cut at byte 300 would have failed this check.
  for (int i = 0; i < 1000; ++i) long_text += "\u0915";
  const auto out = format_grouped_citations({group_of(hit(1, 1.0, long_text))});
  std::string want;
  for (int i = 0; i < 300; ++i) want += "\u0915";
  EXPECT_EQ(want, out[0].best_chunk.chunk_text);
  // A snippet's highlight marks stay.
  const auto marked = format_grouped_citations({group_of(hit(1, 1.0, "a <b>word</b> here"))});
  EXPECT_EQ("a <b>word</b> here", marked[0].best_chunk.chunk_text);
}

// The 500-character text in the caller's vector must keep its full length after formatting, so the
// preview is cut on a copy.
TEST(CitationGroupsTest, InputLeftUnchanged) {
  std::vector<DocGroup> groups = {group_of(hit(1, 1.0, std::string(500, 'x')))};
  format_grouped_citations(groups);
  EXPECT_EQ(500u, groups[0].best_chunk.chunk_text.size());
}

}  // namespace
}  // namespace ombrel::rag
