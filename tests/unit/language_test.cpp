/*
 * Checks language detection for ingested text. detect(text) returns one of en, hi, bn or kn. It
 * first tries detect_by_script, which answers only when one Indic script holds more than a fifth
 * of the characters. Otherwise it asks the statistical identifier and maps that code through
 * language_from_identified. A supported override passed to detect wins over both. Text with no
 * Indic letters, including empty, blank, symbol-only and ill-formed input, is expected to come
 * back as en.
 */
#include "ombrel/ingestion/language.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/real_testdata.h"
#include "tests/support/text.h"

namespace ombrel {
namespace {

const char kEnglish[] =
    "The library keeps scriptural and philosophical texts and lets a reader search them by "
    "their words and ask questions about them.";
const char kHindi[] =
    "\xe0\xa4\xaf\xe0\xa4\xb9 \xe0\xa4\x8f\xe0\xa4\x95 \xe0\xa4\xaa\xe0\xa5\x81\xe0\xa4\xb8"
    "\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa4\x95\xe0\xa4\xbe\xe0\xa4\xb2\xe0\xa4\xaf \xe0\xa4\xb9"
    "\xe0\xa5\x88 \xe0\xa4\x9c\xe0\xa4\xb9\xe0\xa4\xbe\xe0\xa4\x81 \xe0\xa4\xb9\xe0\xa4\xae "
    "\xe0\xa4\xaa\xe0\xa5\x81\xe0\xa4\xb0\xe0\xa4\xbe\xe0\xa4\xa8\xe0\xa5\x87 \xe0\xa4\x97"
    "\xe0\xa5\x8d\xe0\xa4\xb0\xe0\xa4\x82\xe0\xa4\xa5 \xe0\xa4\xaa\xe0\xa4\xa2\xe0\xa4\xa4"
    "\xe0\xa5\x87 \xe0\xa4\xb9\xe0\xa5\x88\xe0\xa4\x82\xe0\xa5\xa4";  // यह एक पुस्तकालय है जहाँ हम पुराने ग्रंथ पढ़ते हैं।
// The Latin words in parentheses leave the Bengali letters above the script share, so the script
// still decides bn.
const char kBengaliWithEnglish[] =
    "\xe0\xa6\x86\xe0\xa6\xae\xe0\xa6\xbe\xe0\xa6\xb0 \xe0\xa6\xb8\xe0\xa7\x8b\xe0\xa6\xa8"
    "\xe0\xa6\xbe\xe0\xa6\xb0 \xe0\xa6\xac\xe0\xa6\xbe\xe0\xa6\x82\xe0\xa6\xb2\xe0\xa6\xbe, "
    "\xe0\xa6\x86\xe0\xa6\xae\xe0\xa6\xbf \xe0\xa6\xa4\xe0\xa7\x8b\xe0\xa6\xae\xe0\xa6\xbe"
    "\xe0\xa6\xaf\xe0\xa6\xbc \xe0\xa6\xad\xe0\xa6\xbe\xe0\xa6\xb2\xe0\xa7\x8b\xe0\xa6\xac"
    "\xe0\xa6\xbe\xe0\xa6\xb8\xe0\xa6\xbf (Tagore, Gitanjali)";  // আমার সোনার বাংলা, আমি তোমায় ভালোবাসি
const char kKannada[] =
    "\xe0\xb2\x95\xe0\xb2\xa8\xe0\xb3\x8d\xe0\xb2\xa8\xe0\xb2\xa1 \xe0\xb2\xa8\xe0\xb2\xbe"
    "\xe0\xb2\xa1\xe0\xb3\x81";  // ಕನ್ನಡ ನಾಡು
// The script test reports this Devanagari sample as hi. identify_language, with its full tables,
// reports sa for it.
const char kSanskrit[] =
    "\xe0\xa4\xa7\xe0\xa4\xb0\xe0\xa5\x8d\xe0\xa4\xae\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7"
    "\xe0\xa5\x87\xe0\xa4\xa4\xe0\xa5\x8d\xe0\xa4\xb0\xe0\xa5\x87 \xe0\xa4\x95\xe0\xa5\x81"
    "\xe0\xa4\xb0\xe0\xa5\x81\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7\xe0\xa5\x87\xe0\xa4\xa4"
    "\xe0\xa5\x8d\xe0\xa4\xb0\xe0\xa5\x87";  // धर्मक्षेत्रे कुरुक्षेत्रे
// Marathi: माझे नाव राम आहे आणि मी पुण्यात राहतो. मला मराठी भाषा आवडते.
const char* const kMarathiWords[] = {
    "\xe0\xa4\xae\xe0\xa4\xbe\xe0\xa4\x9d\xe0\xa5\x87", "\xe0\xa4\xa8\xe0\xa4\xbe\xe0\xa4\xb5",
    "\xe0\xa4\xb0\xe0\xa4\xbe\xe0\xa4\xae", "\xe0\xa4\x86\xe0\xa4\xb9\xe0\xa5\x87",
    "\xe0\xa4\x86\xe0\xa4\xa3\xe0\xa4\xbf", "\xe0\xa4\xae\xe0\xa5\x80",
    "\xe0\xa4\xaa\xe0\xa5\x81\xe0\xa4\xa3\xe0\xa5\x8d\xe0\xa4\xaf\xe0\xa4\xbe\xe0\xa4\xa4",
    "\xe0\xa4\xb0\xe0\xa4\xbe\xe0\xa4\xb9\xe0\xa4\xa4\xe0\xa5\x8b.",
    "\xe0\xa4\xae\xe0\xa4\xb2\xe0\xa4\xbe", "\xe0\xa4\xae\xe0\xa4\xb0\xe0\xa4\xbe\xe0\xa4\xa0\xe0\xa5\x80",
    "\xe0\xa4\xad\xe0\xa4\xbe\xe0\xa4\xb7\xe0\xa4\xbe", "\xe0\xa4\x86\xe0\xa4\xb5\xe0\xa4\xa1\xe0\xa4\xa4\xe0\xa5\x87."};

// Joins the words with gap between neighbours only, never before the first or after the last. With
// one space this is ordinary prose. With 24 spaces, the 11 gaps add 264 spaces and push the
// Devanagari share under a fifth.
std::string marathi(const std::string& gap) {
  std::string out;
  for (const char* w : kMarathiWords) {
    if (!out.empty()) out += gap;
    out += w;
  }
  return out;
}

TEST(DetectTest, KnownTexts) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // Each case calls detect with no override. The expected value goes first so the failure message
  // shows it next to the case name.
  const Case cases[] = {
      {"English", kEnglish, "en"},
      {"Hindi", kHindi, "hi"},
      {"Bengali with a few English words", kBengaliWithEnglish, "bn"},
      {"Kannada, two words", kKannada, "kn"},
      {"Sanskrit in Devanagari is hi", kSanskrit, "hi"},
      {"Marathi in Devanagari is hi by script", marathi(" "), "hi"},
      {"short Latin text", "hello", "en"},
      {"19 characters, no identifier asked", "abcdefghij klmnopqrs", "en"},
      {"empty", "", "en"},
      {"blank", " \n\t ", "en"},
      {"digits and punctuation", "1.1 -- 2.47 !!! ??? 33", "en"},
      {"ill-formed bytes", "\xff\xfe\xfd\xfc", "en"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, detect(c.text)) << c.name;
  }
}

// An override is taken only when it is exactly a supported code, whatever the text says. Unknown
// codes and upper-case codes are ignored, so the match is case-sensitive. An empty override means
// none.
TEST(DetectTest, OverrideWinsOnlyWhenSupported) {
  EXPECT_EQ("sa", detect(kEnglish, "sa"));
  EXPECT_EQ("sa", detect(kBengaliWithEnglish, "sa"));
  EXPECT_EQ("en", detect(kHindi, "en"));
  EXPECT_EQ("hi", detect(kHindi, "xx"));
  EXPECT_EQ("hi", detect(kHindi, "SA"));
  EXPECT_EQ("bn", detect(kBengaliWithEnglish, ""));
}

// Ties go to Bengali or Kannada over Devanagari. A script needs strictly more than a fifth of all
// characters, and spaces and Latin letters count in the whole.
TEST(DetectByScriptTest, SharesAndTies) {
  const std::string bn = "\xe0\xa6\x95";  // ক
  const std::string hi = "\xe0\xa4\x95";  // क
  const std::string kn = "\xe0\xb2\x95";  // ಕ
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // Shares are counted in characters, not bytes. Ten three-byte Kannada letters plus forty x give
  // 10 of 50, exactly a fifth, so the answer is empty. Eleven give 11 of 51, so the answer is kn.
  // The range case holds the first and last code points of the Bengali block.
  const Case cases[] = {
      {"no Indic letters", "plain words", ""},
      {"Bengali equals Devanagari, both above a fifth", repeat(bn, 5) + repeat(hi, 5), "bn"},
      {"Kannada equals Devanagari", repeat(hi, 5) + repeat(kn, 5) + "xx", "kn"},
      {"more Devanagari than Bengali", repeat(bn, 4) + repeat(hi, 5), "hi"},
      {"exactly a fifth is not enough", repeat(kn, 10) + std::string(40, 'x'), ""},
      {"just above a fifth", repeat(kn, 11) + std::string(40, 'x'), "kn"},
      {"spaces count in the whole", repeat(hi + "    ", 10), ""},
      {"range bounds are inclusive", "\xe0\xa6\x80\xe0\xa7\xbf", "bn"},  // U+0980, U+09FF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, detect_by_script(c.text)) << c.name;
  }
}

// When the script test is silent, detect gives whatever detect_statistically gives. Four copies of
// the English text outweigh the Kannada, which yields en.
TEST(DetectTest, LowScriptShareFallsToTheIdentifier) {
  // A fifth of Kannada letters or less: the statistical answer decides.
  const std::string text = std::string(kKannada) + " " + kEnglish;
  EXPECT_EQ("", detect_by_script(text));
  EXPECT_EQ(detect_statistically(text), detect(text));
  const std::string mostly_english = std::string(kKannada) + " " + repeat(kEnglish, 4);
  EXPECT_EQ("", detect_by_script(mostly_english));
  EXPECT_EQ("en", detect(mostly_english));

  // Marathi with wide gaps: too little Devanagari for the script test, and
  // the identifier's "mr" is reported as "hi".
  const std::string spaced = marathi(std::string(24, ' '));
  EXPECT_EQ("", detect_by_script(spaced));
  // The raw identifier code is mr. detect reports it as hi through the mapping tested below.
  EXPECT_EQ("mr", identify_language(spaced));
  EXPECT_EQ("hi", detect(spaced));
}

// Only en, bn, kn and hi pass through, and mr becomes hi. Every other code, including sa, un and
// empty, maps to en, even though sa is accepted as an override.
TEST(LanguageFromIdentifiedTest, MapsToSupportedCodes) {
  struct Case {
    const char* code;
    const char* want;
  };
  const Case cases[] = {{"en", "en"}, {"bn", "bn"}, {"kn", "kn"}, {"hi", "hi"}, {"mr", "hi"},
                        {"sa", "en"}, {"ne", "en"}, {"as", "en"}, {"un", "en"}, {"", "en"}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, language_from_identified(c.code)) << c.code;
  }
}

// identify_language returns unmapped codes, so empty text gives un here, not en.
TEST(IdentifyLanguageTest, UsesTheFullTables) {
  // The small tables do not know Sanskrit; the full ones do.
  EXPECT_EQ("sa", identify_language(kSanskrit));
  EXPECT_EQ("un", identify_language(""));
}

// Each file is read as raw bytes from the real test-data directory. The Sanskrit file expects hi
// because its script decides before the identifier.
TEST(DetectRealFilesTest, KnownLanguages) {
  struct Case {
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"bn/gitanjali_1.txt", "bn"},
      {"kn/ponna_shantipurana_excerpt_kannada.txt", "kn"},
      {"hi/ramcharitmanas_kishkindha_doha_awadhi.txt", "hi"},
      {"sa/bhagavadgita_ch12_devanagari.txt", "hi"},
      {"en/rigveda_griffith_01001.txt", "en"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path = real_testdata_dir("txt") / c.file;
    if (!std::filesystem::exists(path)) {
      // GTEST_SKIP ends the whole test at the first missing file. Files checked before it keep
      // their results.
      GTEST_SKIP() << "no real test data at " << path;
    }
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses make this a variable holding the whole stream, not a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(c.want, detect(text)) << c.file;
  }
}

}  // namespace
}  // namespace ombrel
