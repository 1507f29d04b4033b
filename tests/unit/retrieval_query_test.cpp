// Query building and the search balance of research retrieval.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/research/retrieval.h"

namespace ombrel::service {
namespace {

using Terms = std::vector<std::string>;

TEST(ContentTermsTest, StopWordsShortWordsAndPlurals) {
  struct Case { const char* cleaned; Terms want; };
  const Case cases[] = {
      {"What are the teachings of vaishnavas", {"teaching*", "vaishnava*"}},
      {"Who is he", {}},
      {"gods rasas bliss", {"gods*", "rasa*", "blis*"}},  // 4 letters keep their s
      {"OM Ramas Hari", {"rama*", "hari*"}},
      {"yoga   and\tbhakti", {"yoga*", "bhakti*"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, content_terms(c.cleaned)) << c.cleaned;
  }
}

TEST(WidenNameTermsTest, BvSwaps) {
  EXPECT_EQ((Terms{"vibhava", "bibhaba", "vivhava"}), widen_name_terms({"vibhava"}));
  // Additions are not swapped again; repeats keep their first place.
  EXPECT_EQ((Terms{"bhakti", "veda", "vhakti", "beda"}),
            widen_name_terms({"bhakti", "veda", "bhakti"}));
  EXPECT_EQ((Terms{"krishna"}), widen_name_terms({"krishna"}));
  EXPECT_TRUE(widen_name_terms({}).empty());
}

TEST(BuildResearchFtsQueryTest, NameTermsThenContentTerms) {
  struct Case { const char* question; Terms names; std::optional<std::string> want; };
  const Case cases[] = {
      // Every word a stop word: the any-word query of the cleaned question,
      // as typed.
      {"Who is he?", {}, std::string("Who OR is OR he")},
      {"What are the teachings of vaishnavas", {}, std::string("teaching* OR vaishnava*")},
      {"?!", {}, std::nullopt},
      {"", {}, std::nullopt},
      // A hyphenated or multi-word name term never enters; precomposed
      // letters do, and so does a Latin letter typed with a combining mark,
      // which NFC composes; Indic vowel signs do not; two characters are too
      // short.
      {"Tell me of jiva",
       {"jiva-tattva", "\xC5\x9B\xC4\x81stra", "s\xCC\x81" "astra", "river town", "sb", "jiva",
        "\xE0\xA6\x95\xE0\xA7\x83\xE0\xA6\xB7\xE0\xA7\x8D\xE0\xA6\xA3"},
       std::string("\xC5\x9B\xC4\x81stra* OR \xC5\x9B" "astra* OR jiva* OR tell*")},
      // The question is put in NFC before it is cleaned: ṛ typed as r and a
      // combining dot stays one word.
      {"Tell of r\xCC\xA3ta", {}, std::string("tell* OR \xE1\xB9\x9Bta*")},
      // A lone operator among the name terms is quoted.
      {"Who is he?", {"NOT", "NEAR"}, std::string("\"NOT\"* OR \"NEAR\"*")},
      {"AND OR", {}, std::string("\"AND\" OR \"OR\"")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, build_research_fts_query(c.question, c.names)) << c.question;
  }
}

TEST(BuildResearchFtsQueryTest, AtMostThirtyNameTerms) {
  Terms names;
  for (int i = 0; i < 35; ++i) names.push_back("name" + std::to_string(i));
  const std::string q = build_research_fts_query("Who is he?", names).value();
  EXPECT_NE(std::string::npos, q.find("name29*"));
  EXPECT_EQ(std::string::npos, q.find("name30*"));
  EXPECT_EQ(0u, q.find("name0* OR name1* OR"));
}

TEST(StarredSingleWordsTest, LimitCountsKeptTerms) {
  EXPECT_EQ((Terms{"gita*", "bhagavadgita*"}),
            starred_single_words({"bg", "gita", "bhagavad gita", "bhagavadgita", "song"}, 2));
}

TEST(RankConstantsTest, BalanceToConstants) {
  struct Case { std::int64_t balance; int used, k_fts, k_vec; };
  const Case cases[] = {
      {0, 0, 10, 60},    {10, 10, 15, 55},  {20, 20, 20, 50}, {50, 50, 35, 35},
      {90, 90, 55, 15},  {100, 100, 60, 10}, {1, 1, 10, 60},  {3, 3, 12, 58},
      {5, 5, 12, 58},    {7, 7, 14, 56},
      // Stored values outside the slider's range are held to it.
      {-40, 0, 10, 60},  {250, 100, 60, 10}, {200, 100, 60, 10},
  };
  for (const Case& c : cases) {
    const RankConstants k = rank_constants(c.balance);
    EXPECT_EQ(c.used, k.balance) << c.balance;
    EXPECT_EQ(c.k_fts, k.k_fts) << c.balance;
    EXPECT_EQ(c.k_vec, k.k_vec) << c.balance;
    EXPECT_GT(k.k_fts, 0);
    EXPECT_GT(k.k_vec, 0);
  }
}

TEST(ParseWholeNumberTest, ReadsLikeInt) {
  EXPECT_EQ(50, parse_whole_number("50"));
  EXPECT_EQ(42, parse_whole_number(" 42\n"));
  EXPECT_EQ(-5, parse_whole_number("-5"));
  EXPECT_EQ(7, parse_whole_number("+007"));
  EXPECT_EQ(std::nullopt, parse_whole_number("42.0"));
  EXPECT_EQ(std::nullopt, parse_whole_number("fifty"));
  EXPECT_EQ(std::nullopt, parse_whole_number(""));
  EXPECT_EQ(std::nullopt, parse_whole_number("-"));
  EXPECT_GT(parse_whole_number("99999999999999999999999").value(), 100);
}

}  // namespace
}  // namespace ombrel::service
