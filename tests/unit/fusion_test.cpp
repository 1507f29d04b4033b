// Weighted reciprocal rank fusion.

#include <gtest/gtest.h>

#include <string>

#include "ombrel/search/hybrid.h"

namespace ombrel::search {
namespace {

// Builds a vector hit whose fields all derive from chunk_id and doc_id, so a fused entry can be
// traced back to its input. For example, chunk 11 gets chunk_index 11 % 7 = 4 and text "passage
// 11".
ChunkHit vec_hit(std::int64_t chunk_id, std::int64_t doc_id, double score = 0.5) {
  ChunkHit h;
  h.chunk_id = chunk_id;
  h.doc_id = doc_id;
  h.chunk_index = chunk_id % 7;
  h.chunk_text = "passage " + std::to_string(chunk_id);
  h.language = "en";
  h.title = "Doc " + std::to_string(doc_id);
  h.rel_path = "f/doc" + std::to_string(doc_id) + ".html";
  h.score = score;
  return h;
}

// Builds a full-text hit with language "sa" and a storage_url, which vector hits lack, so a fused
// entry shows which list it was built from. The default snippet holds markup so tests can check
// that it passes through unchanged.
FtsHit fts_hit(std::int64_t doc_id, std::string snippet = "a <b>match</b> here") {
  FtsHit h;
  h.doc_id = doc_id;
  h.title = "Doc " + std::to_string(doc_id);
  h.rel_path = "f/doc" + std::to_string(doc_id) + ".html";
  h.language = "sa";
  h.storage_url = "documents/" + std::to_string(doc_id) + ".html";
  h.snippet = std::move(snippet);
  return h;
}

// Vector hits c1 (document A) and c2 (document B), full-text hits B then C,
// k 60 for both lists.
TEST(ReciprocalRankFusionTest, WorkedCase) {
  const std::int64_t A = 1, B = 2, C = 3;
  // The full-text list is the first argument and the vector list the second. With k 60, c12 gets
  // 1/62 for vector rank 2 plus 1/61 for B at full-text rank 1, about 0.032522. c11 gets 1/61,
  // about 0.016393. C gets 1/62, about 0.016129.
  auto fused = reciprocal_rank_fusion({fts_hit(B), fts_hit(C)}, {vec_hit(11, A), vec_hit(12, B)});
  ASSERT_EQ(3u, fused.size());
  EXPECT_EQ(12, fused[0].chunk_id.value_or(-1));
  EXPECT_NEAR(1.0 / 62 + 1.0 / 61, *fused[0].rrf_score, 1e-12);
  EXPECT_NEAR(0.032522, *fused[0].rrf_score, 5e-7);
  EXPECT_EQ(11, fused[1].chunk_id.value_or(-1));
  EXPECT_NEAR(0.016393, *fused[1].rrf_score, 5e-7);
  // C has no vector passage, so its entry is built from the full-text hit alone and carries no
  // chunk id.
  EXPECT_FALSE(fused[2].chunk_id.has_value());
  EXPECT_EQ(C, fused[2].doc_id);
  EXPECT_NEAR(0.016129, *fused[2].rrf_score, 5e-7);
}

TEST(ReciprocalRankFusionTest, TwoEmptyListsGiveNothing) {
  EXPECT_TRUE(reciprocal_rank_fusion({}, {}).empty());
}

TEST(ReciprocalRankFusionTest, OnlyFullTextHitsMakeEntriesInOrder) {
  // The 600-character snippet comes back cut to 500 characters. no_snippet sets only doc_id, so
  // its text, title and path come out empty.
  const std::string long_snippet(600, 'x');
  FtsHit no_snippet;
  no_snippet.doc_id = 9;
  // Full-text ranks 1, 2 and 3 give 1/61, 1/62 and 1/63, so the output keeps the input order.
  auto fused = reciprocal_rank_fusion({fts_hit(5, long_snippet), fts_hit(6), no_snippet}, {});
  ASSERT_EQ(3u, fused.size());
  EXPECT_EQ(5, fused[0].doc_id);
  EXPECT_EQ(6, fused[1].doc_id);
  EXPECT_EQ(9, fused[2].doc_id);
  // An entry built only from a full-text hit has chunk_index 0, score 0.0, and neither a chunk id
  // nor a page number.
  for (const FusedHit& f : fused) {
    EXPECT_FALSE(f.chunk_id.has_value());
    EXPECT_EQ(0, f.chunk_index);
    EXPECT_EQ(0.0, f.score);
    EXPECT_FALSE(f.page_number.has_value());
  }
  EXPECT_EQ(std::string(500, 'x'), fused[0].chunk_text);
  EXPECT_EQ("a <b>match</b> here", fused[1].chunk_text);
  EXPECT_EQ("documents/6.html", fused[1].storage_url.value_or(""));
  EXPECT_EQ("sa", fused[1].language.value_or(""));
  EXPECT_EQ("", fused[2].chunk_text);
  EXPECT_EQ("", fused[2].title);
  EXPECT_EQ("", fused[2].rel_path);
}

TEST(ReciprocalRankFusionTest, SnippetCutCountsCodePoints) {
  std::string bengali;
  // 510 characters of 3 bytes each make 1530 bytes. Cutting to 500 characters leaves 1500 bytes,
  // so the limit counts characters, not bytes, and splits no character.
  for (int i = 0; i < 510; ++i) bengali += "\xE0\xA6\x95";  // U+0995, three bytes
  auto fused = reciprocal_rank_fusion({fts_hit(1, bengali)}, {});
  ASSERT_EQ(1u, fused.size());
  EXPECT_EQ(1500u, fused[0].chunk_text.size());
}

TEST(ReciprocalRankFusionTest, BodyServesWhenThereIsNoSnippet) {
  FtsHit h;
  h.doc_id = 4;
  h.body = "the body text";
  // This hit has a body but no snippet, so the body becomes the entry's text.
  auto fused = reciprocal_rank_fusion({h}, {});
  ASSERT_EQ(1u, fused.size());
  EXPECT_EQ("the body text", fused[0].chunk_text);
}

// A document with vector passages at ranks 1, 4 and 7 and a full-text hit at
// rank 2: only the rank-1 passage receives the full-text credit.
TEST(ReciprocalRankFusionTest, FullTextCreditGoesToBestPassageOnly) {
  const std::int64_t D = 7;
  std::vector<ChunkHit> vec = {vec_hit(1, D), vec_hit(2, 20), vec_hit(3, 30), vec_hit(4, D),
                               vec_hit(5, 50), vec_hit(6, 60), vec_hit(7, D)};
  // The fifth and sixth arguments are the full-text and vector constants, 10 and 60, and the
  // fourth caps the result count. Doc 80's 1/11 (about 0.0909) falls below chunk 1's 1/61 + 1/12
  // (about 0.0997). The result has 8 entries: seven passages plus doc 80, because D's full-text
  // hit merges into passage 1 instead of standing alone.
  auto fused = reciprocal_rank_fusion({fts_hit(80), fts_hit(D)}, vec, 60, 100, 10, 60);
  // Throwing, rather than returning a reference to nothing, turns a missing chunk into a test
  // failure.
  auto find = [&](std::int64_t chunk) -> const FusedHit& {
    for (const auto& f : fused) {
      if (f.chunk_id == chunk) return f;
    }
    throw std::runtime_error("missing chunk");
  };
  EXPECT_NEAR(1.0 / 61 + 1.0 / 12, *find(1).rrf_score, 1e-12);
  EXPECT_NEAR(1.0 / 64, *find(4).rrf_score, 1e-12);
  EXPECT_NEAR(1.0 / 67, *find(7).rrf_score, 1e-12);
  EXPECT_EQ(1, fused[0].chunk_id.value_or(-1));
  EXPECT_EQ(80, fused[1].doc_id);  // 1/11 from the full-text list alone
  EXPECT_EQ(8u, fused.size());
}

TEST(ReciprocalRankFusionTest, EqualScoresKeepVectorEntryFirst) {
  // Rank 1 of both lists with equal constants: the vector entry comes first.
  auto fused = reciprocal_rank_fusion({fts_hit(2)}, {vec_hit(1, 1)});
  ASSERT_EQ(2u, fused.size());
  // Both scores are exactly 1.0/61, so exact equality holds and only the tie order separates the
  // two entries.
  EXPECT_EQ(*fused[0].rrf_score, *fused[1].rrf_score);
  EXPECT_EQ(1, fused[0].chunk_id.value_or(-1));
  EXPECT_EQ(2, fused[1].doc_id);
}

TEST(ReciprocalRankFusionTest, TopNCutsAfterSorting) {
  std::vector<ChunkHit> vec;
  // Passage i belongs to doc 100 + i and sits at vector rank i.
  for (int i = 1; i <= 5; ++i) vec.push_back(vec_hit(i, 100 + i));
  // The full-text hit on document 105 lifts the last vector passage to the top.
  auto fused = reciprocal_rank_fusion({fts_hit(105)}, vec, 60, 2);
  ASSERT_EQ(2u, fused.size());
  EXPECT_EQ(5, fused[0].chunk_id.value_or(-1));
  EXPECT_EQ(1, fused[1].chunk_id.value_or(-1));
}

TEST(ReciprocalRankFusionTest, DuplicateVectorPassageOnlyAddsScore) {
  ChunkHit first = vec_hit(3, 1, 0.9);
  // The same chunk id at rank 2 with different text and score. The first occurrence's fields are
  // kept, and the repeat only adds 1/62 to the fused score.
  ChunkHit again = vec_hit(3, 1, 0.1);
  again.chunk_text = "changed";
  auto fused = reciprocal_rank_fusion({}, {first, again});
  ASSERT_EQ(1u, fused.size());
  EXPECT_EQ("passage 3", fused[0].chunk_text);
  EXPECT_EQ(0.9, fused[0].score);
  EXPECT_NEAR(1.0 / 61 + 1.0 / 62, *fused[0].rrf_score, 1e-12);
}

TEST(ReciprocalRankFusionTest, SmallerConstantWeighsItsListMore) {
  // k_fts 10 against k_vec 60: the full-text rank 1 beats the vector rank 1.
  auto fused = reciprocal_rank_fusion({fts_hit(2)}, {vec_hit(1, 1)}, 60, 15, 10, 60);
  ASSERT_EQ(2u, fused.size());
  EXPECT_EQ(2, fused[0].doc_id);
  EXPECT_NEAR(1.0 / 11, *fused[0].rrf_score, 1e-12);
}

TEST(ReciprocalRankFusionTest, InputsStayUnchanged) {
  std::vector<FtsHit> fts = {fts_hit(1)};
  std::vector<ChunkHit> vec = {vec_hit(1, 1)};
  auto fused = reciprocal_rank_fusion(fts, vec);
  // Editing the fused output must leave both input vectors unchanged, so the fused entries do not
  // share the inputs' strings.
  fused[0].chunk_text = "edited";
  EXPECT_EQ("passage 1", vec[0].chunk_text);
  EXPECT_EQ("a <b>match</b> here", fts[0].snippet.value_or(""));
}

}  // namespace
}  // namespace ombrel::search
