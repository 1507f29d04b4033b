// The numbered research context: header forms, cuts, the budget, and the
// token counter.

#include <gtest/gtest.h>

#include <string>

#include "ombrel/rag/retrieval.h"
#include "ombrel/rag/token_count.h"
#include "tests/support/temp_dir.h"

namespace ombrel::rag {
namespace {

ContextItem item(std::string title, std::string text) {
  ContextItem i;
  i.title = std::move(title);
  i.chunk_text = std::move(text);
  return i;
}

TEST(ContextHeaderTest, KnownForms) {
  struct Case {
    const char* name;
    ContextItem item;
    int number;
    const char* want;
  };
  ContextItem talk = item("Talk One", "x");
  talk.rel_path = "Talks/Early/talk1.html";
  talk.language = "en";
  talk.page_number = 12;

  ContextItem attributed = item("Gita Bhasya", "x");
  attributed.rel_path = "Ignored/Folder/g.html";
  attributed.language = "sa";
  attributed.page_number = 3;
  attributed.attribution = "  Name (author) [tag]  ";

  ContextItem by_path = item("Notes", "x");
  by_path.language = "bn";
  by_path.relative_path = "a/b/c.rtf";

  ContextItem page_zero = by_path;
  page_zero.page_number = 0;

  ContextItem bare;  // no title, no language, no path
  ContextItem backslashes = item("W", "x");
  backslashes.rel_path = "A\\\\B//C\\file.rtf";
  backslashes.language = "";

  const Case cases[] = {
      {"breadcrumb and page", talk, 1, "[1] Talk One [Talks \u203A Early] (en, page 12):"},
      {"attribution, no breadcrumb", attributed, 2,
       "[2] Gita Bhasya \u2014 Name (author) [tag] (sa, page 3):"},
      {"relative path as location", by_path, 3, "[3] Notes (bn, a/b/c.rtf):"},
      {"page 0 is no page", page_zero, 4, "[4] Notes (bn, a/b/c.rtf):"},
      {"bare item", bare, 5, "[5] Unknown (?):"},
      {"backslashes and empty parts", backslashes, 6, "[6] W [A \u203A B \u203A C] (?):"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, context_header(c.item, c.number)) << c.name;
  }
}

TEST(BuildContextTest, EntriesNumberedAndSeparated) {
  ContextItem a = item("A", "  first passage \n");
  a.language = "en";
  ContextItem b = item("B", "second");
  b.language = "en";
  EXPECT_EQ("[1] A (en):\nfirst passage\n\n[2] B (en):\nsecond", build_context({a, b}));
  EXPECT_EQ("", build_context({}));
}

TEST(BuildContextTest, GivenNumbersLabelEntries) {
  // The research route labels each source with its citation group's number.
  ContextItem a = item("A", "one");
  a.number = 3;
  ContextItem b = item("B", "two");
  b.number = 1;
  EXPECT_EQ("[3] A (?):\none\n\n[1] B (?):\ntwo", build_context({a, b}));
}

TEST(BuildContextTest, PassageOverItemLimitIsCut) {
  // By characters, 1,200 characters are 300 tokens (kept whole) and 1,204
  // are 301 (cut to 1,200 characters and an ellipsis).
  const std::string keep(1203, 'k');
  const std::string cut(1204, 'c');
  EXPECT_EQ("[1] T (?):\n" + keep, build_context({item("T", keep)}));
  EXPECT_EQ("[1] T (?):\n" + std::string(1200, 'c') + "\u2026", build_context({item("T", cut)}));
}

TEST(BuildContextTest, FirstEntryOverBudgetEndsTheBlock) {
  // 3000, 3500 and 100 tokens with budget 6000: the second does not fit, and
  // the third, which would, is not tried.
  const std::vector<ContextItem> items = {item("A", std::string(12000, 'a')),
                                          item("B", std::string(14000, 'b')),
                                          item("C", std::string(400, 'c'))};
  const std::string block = build_context(items, 6000, 10000);
  EXPECT_EQ("[1] A (?):\n" + std::string(12000, 'a'), block);
  // An item larger than the whole budget leaves the block empty.
  EXPECT_EQ("", build_context({item("B", std::string(30000, 'b'))}, 6000, 10000));
}

TEST(TokenCountTest, ApproximateCountsFourCharactersAtLeastOne) {
  EXPECT_EQ(1u, approximate_token_count(""));
  EXPECT_EQ(1u, approximate_token_count("abc"));
  EXPECT_EQ(2u, approximate_token_count("abcdefghi"));
  // Characters, not bytes: eight Bengali letters are two tokens.
  EXPECT_EQ(2u, approximate_token_count("\u0995\u0996\u0997\u0998\u0995\u0996\u0997\u0998"));
  EXPECT_EQ(2u, count_tokens("abcdefgh", nullptr));
}

TEST(TokenCountTest, BytePairMergesOverRanksFile) {
  testing::TempDir dir;
  // a b c " " ab abc " a": base64 of each token and its rank.
  testing::write_file(dir.file(kRanksFileName),
                      "YQ== 0\nYg== 1\nYw== 2\nIA== 3\nYWI= 4\nYWJj 5\nIGE= 6\n");
  std::string error;
  auto counter = TokenCounter::load(dir.file(kRanksFileName), &error);
  ASSERT_TRUE(counter) << error;
  // "abc" is one token. In " abc" the pair "ab" (rank 4) merges before " a"
  // (rank 6), then "abc" (5), leaving " " + "abc": 2 tokens.
  EXPECT_EQ(3u, counter->count("abc abc"));
  EXPECT_EQ(1u, counter->count("ab"));
  EXPECT_EQ(0u, counter->count(""));
  // Bytes without a rank still count one each.
  EXPECT_EQ(2u, counter->count("zz"));
  EXPECT_EQ(3u, count_tokens("abc abc", counter.get()));
}

TEST(TokenCountTest, MalformedOrMissingRanksFileGivesNoCounter) {
  testing::TempDir dir;
  testing::write_file(dir.file("bad"), "not base64! 1\n");
  testing::write_file(dir.file("empty"), "\n");
  testing::write_file(dir.file("rank"), "YQ== x\n");
  for (const char* name : {"bad", "empty", "rank", "missing"}) {
    std::string error;
    EXPECT_FALSE(TokenCounter::load(dir.file(name), &error)) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
  EXPECT_EQ(nullptr, installed_token_counter(dir.path()));
}

TEST(TokenCountTest, InstalledCounterIsUsedForTheBudget) {
  testing::TempDir dir;
  testing::write_file(dir.file(kRanksFileName), "YQ== 0\nYWE= 1\nYWFhYQ== 2\n");
  const TokenCounter* counter = installed_token_counter(dir.path());
  ASSERT_NE(nullptr, counter);
  EXPECT_EQ(counter, installed_token_counter(dir.path()));
  // 400 "a" are 100 tokens of "aaaa"; each folder is loaded once.
  EXPECT_EQ(100u, counter->count(std::string(400, 'a')));
}

}  // namespace
}  // namespace ombrel::rag
