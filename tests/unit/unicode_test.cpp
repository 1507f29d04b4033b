#include "ombrel/core/unicode.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace ombrel {
namespace {

TEST(Utf8Test, ReplacesMaximalSubparts) {
  struct Case {
    std::string input;
    std::string want;
  };
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xe0\xa4\xa7", "\xe0\xa4\xa7"},                 // ध stays
      {"a\xff" "b", "a" + r + "b"},                      // stray byte
      {"\xc0\xaf", r + r},                               // overlong lead
      {"\xe0\xa4", r},                                   // truncated: one subpart
      {"\xed\xa0\x80", r + r + r},                       // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},               // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},          // emoji stays
      {"\xe2\x82x", r + "x"},                            // cut by ASCII
      {r, r},                                            // U+FFFD itself is valid
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, to_valid_utf8(c.input)) << "input bytes: " << c.input.size();
    EXPECT_EQ(c.input == c.want, is_valid_utf8(c.input)) << "input bytes: " << c.input.size();
  }
}

TEST(Utf8Test, CountsAndCutsInCodePoints) {
  const std::string text = "a\xe0\xa6\x86\xe0\xa6\xae" "b\xf0\x9f\x98\x80";  // a আ ম b 😀
  EXPECT_EQ(5u, code_point_count(text));
  EXPECT_EQ("\xe0\xa6\x86\xe0\xa6\xae", utf8_cut(text, 1, 2));
  EXPECT_EQ("b\xf0\x9f\x98\x80", utf8_cut(text, 3));
  EXPECT_EQ("", utf8_cut(text, 9, 2));
  EXPECT_EQ(text, utf8_prefix(text, 100));
  EXPECT_EQ(text.size(), utf8_offset(text, 5));
  EXPECT_EQ(std::u32string(U"a\u0986\u09aeb\U0001F600"), utf8_to_code_points(text));
  EXPECT_EQ(text, code_points_to_utf8(utf8_to_code_points(text)));
}

TEST(WhitespaceTest, StripsTheUnicodeSet) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"\xc2\xa0x\xc2\xa0", "x"},                  // no-break space
      {"\xe3\x80\x80x\xe2\x80\xa8", "x"},          // ideographic space, line separator
      {"\x1cx\x1f", "x"},                          // FS and US count as space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},          // zero-width space does not
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},          // nor does the BOM
      {" a b ", "a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, strip_space(c.input)) << "input: \"" << c.input << '"';
  }
  EXPECT_TRUE(is_blank("\xc2\xa0 \n"));
  EXPECT_FALSE(is_blank(" x "));
  const auto words = split_space(" a\xc2\xa0" "bc\t d ");
  ASSERT_EQ(3u, words.size());
  EXPECT_EQ("a", words[0]);
  EXPECT_EQ("bc", words[1]);
  EXPECT_EQ("d", words[2]);
}

TEST(WhitespaceTest, PatternClassMatchesTheSameSet) {
  const Regex space(std::string("^[") + kSpaceClass + "]$");
  for (char32_t cp = 0; cp < 0x3100; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    append_utf8(cp, &s);
    EXPECT_EQ(is_space(cp), space.contains(s)) << "code point " << std::hex << cp;
  }
}

TEST(NormalizationTest, ComposesAndDecomposes) {
  EXPECT_EQ("\xc4\x81", nfc("a\xcc\x84"));                         // a + macron -> ā
  EXPECT_EQ("a\xcc\x84", nfd("\xc4\x81"));
  EXPECT_EQ("\xe0\xa7\x8b", nfc("\xe0\xa7\x87\xe0\xa6\xbe"));      // Bengali o sign
  EXPECT_EQ("\xe0\xa4\x95\xe0\xa4\xbc", nfc("\xe0\xa5\x98"));      // क़ is excluded from composition
  EXPECT_EQ("a\xef\xbf\xbd", nfc("a\xff"));                        // ill-formed read as U+FFFD
}

// is_nfc lets callers skip nfc's copy; it must say yes exactly when nfc
// would give the text back unchanged.
TEST(NormalizationTest, IsNfcAgreesWithNfc) {
  for (const char* s : {"", "plain ascii", "\xc4\x81", "a\xcc\x84", "\xe0\xa7\x8b",
                        "\xe0\xa7\x87\xe0\xa6\xbe", "\xe0\xa5\x98", "\xe0\xa4\x95\xe0\xa4\xbc",
                        "a\xff", "\xed\xa0\x80", "\xef\xbf\xbd"}) {
    EXPECT_EQ(nfc(s) == s, is_nfc(s)) << s;
  }
  EXPECT_FALSE(is_nfc("a\xff"));  // nfc repairs it, so it is not left as it is
}

TEST(CaseTest, MapsFullCase) {
  EXPECT_EQ("text-align: center", to_lower("TEXT-Align: CENTER"));
  EXPECT_EQ("\xc4\x81", to_lower("\xc4\x80"));                     // Ā -> ā
  EXPECT_EQ("STRASSE", to_upper("stra\xc3\x9f" "e"));              // ß -> SS
  EXPECT_EQ("strasse", case_fold("STRA\xc3\x9f" "E"));
}

TEST(RegexTest, SearchesWithUnicodeClassesAndGroups) {
  const Regex word("[\\w\\p{M}]+");
  RegexMatch m;
  const std::string text = "  \xe0\xa4\xa7\xe0\xa4\xb0\xe0\xa5\x8d\xe0\xa4\xae x";  // धर्म
  ASSERT_TRUE(word.search(text, &m));
  EXPECT_EQ("\xe0\xa4\xa7\xe0\xa4\xb0\xe0\xa5\x8d\xe0\xa4\xae", m.group(text, 0));

  const Regex align("text-align\\s*:\\s*(center|right)|(justify)", PCRE2_CASELESS);
  const std::string style = "color: red; TEXT-ALIGN : Right";
  ASSERT_TRUE(align.search(style, &m));
  EXPECT_EQ("Right", m.group(style, 1));
  EXPECT_FALSE(m.has_group(2));
  EXPECT_FALSE(align.search(style, &m, style.size()));
  EXPECT_FALSE(align.search(style, &m, style.size() + 1));
}

TEST(RegexTest, IllFormedSubjectNeverMatches) {
  const Regex any(".");
  EXPECT_FALSE(any.contains("a\xff"));
  EXPECT_EQ("a\xff", any.replace_all("a\xff", "z"));
}

TEST(RegexTest, ReplacesAllLiterally) {
  const Regex spaces("[ \\t]+");
  EXPECT_EQ("a b c", spaces.replace_all("a \t b\t\tc", " "));
  EXPECT_EQ("", spaces.replace_all("", " "));
  const Regex runs("\\n{3,}");
  EXPECT_EQ("a\n\nb\n \n\nc", runs.replace_all("a\n\n\n\nb\n \n\nc", "\n\n"));
  const Regex letter("a");
  EXPECT_EQ("$1$1", letter.replace_all("aa", "$1"));
  // A long replacement overflows the first guess of the output size.
  EXPECT_EQ(std::string(3000, 'x'), letter.replace_all("aaa", std::string(1000, 'x')));
}

TEST(RegexTest, BadPatternThrows) {
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
}

}  // namespace
}  // namespace ombrel
