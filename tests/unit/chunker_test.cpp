#include "ombrel/ingestion/chunker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ombrel/core/unicode.h"
#include "tests/support/real_testdata.h"
#include "tests/support/text.h"

namespace ombrel {
namespace {

// "w0000 w0001 ...": six characters a word, spaces at 6k + 5.
std::string numbered_words(int count) {
  std::string out;
  char word[16];
  for (int i = 0; i < count; ++i) {
    std::snprintf(word, sizeof word, "w%04d ", i);
    out += word;
  }
  return out;
}

TEST(ChunkTextTest, EmptyAndBlankGiveNothing) {
  for (const char* text : {"", " ", "\n\n\t ", "\xc2\xa0\xe3\x80\x80"}) {
    EXPECT_TRUE(chunk_text(text).empty()) << "input: \"" << text << '"';
  }
}

TEST(ChunkTextTest, CutsLongWordsAtTheWindow) {
  struct Case {
    std::string unit;  // one code point, repeated
    const char* script;
  };
  const Case cases[] = {
      {"x", "Latin"},
      {"\xe0\xa4\x95", "Devanagari"},  // क
      {"\xe0\xa6\x86", "Bengali"},     // আ
  };
  for (const Case& c : cases) {
    const std::vector<std::string> one = chunk_text(repeat(c.unit, 1600));
    ASSERT_EQ(1u, one.size()) << c.script;
    EXPECT_EQ(1600u, code_point_count(one[0])) << c.script;

    const std::string text = repeat(c.unit, 1601);
    const std::vector<std::string> two = chunk_text(text);
    ASSERT_EQ(2u, two.size()) << c.script;
    EXPECT_EQ(repeat(c.unit, 1600), two[0]) << c.script;
    EXPECT_EQ(std::string(utf8_cut(text, 1400)), two[1]) << c.script;
    EXPECT_EQ(201u, code_point_count(two[1])) << c.script;
  }
}

TEST(ChunkTextTest, EndsBeforeTheLastSpaceOfEachWindow) {
  const std::string text = numbered_words(1000);  // 6000 characters
  const std::vector<std::string> passages = chunk_text(text);
  ASSERT_EQ(5u, passages.size());
  // Window [0, 1600): last space at 1595. Next window from 1395, inside a
  // word; [1395, 2995): last space at 2993; next from 2793; [2793, 4393):
  // last space at 4391; [4191, 5791): 5789; then from 5589 to the end.
  EXPECT_EQ(text.substr(0, 1595), passages[0]);
  EXPECT_EQ(text.substr(1395, 2993 - 1395), passages[1]);
  EXPECT_EQ(text.substr(2793, 4391 - 2793), passages[2]);
  EXPECT_EQ(text.substr(4191, 5789 - 4191), passages[3]);
  EXPECT_EQ(text.substr(5589, 5999 - 5589), passages[4]);  // the final space stripped
  EXPECT_EQ("32 w0233", passages[1].substr(0, 8));
  for (const std::string& p : passages) {
    EXPECT_EQ(0u, p.size() - p.rfind(' ') - 6) << "passage ends inside a word: " << p.substr(p.size() - 8);
  }
}

TEST(ChunkTextTest, SpaceMustLieBeyondTheOverlap) {
  struct Case {
    int space_at;      // position of the only space
    std::size_t want_first;  // length of the first passage
  };
  const Case cases[] = {
      {150, 1600},  // inside the overlap: the window is cut at 1600
      {200, 1600},  // exactly at the overlap: still not a cut point
      {201, 201},   // just beyond: the passage ends before it
      {1599, 1599},
  };
  for (const Case& c : cases) {
    std::string text = std::string(c.space_at, 'a') + " " + std::string(2000 - c.space_at, 'b');
    const std::vector<std::string> passages = chunk_text(text);
    ASSERT_FALSE(passages.empty()) << c.space_at;
    EXPECT_EQ(c.want_first, passages[0].size()) << "space at " << c.space_at;
    const std::size_t next_start =
        (c.want_first == 1600 ? 1600 : static_cast<std::size_t>(c.space_at)) - 200;
    EXPECT_EQ(strip_space(std::string_view(text).substr(next_start, 1600)).substr(0, 10),
              std::string_view(passages[1]).substr(0, 10))
        << "space at " << c.space_at;
  }
}

TEST(ChunkTextTest, LineFeedsAreNoCutPoints) {
  const std::string text = repeat(std::string(99, 'x') + "\n", 20);  // 2000 characters
  const std::vector<std::string> passages = chunk_text(text);
  ASSERT_EQ(2u, passages.size());
  EXPECT_EQ(text.substr(0, 1599), passages[0]);  // the window's last line feed stripped
  EXPECT_EQ(text.substr(1400, 599), passages[1]);
}

TEST(ChunkTextTest, SqueezesSpacesTabsAndLineFeedRuns) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"a \t  b\t\tc", "a b c"},
      {"a\n\n\n\n\nb", "a\n\nb"},
      {"a\n\nb", "a\n\nb"},
      {"a\n \n\nb", "a\n \n\nb"},  // a space breaks the run of line feeds
      {"  a  ", "a"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> passages = chunk_text(c.input);
    ASSERT_EQ(1u, passages.size()) << c.input;
    EXPECT_EQ(c.want, passages[0]) << c.input;
  }
}

TEST(ChunkTextTest, BadSizesStillMoveForward) {
  const std::string text = numbered_words(50);
  EXPECT_FALSE(chunk_text(text, 1, 5).empty());
  EXPECT_FALSE(chunk_text(text, 0, 0).empty());
  EXPECT_FALSE(chunk_text(text, 10, -3).empty());
}

TEST(ChunkTextTest, IllFormedBytesReadAsReplacement) {
  const std::vector<std::string> passages = chunk_text("a\xff" "b");
  ASSERT_EQ(1u, passages.size());
  EXPECT_EQ("a\xef\xbf\xbd" "b", passages[0]);
}

// Real texts (BOM, CRLF, tabs, Indic scripts): passages are well-formed,
// bounded, stripped, and together hold every word of the text.
TEST(ChunkTextRealFilesTest, PassagesCoverTheText) {
  const std::filesystem::path dir = real_testdata_dir("txt");
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no real test data at " << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string name = entry.path().string();
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Small texts are cut with small windows so that they give several passages.
    for (int size : {kChunkSize, 20}) {
      const std::vector<std::string> passages = chunk_text(text, size, size / 8);
      ASSERT_FALSE(passages.empty()) << name;
      std::string all;
      for (const std::string& p : passages) {
        EXPECT_TRUE(is_valid_utf8(p)) << name;
        EXPECT_LE(code_point_count(p), static_cast<std::size_t>(size) * kCharsPerToken) << name;
        EXPECT_EQ(std::string_view(p), strip_space(p)) << name;
        all += p;
        all += ' ';
      }
      const std::string valid = to_valid_utf8(text);
      const std::vector<std::string_view> words = split_space(valid);
      for (std::string_view word : words) {
        EXPECT_NE(std::string::npos, all.find(word)) << name << ": lost " << word;
      }
      EXPECT_EQ(0u, passages.front().find(words.front())) << name;
      const std::string& last = passages.back();
      const std::string tail(words.back());
      EXPECT_EQ(last.size() - tail.size(), last.rfind(tail)) << name;
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace ombrel
