// Plain-text extraction from HTML.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ombrel/processing/html_clean.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// The cases show that an inline boundary gives one newline and a block boundary gives three.
// Surrounding whitespace, no-break spaces included, is trimmed.
TEST(ExtractTextTest, KnownInputs) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"empty input", "", ""},
      {"inline markup breaks lines", "<p>Hello <b>world</b>!</p>", "Hello\nworld\n!"},
      {"two paragraphs", "<p>A</p><p>B</p>", "A\n\n\nB"},
      {"line break in a paragraph", "<p>A<br>B</p>", "A\n\n\nB"},
      {"comment adds nothing", "<p>A<!-- c -->B</p>", "A\nB"},
      {"title never reaches the text", "<head><title>T</title></head><p>x</p>", "x"},
      {"discard set", "<p>a</p><script>s</script><style>t</style><noscript>n</noscript>"
                      "<link rel=x><meta name=y><p>b</p>",
       "a\n\n\nb"},
      {"no-break spaces strip away", "<p>\xc2\xa0 a \xc2\xa0</p><p>&nbsp;</p>", "a"},
      {"deep blocks collapse to two blank lines", "<div><div><p>A</p></div></div><div>B</div>",
       "A\n\n\nB"},
      {"table cells", "<table><tr><td>a</td><td>b</td></tr></table>", "a\n\n\nb"},
      {"text without body tags", "plain", "plain"},
      {"text inside iframe is text", "<iframe>in</iframe>", "in"},
      {"a leading byte-order mark is no text", "\xef\xbb\xbf<p>x</p>", "x"},
      // What ends a text node and what does not.
      {"entity and text are one node", "<p>a &amp; <!-- x --> b</p>", "a &\nb"},
      {"processing instruction splits the text", "<p>a<?pi?>b</p>", "a\nb"},
      {"doctype in the content does not split it", "<p>a<!DOCTYPE x>b</p>", "ab"},
      {"a prefixed element is read by its local part", "<p>a<o:p></o:p>b</p>", "a\n\n\nb"},
      // Which body is read.
      {"text after the body is not read", "<p>a</p></body></html>tail", "a"},
      {"a body inside a discarded element is not the body",
       "<noscript><body>x</body></noscript>y", "y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, extract_text_from_string(c.input)) << c.name;
  }
}

// libxml2's default limits would cut a text node at 10,000,000 bytes and
// stop at 256 levels of nesting, silently dropping the rest of the document.
TEST(ExtractTextTest, KeepsTextBeyondTheParserDefaultLimits) {
  std::string long_text = "<p>";
  for (int i = 0; i < 2100000; ++i) long_text += "word ";  // 10.5 MB in one text node
  long_text += "</p><p>END</p>";
  const std::string text = extract_text_from_string(long_text);
  // 2,100,000 copies of a 5-byte word make 10,500,000 bytes. The final "END" after three newlines
  // shows the paragraph that follows the long node survived.
  EXPECT_EQ("\n\n\nEND", text.substr(text.size() - 6));

  std::string deep;
  // 100,000 unclosed divs go far past a nesting limit of 256, and the cleaned output must still
  // reach the innermost text.
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "deep";
  EXPECT_EQ("deep", extract_text_from_string(deep));
  EXPECT_NE(std::string::npos, clean_html(deep).find("<div>deep</div>"));
}

TEST(CollapseBlankLinesTest, KnownInputs) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Runs of more than three newlines shrink to three. A line holding only spaces or tabs counts as
  // blank, and the ends of the text are trimmed.
  const Case cases[] = {
      {"", ""},
      {"a", "a"},
      {"a\n\nb", "a\n\nb"},
      {"a\n\n\nb", "a\n\n\nb"},
      {"a\n\n\n\n\nb", "a\n\n\nb"},
      {"a\n \n\t\n \n\nb", "a\n \n\t\nb"},  // the first two blank lines stay as they are
      {"\n\n a\n", "a"},
      {"a\n\n\nb\n\n\n\nc", "a\n\n\nb\n\n\nc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, collapse_blank_lines(c.input)) << "input: \"" << c.input << '"';
  }
}

TEST(ExtractTextTest, ReadsFileAsUtf8WithUniversalNewlines) {
  const fs::path path = fs::temp_directory_path() / "ombrel_extract_text_test.html";
  {
    std::ofstream out(path, std::ios::binary);
    // Written in binary so the \r\n and lone \r reach the reader unchanged. Both become \n, and
    // 0xFF becomes U+FFFD.
    out << "<pre>line one\r\nline two\rbad \xff byte</pre>";
  }
  std::string text;
  std::string error;
  ASSERT_TRUE(extract_text(path.string(), &text, &error)) << error;
  EXPECT_EQ("line one\nline two\nbad \xef\xbf\xbd byte", text);
  fs::remove(path);
}

TEST(ExtractTextTest, UnreadableFileFails) {
  // On failure the output keeps its old value and the error message names the path.
  std::string text = "unchanged";
  std::string error;
  EXPECT_FALSE(extract_text("/nonexistent/dir/file.html", &text, &error));
  EXPECT_EQ("unchanged", text);
  EXPECT_NE(std::string::npos, error.find("/nonexistent/dir/file.html")) << error;

  // A directory opens but cannot be read: a failure, not an exception.
  const std::string dir = fs::temp_directory_path().string();
  EXPECT_FALSE(extract_text(dir, &text, &error));
  EXPECT_EQ("unchanged", text);
  EXPECT_NE(std::string::npos, error.find(dir)) << error;
}

}  // namespace
}  // namespace ombrel
