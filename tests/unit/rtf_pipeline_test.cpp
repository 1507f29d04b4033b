/*
 * Tests rtf_to_clean_html on both of its routes and tests preprocess_rtf_for_pandoc. One route
 * runs pandoc on a preprocessed temporary copy of the file, and the other uses a built-in reader
 * when pandoc is not on RtfOptions::search_path. Output is compared after `squeeze`, so pandoc's
 * line wrapping does not count. TempDir gives each test its own folder, and FakePandoc puts a
 * shell script named pandoc on a private search path to record arguments, hang or fail. The
 * fixture requires a real pandoc, points options' temp_dir at its own folder and checks in
 * TearDown that each call, failing ones included, left that folder empty.
 */
#include "ombrel/processing/rtf_pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ombrel/core/subprocess.h"
#include "tests/support/real_testdata.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// OMBREL_TEST_FIXTURES comes from the build. Each fixture name has a .rtf input, a .html result
// from pandoc and a .fallback.html result.
const fs::path kFixtures = fs::path(OMBREL_TEST_FIXTURES) / "rtf";

std::string read_text(const fs::path& path) {
  // Read in binary mode so line endings reach the comparison unchanged.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before a caller runs chmod on it or reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// The HTML with every run of whitespace read as one space and whitespace
// between tags dropped: line wrapping and the line feeds between blocks are
// pandoc's own.
std::string squeeze(const std::string& html) {
  std::string out;
  bool space = false;
  for (char c : html) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    // A space is written only between two non-tag characters: "<p>a\n  b</p>\n<p>" becomes "<p>a
    // b</p><p>". Leading and trailing whitespace vanishes because a space is only added before the
    // next character.
    if (space && !out.empty() && out.back() != '>' && c != '<') out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ombrel-rtf-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and returns tmpl, which is copied into path_ before the
    // array goes out of scope.
    path_ = mkdtemp(tmpl);
  }
  // Removes the folder and everything inside it.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::size_t entries() const {
    // Counts top-level entries only.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path_), {}));
  }

 private:
  fs::path path_;
};

// A search path that holds one program called pandoc running `script`.
class FakePandoc {
 public:
  explicit FakePandoc(const std::string& script) {
    fs::path p = dir_.path() / "pandoc";
    // The shebang lets the script run as a program. Scripts write their files beside themselves
    // through $(dirname "$0"), and file() finds them there.
    write_text(p, "#!/bin/sh\n" + script + "\n");
    // Without the execute bit, a search-path lookup would not run the script.
    chmod(p.c_str(), 0755);
  }
  std::string search_path() const { return dir_.path().string(); }
  fs::path file(const char* name) const { return dir_.path() / name; }

 private:
  TempDir dir_;
};

class RtfPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test before its body when pandoc is missing.
    ASSERT_FALSE(find_program("pandoc", environment_search_path()).empty())
        << "pandoc must be installed (scripts/install-deps)";
    // Pointing temp_dir at temp_ is what lets TearDown see leftover copies. Tests that write
    // inputs into temp_ remove them before they end.
    options_.temp_dir = temp_.path().string();
  }
  // Every call must leave the temporary folder as it found it.
  void TearDown() override { EXPECT_EQ(temp_.entries(), 0u) << "a temporary file was left"; }

  RtfOptions fallback_options() const {
    RtfOptions o = options_;
    // no_pandoc_ is an empty folder, so no program named pandoc is found and the fallback reader
    // runs.
    o.search_path = no_pandoc_.path().string();  // pandoc hidden from the search path
    return o;
  }

  TempDir temp_;
  TempDir no_pandoc_;
  RtfOptions options_;
};

const char* const kFixtureNames[] = {
    "hidden_labels", "empty_paragraphs", "apostrophes",       "centred_titles",
    "balarama_iast", "legacy_fonts",     "verses",            "qa_entries",
    "broken_paragraphs", "escapes",
};

// The ASSERT stops at the first fixture that fails to convert. A mismatch is only reported, and
// the loop goes on.
TEST_F(RtfPipelineTest, FixturesThroughPandoc) {
  for (const char* name : kFixtureNames) {
    std::string html, error;
    ASSERT_TRUE(rtf_to_clean_html((kFixtures / (std::string(name) + ".rtf")).string(), &html,
                                  &error, options_))
        << name << ": " << error;
    EXPECT_EQ(squeeze(html), squeeze(read_text(kFixtures / (std::string(name) + ".html"))))
        << "fixture " << name;
  }
}

TEST_F(RtfPipelineTest, FixturesThroughFallback) {
  for (const char* name : kFixtureNames) {
    std::string html, error;
    ASSERT_TRUE(rtf_to_clean_html((kFixtures / (std::string(name) + ".rtf")).string(), &html,
                                  &error, fallback_options()))
        << name << ": " << error;
    EXPECT_EQ(squeeze(html), squeeze(read_text(kFixtures / (std::string(name) + ".fallback.html"))))
        << "fixture " << name;
  }
}

// The output is compared exactly, without squeeze, which fixes the doctype, the meta charset and
// the "\n" between blocks. "\par\par" gives no empty paragraph. \'e4 ends up as ā, and \line
// becomes a line feed inside the paragraph.
TEST_F(RtfPipelineTest, FallbackEscapesAndSplitsBlocks) {
  fs::path rtf = temp_.path() / "in.rtf";
  write_text(rtf, "{\\rtf1\\ansi a < b & c\\par\\par second \\'e4\\line line\\par}");
  std::string html, error;
  ASSERT_TRUE(rtf_to_clean_html(rtf.string(), &html, &error, fallback_options())) << error;
  fs::remove(rtf);
  EXPECT_EQ(html,
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>"
            "<p>a &lt; b &amp; c</p>\n<p>second ā\nline</p></body></html>");
}

TEST_F(RtfPipelineTest, FallbackReadsTheFileAsUtf8) {
  // Raw UTF-8 is read as such; bytes that are not UTF-8 are U+FFFD; a hex
  // escape is still the Windows-1252 character of its byte (then Balarama).
  fs::path rtf = temp_.path() / "in.rtf";
  // The literal is split after \x81 because a \x escape takes every following hex digit, and 'd'
  // is one. The \xfe byte is not UTF-8.
  write_text(rtf, "{\\rtf1\\ansi r\xc4\x81" "dh\xc4\x81 \xc2\xa9 \xfe r\\'e4dh\\'e4\\par}");
  std::string html, error;
  ASSERT_TRUE(rtf_to_clean_html(rtf.string(), &html, &error, fallback_options())) << error;
  fs::remove(rtf);
  EXPECT_NE(html.find("<p>rādhā © \xef\xbf\xbd rādhā</p>"), std::string::npos) << html;
}

TEST_F(RtfPipelineTest, PandocRunsWithArgumentVectorOnPreprocessedCopy) {
  // The script writes each argument on its own line to "args", copies its last argument (the input
  // file) to "input" and prints fixed HTML.
  FakePandoc fake(
      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
      "for a in \"$@\"; do last=$a; done\n"
      "cp \"$last\" \"$(dirname \"$0\")/input\"\n"
      "printf '<p>from pandoc</p>'");
  options_.search_path = fake.search_path();
  // This becomes the heap limit "-M512m" inside the +RTS ... -RTS block.
  options_.pandoc_memory_mb = 512;
  // The name holds an apostrophe, which a shell command line would have to quote. Pandoc is given
  // a copy under temp_dir named "ombrel-rtf-...rtf", not this file.
  fs::path rtf = temp_.path() / "it's.rtf";
  write_text(rtf, "{\\rtf1 {\\v hidden} it's\\par}");
  std::string html, error;
  ASSERT_TRUE(rtf_to_clean_html(rtf.string(), &html, &error, options_)) << error;
  fs::remove(rtf);
  EXPECT_NE(html.find("<p>from pandoc</p>"), std::string::npos);
  std::string args = read_text(fake.file("args"));
  std::string want_prefix = "+RTS\n-M512m\n-RTS\n-f\nrtf\n-t\nhtml\n--no-highlight\n" +
                            temp_.path().string() + "/ombrel-rtf-";
  EXPECT_EQ(args.compare(0, want_prefix.size(), want_prefix), 0) << args;
  EXPECT_EQ(args.substr(args.size() - 5), ".rtf\n") << args;
  // The copy pandoc read was preprocessed: \v became \v0, and the apostrophe became \'27.
  EXPECT_EQ(read_text(fake.file("input")), "{\\rtf1 {\\v0 hidden} it\\'27s\\par}");
}

TEST_F(RtfPipelineTest, PandocTimeOutFailsAndLeavesNoTemporaryFile) {
  FakePandoc fake("sleep 30");
  options_.search_path = fake.search_path();
  // The script sleeps 30 s, so the 300 ms limit must end it. The message reports the limit in
  // milliseconds.
  options_.pandoc_timeout = std::chrono::milliseconds(300);
  std::string html = "unchanged", error;
  EXPECT_FALSE(rtf_to_clean_html((kFixtures / "verses.rtf").string(), &html, &error, options_));
  // On failure the output string is left untouched.
  EXPECT_EQ(html, "unchanged");
  EXPECT_EQ(error, "pandoc failed: timed out after 300 ms");
  // TearDown checks that the temporary folder is empty.
}

TEST_F(RtfPipelineTest, FailingPandocDoesNotFallBack) {
  // Exit status 64 with a message on stderr.
  FakePandoc fake("echo 'pandoc: broken input' >&2; exit 64");
  options_.search_path = fake.search_path();
  std::string html, error;
  EXPECT_FALSE(rtf_to_clean_html((kFixtures / "verses.rtf").string(), &html, &error, options_));
  // The message joins the status and the script's stderr. The fallback reader is not tried,
  // because pandoc was found.
  EXPECT_EQ(error, "pandoc failed: exit status 64: pandoc: broken input");
}

TEST_F(RtfPipelineTest, UnreadableFileFails) {
  std::string html, error;
  EXPECT_FALSE(rtf_to_clean_html((temp_.path() / "missing.rtf").string(), &html, &error, options_));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
  // With the fallback route, a directory path gives an error that carries the system's error text.
  EXPECT_FALSE(rtf_to_clean_html(temp_.path().string(), &html, &error, fallback_options()));
  EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
}

TEST_F(RtfPipelineTest, BadInputGivesResultOrClearFailure) {
  struct Case {
    const char* name;
    std::string bytes;
    bool pandoc_ok;
    bool fallback_ok;
  };
  // 20000 nested groups around one word.
  std::string deep = "{\\rtf1 " + std::string(20000, '{') + "deep" + std::string(20000, '}') + "}";
  const Case cases[] = {
      {"truncated", "{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}\\pard Hello {\\b wor", false, true},
      {"not rtf", "hello <b>not rtf</b>", true, false},
      {"empty", "", true, false},
      {"deep groups", deep, true, true},
      {"binary", std::string("{\\rtf1 \\bin999999999 \x00\x01\xff", 22), false, true},
  };
  for (const Case& c : cases) {
    fs::path rtf = temp_.path() / "bad.rtf";
    write_text(rtf, c.bytes);
    std::string html, error;
    bool ok = rtf_to_clean_html(rtf.string(), &html, &error, options_);
    EXPECT_EQ(ok, c.pandoc_ok) << c.name << ": " << error;
    if (!ok) {
      EXPECT_NE(error.find("pandoc failed: exit status"), std::string::npos) << c.name;
      // The message names the imported file, not the temporary copy.
      EXPECT_NE(error.find(rtf.string()), std::string::npos) << error;
    }
    // Cleared so that the fallback result is not appended to the pandoc result.
    html.clear();
    ok = rtf_to_clean_html(rtf.string(), &html, &error, fallback_options());
    EXPECT_EQ(ok, c.fallback_ok) << c.name << ": " << error;
    if (ok) {
      EXPECT_EQ(html.compare(0, 15, "<!DOCTYPE html>"), 0) << c.name;
    } else {
      // A file not beginning with {\rtf, including an empty one, is refused by the fallback while
      // pandoc accepts it.
      EXPECT_EQ(error, "not an RTF file (it does not begin with {\\rtf)") << c.name;
    }
    fs::remove(rtf);
  }
}

TEST_F(RtfPipelineTest, FiftyMegabytesHitTheMemoryCapOrConvert) {
  const std::string line =
      "\\pard This is a line of text with \\b bold\\b0  and \\i italic\\i0  words in it.\\par\n";
  std::string big = "{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}";
  // 50u << 20 is 52,428,800 bytes. The loop stops at the first line that reaches it, and reserve
  // avoids regrowing along the way.
  big.reserve(50u << 20);
  while (big.size() < (50u << 20)) big += line;
  big += "}";
  fs::path rtf = temp_.path() / "big.rtf";
  write_text(rtf, big);
  std::string html, error;
  options_.pandoc_memory_mb = 200;
  // With a 200 MB heap limit, pandoc is expected to fail with exit status 251.
  EXPECT_FALSE(rtf_to_clean_html(rtf.string(), &html, &error, options_));
  EXPECT_NE(error.find("pandoc failed: exit status 251"), std::string::npos) << error;
  ASSERT_TRUE(rtf_to_clean_html(rtf.string(), &html, &error, fallback_options())) << error;
  // The fallback converts the same file to more than 30 MiB of HTML.
  EXPECT_GT(html.size(), 30u << 20);
  fs::remove(rtf);
}

TEST(PreprocessRtfTest, RewritesInOrder) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      // hidden text
      {"{\\v TEXT}", "{\\v0 TEXT}"},
      {"\\v\\b x", "\\v0\\b x"},
      {"\\v0 \\v1 \\viewkind4", "\\v0 \\v1 \\viewkind4"},
      {"end\\v", "end\\v"},
      // empty paragraphs
      {"\\pard\\par", "\\pard\\u8203\\'3f\\par"},
      {"\\pard\\plain\\f0\\fs24 \\par", "\\pard\\plain\\f0\\fs24 \\u8203\\'3f\\par"},
      {"\\pard\\fi-360\r\n\\par x", "\\pard\\fi-360\r\n\\u8203\\'3f\\par x"},
      {"\\pard x\\par", "\\pard x\\par"},
      {"\\pard\\pardeftab\\par", "\\pard\\pardeftab\\u8203\\'3f\\par"},
      {"\\pard\\pard\\par", "\\pard\\pard\\u8203\\'3f\\par"},
      {"\\pard{\\b}\\par", "\\pard{\\b}\\par"},
      {"\\pardx\\par", "\\pardx\\par"},
      {"\\pard\\pard", "\\pard\\pard"},
      // apostrophes
      {"it's", "it\\'27s"},
      {"\\'e9'", "\\'e9\\'27"},
      // \uN? fallbacks
      {"\\u2325?a", "\\u2325\\'3fa"},
      {"\\u-3913?", "\\u-3913\\'3f"},
      {"\\u2325 ?a \\uc1", "\\u2325 ?a \\uc1"},
      {"\\\\u12?", "\\\\u12?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preprocess_rtf_for_pandoc(c.input), c.want) << "input: " << c.input;
  }
}

TEST(PreprocessRtfTest, LongRunOfParagraphStartsStaysLinear) {
  // Each \pard starts a stretch that never reaches a \par; scanning every one
  // of them to the end would take quadratic time.
  std::string many;
  // This makes 1,000,000 bytes with no \par, so the output must equal the input.
  for (int i = 0; i < 200000; ++i) many += "\\pard";
  many += " text";
  EXPECT_EQ(preprocess_rtf_for_pandoc(many), many);
}

// The real documents come from real_testdata_dir. The test is skipped when that folder is missing.
TEST(RtfRealFilesTest, ConvertOnBothRoutes) {
  fs::path dir = real_testdata_dir("rtf");
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no real test documents at " << dir;
  TempDir no_pandoc;
  RtfOptions fallback;
  fallback.search_path = no_pandoc.path().string();
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".rtf") continue;
    ++files;
    std::string html, error;
    // The three-argument call uses the default options, so pandoc is looked up on the default
    // search path.
    EXPECT_TRUE(rtf_to_clean_html(entry.path().string(), &html, &error)) << entry.path() << ": " << error;
    EXPECT_EQ(html.compare(0, 15, "<!DOCTYPE html>"), 0) << entry.path();
    html.clear();
    EXPECT_TRUE(rtf_to_clean_html(entry.path().string(), &html, &error, fallback))
        << entry.path() << ": " << error;
    EXPECT_NE(html.find("<p>"), std::string::npos) << entry.path() << ": " << html;
  }
  // At least one .rtf file must have been found.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace ombrel
