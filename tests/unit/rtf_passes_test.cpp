/*
 * Tests the HTML passes that follow RTF conversion. is_broken_paragraph_pair decides whether two
 * paragraphs are one paragraph split in two, and apply_rtf_passes merges such pairs, turns empty
 * paragraphs into a break mark on the paragraph before, centres, tags and re-encodes paragraphs
 * listed in RtfReadings, folds verse and centred italic lines, and copes with malformed input. The
 * helper `passes` runs apply_rtf_passes and strips the document wrapper and the whitespace between
 * tags, so each expectation is bare body markup. Which passes fire depends on the RtfReadings
 * given.
 */
#include "ombrel/processing/rtf_passes.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrel {
namespace {

// The working tree's body content of `html` after the passes, without the
// whitespace between tags.
std::string passes(const std::string& html, const RtfReadings& readings = RtfReadings()) {
  std::string out = apply_rtf_passes(html, readings);
  std::string squeezed;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A '>' followed only by line feeds and spaces up to the next '<' loses that run, so
    // "</p>\n<p>" becomes "</p><p>". Whitespace before text, as in "<p> a", is kept.
    if (out[i] == '>') {
      std::size_t j = i + 1;
      while (j < out.size() && (out[j] == '\n' || out[j] == ' ')) ++j;
      if (j < out.size() && out[j] == '<') {
        squeezed += '>';
        // The loop's ++i then lands on the '<'.
        i = j - 1;
        continue;
      }
    }
    squeezed += out[i];
  }
  const std::string head = "<html><body>";
  const std::string tail = "</body></html>";
  // EXPECT and not ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value; a missing head is reported, but the cut below still runs. The tail is dropped by its
  // length alone.
  EXPECT_EQ(squeezed.compare(0, head.size(), head), 0) << squeezed;
  // For empty input the squeezed text is exactly "<html><body></body></html>", so the result is
  // "".
  return squeezed.substr(head.size(), squeezed.size() - head.size() - tail.size());
}

TEST(BrokenParagraphPairTest, MergeRules) {
  struct Case {
    const char* current;
    const char* next;
    // The expected answer for the pair.
    bool merge;
  };
  // The 25 and 26 character cases fix the bound of rule (b): a completion of up to 25 characters
  // that ends in a mark merges, and one more character stops it.
  const Case cases[] = {
      // (a) the next begins in lower case
      {"The number is seven", "items in all.", true},
      {"Word", "ñame", true},
      // (b) a short completion with a terminal mark
      {"how many are there", "Seven.", true},
      {"how many are there", "Seven", false},
      {"how many are there", "Twenty-five letters, here.", false},  // 26 characters
      {"how many are there", "Twenty-five letters here.", true},    // 25 characters
      // (c) a function word at the end
      {"This is the nature of", "Brahman as described", true},
      {"He spoke to \"the", "Lord", true},
      {"He spoke to the,", "Lord", true},
      {"It was so, Arjuna", "Krishna said", false},
      // terminal endings are never merged
      {"A sentence that ends.", "and more", false},
      {"He said, \xE2\x80\x9CIs it so?\xE2\x80\x9D", "then", false},
      {"He said (so it is!)", "then", false},
      {"Lines | ", "then", false},
      // a new entry is merged by none of the rules but (a)
      {"Q. What is the duty of the", "A. The duty.", false},
      {"Q. And the result of", "Q. Another", false},
      {"Q. And the result of", "a. it is joy.", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_broken_paragraph_pair(c.current, c.next), c.merge)
        << "current: " << c.current << " | next: " << c.next;
  }
}

// Merging continues from the grown paragraph: "one of the lines" then takes "in a row." by rule
// (a), and the result, ending in '.', stops before "Next.".
TEST(RtfPassesTest, MergeKeepsGoingWithTheGrownParagraph) {
  EXPECT_EQ(passes("<p>one of</p><p>the lines</p><p>in a row.</p><p>Next.</p>"),
            "<p>one of the lines in a row.</p><p>Next.</p>");
}

// The list item's paragraph has another parent, so it stays apart although "of" would allow a
// merge. In the second case the <hr/> ends up after the merged paragraph.
TEST(RtfPassesTest, MergeSkipsOtherParentsAndMarkedParagraphs) {
  EXPECT_EQ(passes("<p>in a list of</p><ul><li><p>items</p></li></ul>"),
            "<p>in a list of</p><ul><li><p>items</p></li></ul>");
  // Other elements between paragraphs of one parent do not part them.
  EXPECT_EQ(passes("<p>a list of</p><hr/><p>items</p>"), "<p>a list of items</p><hr>");
}

// Without the break, "and this one." would merge by rule (a). In the second case two empty
// paragraphs, one of them holding only spaces and a tab, still give a single mark on "A".
TEST(RtfPassesTest, EmptyParagraphBecomesSentinelAndIsRemoved) {
  EXPECT_EQ(passes("<p>The first ends without stop</p><p>\xE2\x80\x8B</p><p>and this one.</p>"),
            "<p data-para-break=\"1\">The first ends without stop</p><p>and this one.</p>");
  EXPECT_EQ(passes("<p>A</p><p> \t</p><p></p>"),
            "<p data-para-break=\"1\">A</p>");
}

// By rule (c), "two of" followed by "three" would otherwise merge.
TEST(RtfPassesTest, LineBreaksOfStanzasStay) {
  // A paragraph with text and a line break is a stanza: kept as it is, never
  // merged.
  EXPECT_EQ(passes("<p>one<br/>two of</p><p>three</p>"),
            "<p>one<br>two of</p><p>three</p>");
}

// The double space still matches "CHAPTER ONE", and the old style is replaced, not extended. The
// lower-case paragraph that follows is not merged into the centred one.
TEST(RtfPassesTest, CentredParagraphs) {
  RtfReadings r;
  r.centered = {"CHAPTER ONE", "second line"};
  EXPECT_EQ(passes("<p style=\"color: red\"><strong>CHAPTER  ONE</strong></p><p>continues here</p>", r),
            "<p style=\"text-align: center\"><strong>CHAPTER  ONE</strong></p><p>continues here</p>");
  // A stanza is centred when one of its lines was.
  EXPECT_EQ(passes("<p>first line<br/>\nsecond   line</p>", r),
            "<p style=\"text-align: center\">first line<br>\nsecond   line</p>");
}

// The plain paragraph is rewritten into the Balarama scheme across the <em> boundary. The second
// paragraph only begins with the reading, yet it is tagged, keeps its bytes and gets a capitalised
// font-family.
TEST(RtfPassesTest, BalaramaOutsideLegacyParagraphs) {
  RtfReadings r;
  r.legacy.add("çrí-käñëäya namaù", "indevr");
  EXPECT_EQ(passes("<p>k<em>åñ</em>ëa</p><p>çrí-käñëäya namaù om</p>", r),
            "<p>k<em>ṛṣ</em>ṇa</p>"
            "<p data-legacy-font=\"indevr\" style=\"font-family: 'Indevr'\">çrí-käñëäya namaù om</p>");
}

// The first paragraph shares its first 15 characters with the first two readings and with
// legacy.centered, so it gets the first added font and is centred. "Shorttext." and "Nine char."
// stay untagged and unmerged.
TEST(RtfPassesTest, LegacyMatchingByPrefix) {
  RtfReadings r;
  r.legacy.add("abcdefghijklmnopq", "inbenr");
  r.legacy.add("abcdefghijklmnoZZ", "dravida");  // same first 15: never chosen
  r.legacy.add("short text", "dravida");         // 10 characters
  r.legacy.centered = {"abcdefghijklmnoXX"};
  std::string out = passes(
      "<p>abcdefghijklmno and more</p><p>short text</p><p>Shorttext.</p><p>Nine char.</p>", r);
  // The inbenr paragraph's text begins with private-use bytes, not with its source letters.
  EXPECT_NE(out.find("<p data-legacy-font=\"inbenr\" style=\"text-align: center; font-family: "
                     "'Inbenr'\">\xEF\x81\xA1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<p data-legacy-font=\"dravida\" style=\"font-family: 'Indevr'\">short text"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<p>Shorttext.</p><p>Nine char.</p>"), std::string::npos) << out;
}

TEST(RtfPassesTest, InbenrTextMovesToPrivateUse) {
  RtfReadings r;
  r.legacy.add("àmär sõnär bäìlä", "inbeni");
  std::string out = passes("<p>àmär sõnär bäìlä</p>", r);
  // Every letter and space of the paragraph lands in U+F020..U+F0FF.
  const std::string open = "<p data-legacy-font=\"inbeni\" style=\"font-family: 'Inbenr'\">";
  ASSERT_EQ(out.compare(0, open.size(), open), 0) << out;
  // Subtracting 4 removes the closing "</p>".
  std::string text = out.substr(open.size(), out.size() - open.size() - 4);
  // Any character outside the three-byte range would make the length stop being a multiple of
  // three.
  ASSERT_EQ(text.size() % 3, 0u);
  for (std::size_t i = 0; i < text.size(); i += 3) {
    EXPECT_EQ(static_cast<unsigned char>(text[i]), 0xEF) << i;
    // A lead byte of 0xEF with a second byte from 0x80 to 0x83 spans U+F000..U+F0FF.
    EXPECT_TRUE(static_cast<unsigned char>(text[i + 1]) == 0x80 ||
                static_cast<unsigned char>(text[i + 1]) == 0x81 ||
                static_cast<unsigned char>(text[i + 1]) == 0x82 ||
                static_cast<unsigned char>(text[i + 1]) == 0x83)
        << i;
  }
  // The 16 characters are 4 + 1 + 5 + 1 + 5, counting both spaces.
  EXPECT_EQ(text.size() / 3, 16u);
}

// Both plain neighbours would merge by rule (a), since the next paragraph begins in lower case;
// the legacy paragraph blocks both merges.
TEST(RtfPassesTest, LegacyParagraphIsNotMergedWithPlainText) {
  RtfReadings r;
  r.legacy.add("çrí-käñëäya namaù", "indevr");
  EXPECT_EQ(passes("<p>The mantra reads</p><p>çrí-käñëäya namaù</p><p>and then</p>", r),
            "<p>The mantra reads</p>"
            "<p data-legacy-font=\"indevr\" style=\"font-family: 'Indevr'\">çrí-käñëäya namaù</p>"
            "<p>and then</p>");
}

// The older-encoded lines become the IAST verses, then fold into one data-verse paragraph with
// <br>. The empty paragraph before the verse marks "Before"; the one after is removed without
// marking the verse, and "after" stays apart.
TEST(RtfPassesTest, VerseLinesFoldIntoOneParagraph) {
  RtfReadings r;
  r.verses = {"dharma-kṣetre", "samavetā", "māmakāḥ"};
  EXPECT_EQ(passes("<p>Before</p><p>\xE2\x80\x8B</p><p>dharma-kñetre</p><p>samavetä</p>"
                   "<p>mämakäù</p><p>\xE2\x80\x8B</p><p>after</p>",
                   r),
            "<p data-para-break=\"1\">Before</p>"
            "<p data-verse=\"1\">dharma-kṣetre<br>samavetā<br>māmakāḥ</p><p>after</p>");
}

// <i> folds like <em>. The bold line breaks the run and stays alone, and the 121-character line is
// not folded with "four" and "five".
TEST(RtfPassesTest, CentredItalicLinesFoldUnlessBold) {
  RtfReadings r;
  r.centered = {"one", "two", "three", "bold", "four", "five", std::string(121, 'x')};
  EXPECT_EQ(passes("<p><em>one</em></p><p><em>two</em></p><p><i>three</i></p>"
                   "<p><strong><em>bold</em></strong></p>"
                   "<p><em>four</em></p><p><em>five</em></p>"
                   "<p><em>" + std::string(121, 'x') + "</em></p>",
                   r),
            "<p style=\"text-align: center\"><em>one</em><br><em>two</em><br><i>three</i></p>"
            "<p style=\"text-align: center\"><strong><em>bold</em></strong></p>"
            "<p style=\"text-align: center\"><em>four</em><br><em>five</em></p>"
            "<p style=\"text-align: center\"><em>" + std::string(121, 'x') + "</em></p>");
}

// Bare text is wrapped in <p> and escaped, unclosed tags are closed, and each of the two bad bytes
// becomes its own three-byte replacement character.
TEST(RtfPassesTest, MalformedHtmlNeverFails) {
  EXPECT_EQ(passes(""), "");
  EXPECT_EQ(passes("<p>unclosed <em>tags"), "<p>unclosed <em>tags</em></p>");
  EXPECT_EQ(passes("a < b & c"), "<p>a &lt; b &amp; c</p>");
  EXPECT_EQ(passes(std::string("\xFF\xFE bad bytes")), "<p>\xEF\xBF\xBD\xEF\xBF\xBD bad bytes</p>");
}

}  // namespace
}  // namespace ombrel
