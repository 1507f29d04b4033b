/*
 * Checks clean_html and text extraction against inline cases, head titles, ill-formed bytes,
 * repeated cleaning, fixture file pairs, concurrent threads and, where present, real documents.
 * clean_doc rebuilds the fixed wrapper that every cleaned document has, so each case states only
 * the expected body. The fixture test decodes each file's bytes first, then compares both outputs
 * with stored files and checks that extracting from the path gives the same text. The concurrency
 * test compares results from eight threads with a single-threaded run made beforehand.
 */
#include "ombrel/processing/html_clean.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/core/unicode.h"
#include "ombrel/processing/html_charset.h"
#include "tests/support/real_testdata.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// The whole cleaned document around `body`, with an optional title element.
std::string clean_doc(const std::string& body, const std::string& title_element = "") {
  // The wrapper every cleaned document starts and ends with. The real-file test checks the same
  // prefix and the 14-byte "</body></html>" suffix.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">" + title_element +
         "</head><body>" + body + "</body></html>";
}

// Reads in binary mode so stored line endings are compared byte for byte. A missing file yields an
// empty string rather than an error here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CleanHtmlTest, KnownInputs) {
  struct Case {
    const char* name;
    const char* input;
    std::string want_body;
  };
  // Taken together, the cases show that a kept style holds at most text-align and then
  // font-family, in lower case with ": " and "; ". A left alignment and a family in double quotes
  // are dropped, and a style alignment wins over the centering class.
  const Case cases[] = {
      {"empty input", "", ""},
      {"text alone gets the parser's paragraph", "Hello", "<p>Hello</p>"},
      {"comment in the body", "<p>a<!-- note -->b</p>", "<p>ab</p>"},
      {"span with colour and capital centring is replaced by its text",
       "<span style=\"color: red; TEXT-ALIGN: CENTER\">x</span>", "x"},
      {"p with the same style keeps only the alignment",
       "<p style=\"color: red; TEXT-ALIGN: CENTER\">x</p>", "<p style=\"text-align: center\">x</p>"},
      {"family in single quotes, left alignment dropped",
       "<p style=\"font-family: 'Indevr'; text-align: left\">x</p>",
       "<p style=\"font-family: 'Indevr'\">x</p>"},
      {"family in double quotes is dropped", "<p style='font-family: \"Indevr\"'>x</p>",
       "<p>x</p>"},
      {"first font-family decides, also inside a longer property",
       "<p style=\"mso-bidi-font-family:Mangal;font-family:'Indevr'\">x</p>",
       "<p style=\"font-family: 'Mangal'\">x</p>"},
      {"family list kept whole, spaces trimmed",
       "<p style=\"FONT-FAMILY :  Arial, sans-serif  ;\">x</p>",
       "<p style=\"font-family: 'Arial, sans-serif'\">x</p>"},
      {"alignment then family", "<div style=\"font-family:Inbenr;text-align:justify\">x</div>",
       "<div style=\"text-align: justify; font-family: 'Inbenr'\">x</div>"},
      {"class centering", "<div class=\"big centering\">x</div>",
       "<div style=\"text-align: center\">x</div>"},
      {"style alignment beats class", "<div class=\"centering\" style=\"text-align:right\">x</div>",
       "<div style=\"text-align: right\">x</div>"},
      {"align attribute in any case", "<p align=\"RIGHT\">x</p>",
       "<p style=\"text-align: right\">x</p>"},
      {"align left is not kept", "<p align=\"left\" class=\"MsoNormal\" id=\"a\">x</p>", "<p>x</p>"},
      {"upper-case tags and attributes",
       "<P ALIGN=CENTER>a<BR>b</P><DIV STYLE=\"TEXT-ALIGN:RIGHT\">c</DIV>",
       "<p style=\"text-align: center\">a<br/>b</p><div style=\"text-align: right\">c</div>"},
      {"the class word is matched exactly", "<div class=\"Centering\">d</div>", "<div>d</div>"},
      {"every other attribute goes", "<b onclick=\"x()\" title=\"t\">x</b>", "<b>x</b>"},
      {"br and hr closed", "<p>a<br>b</p><hr>", "<p>a<br/>b</p><hr/>"},
      {"empty kept element keeps both tags", "<p></p><ul><li></li></ul>",
       "<p></p><ul><li></li></ul>"},
      {"links keep text, images vanish",
       "<p><a href=\"http://x/\">link</a><img src=\"a.png\"></p>", "<p>link</p>"},
      {"tables run together", "<table><tr><td>a</td><td>b</td></tr></table>", "ab"},
      {"escapes text, keeps no-break space as itself", "<p>a &lt; b &amp;&nbsp;c &gt;</p>",
       "<p>a &lt; b &amp;\xc2\xa0" "c &gt;</p>"},
      {"unknown entity stays literal text", "<p>&bogus; &#x41;</p>", "<p>&amp;bogus; A</p>"},
      {"escapes a family holding an ampersand", "<p style=\"font-family: A&amp;B\">x</p>",
       "<p style=\"font-family: 'A&amp;B'\">x</p>"},
      {"discarded elements with content",
       "<p>a</p><script>s()</script><style>p{}</style><iframe src=x>f</iframe>"
       "<object>o</object><noscript>n</noscript><p>b</p>",
       "<p>a</p><p>b</p>"},
      {"an embed goes with what the parser nests in it", "<div><embed src=a><p>gone</p></div>",
       "<div></div>"},
      {"Word's o:p inside a paragraph is passed through, never a nested paragraph",
       "<p>a<o:p>&nbsp;</o:p></p><p><st1:place>Delhi</st1:place></p>",
       "<p>a\xc2\xa0</p><p>Delhi</p>"},
      {"Word's o:p outside a paragraph is a paragraph", "<li>a<o:p>b</o:p></li>",
       "<li>a<p>b</p></li>"},
      {"Word's o:p in a heading or bold text is passed through",
       "<h1>T<o:p></o:p></h1><b>x<o:p>y</o:p></b>", "<h1>T</h1><b>xy</b>"},
      {"alignment on body is lost", "<body style=\"text-align:center\"><p>x</p></body>",
       "<p>x</p>"},
      {"combining marks composed", "<p>a\xcc\x84</p>", "<p>\xc4\x81</p>"},
      {"character references stay decomposed", "<p>a&#772;</p>", "<p>a\xcc\x84</p>"},
      {"processing instructions vanish",
       "<p>a<?xml:namespace prefix = o ns = \"urn:x\" />b</p>", "<p>ab</p>"},
  };
  for (const Case& c : cases) {
    // The whole document is compared, so the wrapper is checked in every case too.
    EXPECT_EQ(clean_doc(c.want_body), clean_html(c.input)) << c.name;
  }
}

TEST(CleanHtmlTest, TitleFromTheHead) {
  struct Case {
    const char* input;
    const char* want_title_element;
  };
  // Title text is trimmed, no-break spaces included. A title left empty after trimming drops the
  // element, and comments inside it vanish.
  const Case cases[] = {
      {"<head><title>  Gita \n</title></head>", "<title>Gita</title>"},
      {"<head><title> \xc2\xa0 </title></head>", ""},
      {"<head><title>a &lt; b &amp; c</title></head>", "<title>a &lt; b &amp; c</title>"},
      {"<head><title>T<!-- x --></title><meta charset=\"x\"></head>", "<title>T</title>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_doc("", c.want_title_element), clean_html(c.input)) << c.input;
  }
}

TEST(CleanHtmlTest, IllFormedBytesReadAsReplacement) {
  // 0xFF is not valid UTF-8 and becomes U+FFFD rather than being dropped. Each literal is split
  // before "b" so the hex escape cannot absorb it as another digit.
  EXPECT_EQ(clean_doc("<p>a\xef\xbf\xbd" "b</p>"), clean_html("<p>a\xff" "b</p>"));
}

TEST(CleanHtmlTest, CleaningTwiceChangesNothing) {
  for (const char* input :
       {"<p style=\"text-align:center;font-family:'X'\">a<br>b</p>",
        "<h2>T<o:p></o:p></h2><div><o:p>x</o:p></div><p>a<b>b<o:p>c</o:p></b></p>",
        "<head><title>T &amp; U</title></head><div class=centering><b>x</b> y</div>"}) {
    const std::string once = clean_html(input);
    // Cleaned output fed back in must come out unchanged, including the o:p handling in headings,
    // divs and bold text.
    EXPECT_EQ(once, clean_html(once)) << input;
  }
}

// Each fixture x.html comes with x.clean.html (the cleaned document) and
// x.txt (the extracted text).
TEST(HtmlFixturesTest, CleanAndExtractAsExpected) {
  const fs::path dir = fs::path(OMBREL_TEST_FIXTURES) / "html";
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The .clean.html outputs also end in .html, so they are skipped by name as well as by
    // extension.
    if (entry.path().extension() != ".html" || name.find(".clean.") != std::string::npos) continue;
    ++seen;
    // The text the import reads from the file's bytes.
    const std::string input = decode_html_file_bytes(read_file(entry.path()));
    fs::path base = entry.path();
    // Removing ".html" leaves the shared stem, for example x, which then takes ".clean.html" and
    // ".txt".
    base.replace_extension();
    EXPECT_EQ(read_file(base.string() + ".clean.html"), clean_html(input)) << name;
    EXPECT_EQ(read_file(base.string() + ".txt"), extract_text_from_string(input)) << name;
    std::string from_file;
    // Extracting from the path must give the same text as extracting from the decoded string.
    ASSERT_TRUE(extract_text(entry.path().string(), &from_file)) << name;
    EXPECT_EQ(read_file(base.string() + ".txt"), from_file) << name;
  }
  // Guards against an empty or missing fixture directory passing without checking anything.
  EXPECT_GT(seen, 0);
}

// The service cleans and extracts on several worker threads at once.
TEST(HtmlFixturesTest, SameResultsOnConcurrentThreads) {
  const std::string input =
      read_file(fs::path(OMBREL_TEST_FIXTURES) / "html" / "word_export.html");
  const std::string want_clean = clean_html(input);
  const std::string want_text = extract_text_from_string(input);
  // Each thread counts mismatches in its own slot, so no counter is written by two threads.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop variable changes while threads still run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (clean_html(input) != want_clean) ++mismatches[t];
        if (extract_text_from_string(input) != want_text) ++mismatches[t];
      }
    });
  }
  // All threads must finish before their counters are read.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(0, mismatches[t]) << "thread " << t;
}

// Real documents written by others: no crash, a well-formed document, no
// Word residue, and text that survives both ways.
TEST(HtmlRealFilesTest, CleansAndExtractsSanely) {
  const fs::path dir = real_testdata_dir("html");
  if (!fs::exists(dir)) GTEST_SKIP() << "no real test data at " << dir;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Real files are made valid UTF-8 first, unlike the fixtures, which go through the import's
    // decoding.
    const std::string input = to_valid_utf8(read_file(entry.path()));
    const std::string cleaned = clean_html(input);
    // rfind with position 0 returns 0 only when the string starts with the prefix.
    EXPECT_EQ(0u, cleaned.rfind("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">", 0)) << name;
    // 14 is the length of "</body></html>", so this holds only when the document ends with it.
    EXPECT_EQ(cleaned.size() - 14, cleaned.rfind("</body></html>")) << name;
    EXPECT_TRUE(is_valid_utf8(cleaned)) << name;
    // Any of these substrings would mean Word markup, spans, comments or classes survived
    // cleaning.
    for (const char* residue : {"mso-", "<span", "<!--", "class=", "<o:", "<xml"}) {
      EXPECT_EQ(std::string::npos, cleaned.find(residue)) << name << " keeps " << residue;
    }
    EXPECT_EQ(cleaned, clean_html(cleaned)) << name;

    std::string text;
    ASSERT_TRUE(extract_text(entry.path().string(), &text)) << name;
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_EQ(std::string::npos, text.find('<')) << name;
    // Files named with the h05_ prefix also get a content check: a known phrase in the text and a
    // centred paragraph in the cleaned output.
    if (name.rfind("h05_", 0) == 0) {
      EXPECT_NE(std::string::npos, text.find("Oraci\xc3\xb3n y Alabanza")) << name;
      EXPECT_NE(std::string::npos, cleaned.find("<p style=\"text-align: center\">")) << name;
    }
  }
}

}  // namespace
}  // namespace ombrel
