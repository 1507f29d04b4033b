/*
 * Checks the RTF helpers for legacy Indic fonts against small hand-built documents. Text in the
 * Balarama encoding is mapped to IAST one character per pass, and Windows-1252 characters are
 * moved into the U+F000 private-use block. Stretches of RTF are reduced to plain text, and the
 * body is found after the colour table. The helpers collect the body's centred paragraphs,
 * paragraphs set in legacy fonts with a lowercase font key, and short verse stanzas. Font keys are
 * mapped to display families.
 */
#include "ombrel/processing/rtf_legacy_fonts.h"

#include <gtest/gtest.h>

#include <string>

#include "ombrel/core/unicode.h"

namespace ombrel {
namespace {

// An RTF document with the usual head, then `body`.
std::string rtf_doc(const std::string& body, const std::string& fonts = "{\\f0 Times;}") {
  // The body comes after the colour table because the body starts at the first \pard after it. The
  // default table declares only f0 Times, which no legacy-font test treats as legacy.
  return "{\\rtf1\\ansi{\\fonttbl" + fonts + "}{\\colortbl;\\red0\\green0\\blue0;}\n" + body + "}";
}

// The mapping is applied once per character. A Latin é also becomes ī, while characters outside
// the mapping, such as ß, ø and æ, pass through unchanged.
TEST(BalaramaTest, KnownInputs) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"tä", "tā"},
      {"Äbc", "Ābc"},
      {"ï", "ñ"},  // one pass: the ñ it becomes is not turned into ṣ
      {"ñ", "ṣ"},
      {"café", "cafī"},  // a French é in ordinary text too
      {"çré kåñëa", "śrī kṛṣṇa"},
      {"ÉÎÜÅÈÛÌÏÑÖÒËÇÀÙ", "ĪĪŪṚṜḸṄÑṢṬḌṆŚṀḤ"},
      {"îüèÿûìöòëàù", "īūṝḷḹṅṭḍṇṁḥ"},
      {"ö plain ASCII", "ṭ plain ASCII"},
      {"no change: ß ø æ", "no change: ß ø æ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(balarama_to_iast(c.input), c.want) << "input: " << c.input;
  }
}

// Each character that has a Windows-1252 byte from 32 up moves to U+F000 plus that byte; € is byte
// 0x80, so it lands on U+F080. Characters below 32, U+0081 (which has no Windows-1252 byte) and
// characters outside the code page stay as they are.
TEST(PrivateUseShiftTest, MovesWindows1252Characters) {
  EXPECT_EQ(shift_to_private_use(" "), "\xEF\x80\xA0");      // U+F020
  EXPECT_EQ(shift_to_private_use("é"), "\xEF\x83\xA9");      // U+F0E9
  EXPECT_EQ(shift_to_private_use("€"), "\xEF\x82\x80");      // 0x80 -> U+F080
  EXPECT_EQ(shift_to_private_use("ÿ"), "\xEF\x83\xBF");      // U+F0FF
  EXPECT_EQ(shift_to_private_use("\n"), "\n");               // below 32: stays
  EXPECT_EQ(shift_to_private_use("\xC2\x81"), "\xC2\x81");   // U+0081: undefined byte
  EXPECT_EQ(shift_to_private_use("क"), "क");                 // outside Windows-1252
  // Every defined byte from 32 to 255 lands in U+F020..U+F0FF: 219 of them.
  int shifted = 0;
  // Of the 224 bytes from 32 to 255, the five that Windows-1252 leaves undefined decode to the
  // replacement character and are skipped, which leaves 219.
  for (int b = 32; b < 256; ++b) {
    char32_t cp = windows_1252_char(static_cast<unsigned char>(b));
    if (cp == kReplacementChar) continue;
    std::string one;
    append_utf8(cp, &one);
    std::u32string out = utf8_to_code_points(shift_to_private_use(one));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], 0xF000u + b) << "byte " << b;
    ++shifted;
  }
  EXPECT_EQ(shifted, 219);
}

// Control words lose their numeric argument, even a negative one, and one delimiting space. An
// escaped line end becomes a blank, braces escaped or not are removed, and \'hh is decoded as
// Windows-1252. Other control symbols stay, and whitespace collapses and is trimmed.
TEST(RtfStretchTextTest, StepsInOrder) {
  struct Case {
    const char* stretch;
    const char* want;
  };
  const Case cases[] = {
      {"\\b Bold\\b0  text", "Bold text"},
      {"a\\\nb", "a b"},
      {"a\\\r\nb", "a b"},
      {"\\{braces\\}", "braces"},  // escaped braces go with the others
      {"caf\\'e9 \\'93q\\'94", "café “q”"},
      {"\\'81", "\xEF\xBF\xBD"},  // undefined byte
      {"x\\~y", "x\\~y"},         // other control symbols stay
      {"\\fs-24 minus", "minus"},
      {"  many   spaces  ", "many spaces"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rtf_stretch_text(c.stretch), c.want) << "stretch: " << c.stretch;
  }
  // The legacy order decodes \'hh first and keeps a backslash before a line end.
  EXPECT_EQ(rtf_legacy_stretch_text("\\f1 \\'e7r\\'ed\\par"), "çrí");
  EXPECT_EQ(rtf_legacy_stretch_text("a\\\nb"), "a\\ b");
  // The decoded backslash joins "par" into a control word, which is then stripped together with
  // its space.
  EXPECT_EQ(rtf_legacy_stretch_text("\\'5cpar x"), "x");  // \'5c is a backslash
}

// The body runs from the first \pard after the colour table to the end of the text. With no table,
// it runs from the first \pard. With a table but no later \pard, the body is empty.
TEST(RtfBodyTest, StartsAtFirstPardAfterColorTable) {
  EXPECT_EQ(rtf_body("{\\rtf1\\pard a{\\colortbl;}\\pard b}"), "\\pard b}");
  EXPECT_EQ(rtf_body("{\\rtf1\\pard a\\par}"), "\\pard a\\par}");
  EXPECT_EQ(rtf_body("{\\rtf1{\\colortbl;}\\pard}"), "\\pard}");
  EXPECT_EQ(rtf_body("{\\rtf1{\\colortbl;} no paragraphs}"), "");
}

// Only style 15 carries \qc in the stylesheet, and \s150 is not read as \s15. The last centred
// paragraph is decoded and mapped from Balarama, so \'e7r\'e9 comes out as śrī.
TEST(CenteredTextsTest, QcAndCentredStyles) {
  std::string rtf =
      "{\\rtf1{\\stylesheet{\\s0 Normal;}{\\s15\\qc\\b Title;}{\\s16\\ql Left;}}"
      "{\\colortbl;}\n"
      "\\pard\\qc\\b CHAPTER ONE\\par\n"
      "\\pard\\s15 By Style\\par\n"
      "\\pard\\s16 Left Style\\par\n"
      "\\pard\\s150 Not style fifteen\\par\n"
      "\\pard plain text\\par\n"
      "\\pard\\qc \\'e7r\\'e9\\par}";
  EXPECT_EQ(_get_centered_style_nums(rtf), (std::set<std::string>{"15"}));
  EXPECT_EQ(_get_rtf_centered_texts(rtf), (TextSet{"CHAPTER ONE", "By Style", "śrī"}));
}

// The stylesheet has to open with a brace to be read. Without a body, no centred paragraph is
// found.
TEST(CenteredTextsTest, NoStylesheetOrNoBody) {
  EXPECT_TRUE(_get_centered_style_nums("{\\rtf1 \\qc}").empty());
  EXPECT_TRUE(_get_centered_style_nums("\\stylesheet{\\s1\\qc x;}").empty());
  EXPECT_TRUE(_get_rtf_centered_texts("{\\rtf1 \\qc no paragraph}").empty());
  // An unclosed stylesheet ends with the text.
  EXPECT_EQ(_get_centered_style_nums("{\\stylesheet{\\s3\\qc A;}{\\s4"),
            (std::set<std::string>{"3"}));
}

// f1 and f2 name legacy fonts, keyed in lowercase with the -Bold suffix dropped. \f12 is not read
// as \f1. Legacy texts keep their raw characters, and a centred legacy paragraph also goes into
// centered.
TEST(LegacyTextsTest, FontTableAndParagraphs) {
  std::string rtf = rtf_doc(
      "\\pard\\f1 \\'e7r\\'ed-k\\'e4\\'f1\\'eb\\'e4ya\\par\n"
      "\\pard\\qc\\f2 \\'e0m\\'e4r s\\'f5n\\'e4r\\par\n"
      "\\pard\\f0 English text\\par\n"
      "\\pard\\f12 font twelve is not font one\\par\n"
      "\\pard\\f1 \\'e7r\\'ed-k\\'e4\\'f1\\'eb\\'e4ya\\f3 again\\par\n",
      "{\\f0 Times;}{\\f1\\fnil\\fcharset0 Indevr;}{\\f2\\fnil InBenR-Bold;}{\\f12 Arial;}"
      "{\\f3 RM Devanagari;}");
  LegacyTexts legacy = _get_rtf_indevr_para_texts(rtf);
  ASSERT_EQ(legacy.entries().size(), 3u);
  EXPECT_EQ(legacy.entries()[0], (std::pair<std::string, std::string>{"çrí-käñëäya", "indevr"}));
  EXPECT_EQ(legacy.entries()[1], (std::pair<std::string, std::string>{"àmär sõnär", "inbenr"}));
  // The first switch of a paragraph names its font.
  EXPECT_EQ(legacy.entries()[2],
            (std::pair<std::string, std::string>{"çrí-käñëäya again", "indevr"}));
  EXPECT_EQ(legacy.centered, (TextSet{"àmär sõnär"}));
}

// The text "first" occurs twice. Its entry keeps its first place but takes the font of its later
// paragraph, dravida.
TEST(LegacyTextsTest, LaterEntryWinsAndRepeatedTextKeepsItsPlace) {
  std::string rtf = rtf_doc(
      "\\pard\\f1 first\\par\\pard\\f2 second\\par\\pard\\f2 first\\par",
      "{\\f1 Indevr;}{\\f2 Dravida;}{\\f1 Shiksha;}");
  LegacyTexts legacy = _get_rtf_indevr_para_texts(rtf);
  ASSERT_EQ(legacy.entries().size(), 2u);
  EXPECT_EQ(legacy.entries()[0], (std::pair<std::string, std::string>{"first", "dravida"}));
  EXPECT_EQ(legacy.entries()[1], (std::pair<std::string, std::string>{"second", "dravida"}));
}

// The first case has no legacy font in the table at all.
TEST(LegacyTextsTest, NoLegacyFontGivesNothing) {
  EXPECT_TRUE(_get_rtf_indevr_para_texts(rtf_doc("\\pard\\f0 text\\par")).empty());
  // A font name outside the first 4000 characters is not looked at.
  std::string late = "{\\rtf1" + std::string(4000, ' ') + "{\\fonttbl{\\f1 Indevr;}}"
                     "{\\colortbl;}\\pard\\f1 text\\par}";
  EXPECT_TRUE(_get_rtf_indevr_para_texts(late).empty());
  // A name after a ; of another entry does not count.
  EXPECT_TRUE(
      _get_rtf_indevr_para_texts(rtf_doc("\\pard\\f1 x\\par", "{\\f1 Times;}{Indevr;}")).empty());
}

// A stanza is a run of non-empty short paragraphs that opens after an empty paragraph and is
// closed by another empty one or by the end of the text. Its lines are mapped from Balarama, so
// \'f1 becomes ṣ. An 81-character line in the run discards the whole stanza.
TEST(VerseTextsTest, StanzaNeedsAnEmptyParagraphBefore) {
  std::string stanza = rtf_doc(
      "\\pard Prose before\\par\\pard\\par"
      "\\pard dharma-k\\'f1etre\\par\\pard samavet\\'e4\\par\\pard m\\'e4mak\\'e4\\par"
      "\\pard\\par\\pard After\\par");
  EXPECT_EQ(_get_rtf_verse_texts(stanza), (TextSet{"dharma-kṣetre", "samavetā", "māmakā"}));

  // The body begins at a paragraph start: the empty piece before it opens a
  // stanza of the document's first lines.
  EXPECT_EQ(_get_rtf_verse_texts(rtf_doc("\\pard one\\par\\pard two\\par")),
            (TextSet{"one", "two"}));
  EXPECT_TRUE(_get_rtf_verse_texts(rtf_doc("\\pard " + std::string(81, 'a') + "\\par\\pard two\\par"))
                  .empty());

  // The end of the text closes a candidate as well.
  EXPECT_EQ(_get_rtf_verse_texts(rtf_doc("\\pard x\\par\\pard\\par\\pard a\\par\\pard b\\par")),
            (TextSet{"a", "b"}));
}

// Seven lines, one line of 81 characters, or a lone line each give nothing. A line of exactly 80
// characters still counts.
TEST(VerseTextsTest, TooManyOrTooLongLinesGiveNothing) {
  std::string seven = "\\pard x\\par\\pard\\par";
  for (int i = 0; i < 7; ++i) seven += "\\pard line " + std::to_string(i) + "\\par";
  seven += "\\pard\\par";
  EXPECT_TRUE(_get_rtf_verse_texts(rtf_doc(seven)).empty());

  std::string long_line = "\\pard x\\par\\pard\\par\\pard a\\par\\pard " + std::string(81, 'b') +
                          "\\par\\pard c\\par\\pard\\par";
  EXPECT_TRUE(_get_rtf_verse_texts(rtf_doc(long_line)).empty());

  std::string eighty = "\\pard x\\par\\pard\\par\\pard a\\par\\pard " + std::string(80, 'b') +
                       "\\par\\pard\\par";
  EXPECT_EQ(_get_rtf_verse_texts(rtf_doc(eighty)).size(), 2u);

  std::string single = "\\pard x\\par\\pard\\par\\pard alone\\par\\pard\\par";
  EXPECT_TRUE(_get_rtf_verse_texts(rtf_doc(single)).empty());
}

// Blanks, tabs, newlines and the no-break space collapse into one blank and the ends are trimmed.
// A zero-width space is kept as text.
TEST(CollapseTextTest, KnownInputs) {
  EXPECT_EQ(collapse_text(""), "");
  EXPECT_EQ(collapse_text("  a \t\n b\xC2\xA0" "c  "), "a b c");
  EXPECT_EQ(collapse_text("a\xE2\x80\x8B"), "a\xE2\x80\x8B");  // a zero-width space is no blank
}

// inbeni shares the Inbenr family and shiksha shares Indevr. Each family comes back in single
// quotes. inbeni counts as a private-use key and dravida does not.
TEST(LegacyDisplayTest, FamiliesAndPrivateUseKeys) {
  EXPECT_EQ(legacy_display_family("inbenr"), "'Inbenr'");
  EXPECT_EQ(legacy_display_family("inbeni"), "'Inbenr'");
  EXPECT_EQ(legacy_display_family("indevr"), "'Indevr'");
  EXPECT_EQ(legacy_display_family("shiksha"), "'Indevr'");
  EXPECT_TRUE(is_private_use_key("inbeni"));
  EXPECT_FALSE(is_private_use_key("dravida"));
}

}  // namespace
}  // namespace ombrel
