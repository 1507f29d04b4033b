#include "ombrel/ingestion/transliteration.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(HasIastLettersTest, OnlyTheMarkedLetters) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"rama krishna", false},
      {"r\xc4\x81ma", true},            // rāma
      {"\xc4\x80tman", true},           // Ātman: a capital Ā alone counts
      {"\xe1\xb9\x81", true},           // ṁ
      {"\xe1\xb8\xbb", true},           // ḻ
      {"\xe1\xb9\x82", false},          // Ṃ: capital not in the set
      {"\xe1\xb8\xa4", false},          // Ḥ
      {"\xe1\xb9\x80", false},          // Ṁ
      {"\xe1\xb8\xb9", false},          // ḹ is transliterated but shows nothing
      {"ra\xcc\x84ma", false},          // a + combining macron is not the precomposed ā
      {"caf\xc3\xa9", false},           // é
      {"\xe0\xa4\xa7\xe0\xa4\xb0", false},  // Devanagari
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, has_iast_letters(c.text)) << c.text;
  }
}

TEST(IastToDevanagariTest, LetterByLetter) {
  struct Case {
    const char* iast;
    const char* want;
  };
  const Case cases[] = {
      // Bhagavad Gita 1.1
      {"dharmak\xe1\xb9\xa3" "etre kuruk\xe1\xb9\xa3" "etre samavet\xc4\x81 yuyutsava\xe1\xb8\xa5 |\n"
       "m\xc4\x81mak\xc4\x81\xe1\xb8\xa5 p\xc4\x81\xe1\xb9\x87\xe1\xb8\x8d" "av\xc4\x81\xc5\x9b caiva kim "
       "akurvata sa\xc3\xb1jaya ||",
       "धर्मक्षेत्रे कुरुक्षेत्रे समवेता युयुत्सवः ।\nमामकाः पाण्डवाश् चैव किम् अकुर्वत सञ्जय ॥"},
      // Bhagavad Gita 2.47, first line, with its number
      {"karma\xe1\xb9\x87y ev\xc4\x81" "dhik\xc4\x81ras te m\xc4\x81 phale\xe1\xb9\xa3u kad\xc4\x81" "cana "
       "|| 2.47 ||",
       "कर्मण्य् एवाधिकारस् ते मा फलेषु कदाचन ॥ २.४७ ॥"},
      // Every vowel alone and after k.
      {"a \xc4\x81 i \xc4\xab u \xc5\xab \xe1\xb9\x9b \xe1\xb9\x9d \xe1\xb8\xb7 \xe1\xb8\xb9 e ai o au",
       "अ आ इ ई उ ऊ ऋ ॠ ऌ ॡ ए ऐ ओ औ"},
      {"ka k\xc4\x81 ki k\xc4\xab ku k\xc5\xab k\xe1\xb9\x9b k\xe1\xb9\x9d k\xe1\xb8\xb7 k\xe1\xb8\xb9 ke "
       "kai ko kau",
       "क का कि की कु कू कृ कॄ कॢ कॣ के कै को कौ"},
      // Every consonant with the inherent a.
      {"ka kha ga gha \xe1\xb9\x85" "a ca cha ja jha \xc3\xb1" "a \xe1\xb9\xad" "a \xe1\xb9\xad" "ha "
       "\xe1\xb8\x8d" "a \xe1\xb8\x8d" "ha \xe1\xb9\x87" "a ta tha da dha na pa pha ba bha ma ya ra "
       "la va \xc5\x9b" "a \xe1\xb9\xa3" "a sa ha \xe1\xb8\xbb" "a",
       "क ख ग घ ङ च छ ज झ ञ ट ठ ड ढ ण त थ द ध न प फ ब भ म य र ल व श ष स ह ळ"},
      // Anusvara (both spellings), visarga, candrabindu, avagraha, conjuncts.
      {"sa\xe1\xb9\x83sk\xe1\xb9\x9btam \xc5\x9biva\xe1\xb9\x81 du\xe1\xb8\xa5kha ham\xcc\x90sa "
       "so'ham j\xc3\xb1\xc4\x81na kaivalya",
       "संस्कृतम् शिवं दुःख हँस सोऽहम् ज्ञान कैवल्य"},
      // Capitals read as their small letters, including Ṃ and Ḥ.
      {"O\xe1\xb9\x82 NAMA\xe1\xb8\xa4 \xc5\x9aIV\xc4\x80YA", "ओं नमः शिवाय"},
      // Decomposed input is composed first.
      {"ra\xcc\x84ma", "राम"},
      // Letters the table leaves out stay as they are; a consonant before
      // one of them ends with a virama.
      {"f q w x z", "f q w x z"},
      {"kf caf\xc3\xa9", "क्f चf\xc3\xa9"},
      {"\xe0\xa4\xa7\xe0\xa4\xb0\xe0\xa5\x8d\xe0\xa4\xae, \xe0\xa6\x86!", "धर्म, আ!"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, iast_to_devanagari(c.iast)) << c.iast;
  }
}

TEST(NormaliseForEmbeddingTest, OnlySanskritWithMarkedLetters) {
  const char* iast = "r\xc4\x81ma";  // rāma
  struct Case {
    const char* text;
    const char* language;
    const char* want;
  };
  const Case cases[] = {
      {iast, "sa", "राम"},
      {iast, "hi", iast},
      {iast, "", iast},
      {iast, "SA", iast},
      {"rama", "sa", "rama"},                 // no marked letter: unchanged
      {"\xc4\x80tman", "sa", "आत्मन्"},        // a capital Ā is enough
      {"\xe0\xa4\xb0\xe0\xa4\xbe\xe0\xa4\xae", "sa", "\xe0\xa4\xb0\xe0\xa4\xbe\xe0\xa4\xae"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, normalise_for_embedding(c.text, c.language))
        << c.text << " / " << c.language;
  }
}

}  // namespace
}  // namespace ombrel
