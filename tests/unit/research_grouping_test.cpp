// Research grouping: documents, author turns, plain bodies, attributions.

#include <gtest/gtest.h>

#include <string>

#include "service/research/research.h"

namespace ombrel::service {
namespace {

using search::FusedHit;

// Each hit gets the title "Doc N" and the category general. Passing std::nullopt as boosted gives
// a hit with no score at all.
FusedHit hit(std::int64_t doc, std::optional<double> boosted, std::int64_t chunk) {
  FusedHit h;
  h.doc_id = doc;
  h.chunk_id = chunk;
  h.title = "Doc " + std::to_string(doc);
  h.boosted_score = boosted;
  h.category = "general";
  return h;
}

TEST(RoundRobinTest, OneGroupPerAuthorInTurn) {
  // A1, A2, B1, C1, B2 -> A1, B1, C1, A2, B2; documents without an author
  // share one bucket.
  EXPECT_EQ((std::vector<std::size_t>{0, 2, 3, 1, 4}),
            round_robin_by_author({"A", "A", "B", "C", "B"}));
  // The empty author forms one bucket of its own, so it alternates with A: 0, 1, 2, 3.
  EXPECT_EQ((std::vector<std::size_t>{0, 1, 2, 3}), round_robin_by_author({"", "A", "", "A"}));
  EXPECT_TRUE(round_robin_by_author({}).empty());
}

// Document 1's top score is 0.7, so chunk 11 becomes best_chunk and chunk 10 goes to other_chunks.
// Documents 2 and 3 tie at 0.5. Only document 2 has metadata, and its authors are written as name
// and role in parentheses.
TEST(GroupByDocumentTest, GroupsOrderedByBestScoreStably) {
  const std::vector<FusedHit> in = {hit(1, 0.2, 10), hit(2, 0.5, 20), hit(1, 0.7, 11),
                                    hit(3, 0.5, 30), hit(4, std::nullopt, 40)};
  std::map<std::int64_t, DocWork> meta;
  meta[2].work_title = "W";
  meta[2].authors = {{"N", "author"}};
  meta[2].relative_path = "r/p.html";
  const auto groups = group_by_document(in, meta);
  ASSERT_EQ(4u, groups.size());
  EXPECT_EQ(1, groups[0].doc_id);  // best 0.7
  EXPECT_EQ(11, *groups[0].best_chunk.chunk_id);
  ASSERT_EQ(1u, groups[0].other_chunks.size());
  EXPECT_EQ(10, *groups[0].other_chunks[0].chunk_id);
  EXPECT_EQ(2, groups[1].doc_id);  // 0.5, first seen before document 3
  EXPECT_EQ("W", groups[1].work_title);
  EXPECT_EQ("N (author)", groups[1].authors);
  EXPECT_EQ("r/p.html", groups[1].doc_relative_path);
  EXPECT_EQ(3, groups[2].doc_id);
  EXPECT_EQ("", groups[2].work_title);
  EXPECT_EQ(4, groups[3].doc_id);  // no score counts as 0
}

// The table passes a group with no counts, with zero matches, or with every entity matched. It
// fails a group matched only in part, such as 1 of 2 or 2 of 3.
TEST(MatchesAllEntitiesTest, KnownCases) {
  struct Case {
    std::optional<int> matches, total;
    bool want;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, true}, {0, 1, true}, {1, 2, false},
                        {2, 2, true}, {2, 3, false}};
  for (const Case& c : cases) {
    rag::DocGroup g;
    g.best_chunk.entity_matches = c.matches;
    g.best_chunk.entity_total = c.total;
    EXPECT_EQ(c.want, matches_all_entities(g)) << c.matches.value_or(-1) << "/" << c.total.value_or(-1);
  }
}

// Tags turn into blanks, so Title and One stay apart once whitespace runs collapse and the ends
// are trimmed.
TEST(PlainBodyTest, TagsBecomeBlanksAndWhitespaceCollapses) {
  EXPECT_EQ("Title One two", plain_body("  <h1>Title</h1><p>One\n\n  two</p>  "));
  EXPECT_EQ("a < b", plain_body("a < b"));  // no closing ">": not a tag
  EXPECT_EQ("", plain_body("<p></p>"));
}

// Names are joined by commas, each with its role in parentheses. Once set, subject, subtype and
// category follow in brackets, joined by " | ".
TEST(WorkAttributionTest, AuthorsThenNonEmptyTags) {
  DocWork w;
  w.authors = {{"A", "author"}, {"T", "translator"}};
  EXPECT_EQ("A (author), T (translator)", work_attribution(w));
  w.subject = "gita";
  w.subtype = "bhasya";
  w.work_category = "scriptural";
  EXPECT_EQ("A (author), T (translator) [gita | bhasya | scriptural]", work_attribution(w));
}

}  // namespace
}  // namespace ombrel::service
