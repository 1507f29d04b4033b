// IAST to Devanagari by a letter table.

#include "ombrel/ingestion/transliteration.h"

#include <unicode/uchar.h>

#include <cstddef>

#include "ombrel/core/unicode.h"

namespace ombrel {

namespace {

// The marked letters that show a text is IAST.
constexpr char32_t kIastLetters[] = {
    U'ā', U'ī', U'ū', U'ṛ', U'ṝ', U'ḷ', U'ṃ', U'ḥ', U'ś', U'ṣ', U'ṭ', U'ḍ', U'ṇ', U'ñ', U'ṅ', U'ḻ',
    U'ṁ', U'Ā', U'Ī', U'Ū', U'Ṛ', U'Ṝ', U'Ḷ', U'Ś', U'Ṣ', U'Ṭ', U'Ḍ', U'Ṇ', U'Ñ', U'Ṅ', U'Ḻ'};

// The kind decides how a match meets a consonant still waiting for its vowel.
enum class Kind { kVowel, kConsonant, kOther };

struct Letter {
  const char32_t* iast;  // lower case, NFC; one or two code points
  Kind kind;
  const char* letter;    // independent vowel, consonant or symbol
  // Only vowel entries read `sign`; it is null for consonants and the other entries.
  const char* sign;      // vowel sign after a consonant ("" for the inherent a)
};

// Two-code-point entries come before their one-code-point prefixes.
const Letter kLetters[] = {
    {U"ai", Kind::kVowel, "ऐ", "ै"},
    {U"au", Kind::kVowel, "औ", "ौ"},
    {U"a", Kind::kVowel, "अ", ""},
    {U"ā", Kind::kVowel, "आ", "ा"},
    {U"i", Kind::kVowel, "इ", "ि"},
    {U"ī", Kind::kVowel, "ई", "ी"},
    {U"u", Kind::kVowel, "उ", "ु"},
    {U"ū", Kind::kVowel, "ऊ", "ू"},
    {U"ṛ", Kind::kVowel, "ऋ", "ृ"},
    {U"ṝ", Kind::kVowel, "ॠ", "ॄ"},
    {U"ḷ", Kind::kVowel, "ऌ", "ॢ"},
    {U"ḹ", Kind::kVowel, "ॡ", "ॣ"},
    {U"e", Kind::kVowel, "ए", "े"},
    {U"o", Kind::kVowel, "ओ", "ो"},
    {U"kh", Kind::kConsonant, "ख", nullptr},
    {U"k", Kind::kConsonant, "क", nullptr},
    {U"gh", Kind::kConsonant, "घ", nullptr},
    {U"g", Kind::kConsonant, "ग", nullptr},
    {U"ṅ", Kind::kConsonant, "ङ", nullptr},
    {U"ch", Kind::kConsonant, "छ", nullptr},
    {U"c", Kind::kConsonant, "च", nullptr},
    {U"jh", Kind::kConsonant, "झ", nullptr},
    {U"j", Kind::kConsonant, "ज", nullptr},
    {U"ñ", Kind::kConsonant, "ञ", nullptr},
    {U"ṭh", Kind::kConsonant, "ठ", nullptr},
    {U"ṭ", Kind::kConsonant, "ट", nullptr},
    {U"ḍh", Kind::kConsonant, "ढ", nullptr},
    {U"ḍ", Kind::kConsonant, "ड", nullptr},
    {U"ṇ", Kind::kConsonant, "ण", nullptr},
    {U"th", Kind::kConsonant, "थ", nullptr},
    {U"t", Kind::kConsonant, "त", nullptr},
    {U"dh", Kind::kConsonant, "ध", nullptr},
    {U"d", Kind::kConsonant, "द", nullptr},
    {U"n", Kind::kConsonant, "न", nullptr},
    {U"ph", Kind::kConsonant, "फ", nullptr},
    {U"p", Kind::kConsonant, "प", nullptr},
    {U"bh", Kind::kConsonant, "भ", nullptr},
    {U"b", Kind::kConsonant, "ब", nullptr},
    {U"m\u0310", Kind::kOther, "ँ", nullptr},  // m with candrabindu
    {U"m", Kind::kConsonant, "म", nullptr},
    {U"y", Kind::kConsonant, "य", nullptr},
    {U"r", Kind::kConsonant, "र", nullptr},
    {U"l", Kind::kConsonant, "ल", nullptr},
    {U"v", Kind::kConsonant, "व", nullptr},
    {U"ś", Kind::kConsonant, "श", nullptr},
    {U"ṣ", Kind::kConsonant, "ष", nullptr},
    {U"s", Kind::kConsonant, "स", nullptr},
    {U"h", Kind::kConsonant, "ह", nullptr},
    {U"ḻ", Kind::kConsonant, "ळ", nullptr},
    {U"ṃ", Kind::kOther, "ं", nullptr},
    {U"ṁ", Kind::kOther, "ं", nullptr},
    {U"ḥ", Kind::kOther, "ः", nullptr},
    {U"'", Kind::kOther, "ऽ", nullptr},
    {U"||", Kind::kOther, "॥", nullptr},
    {U"|", Kind::kOther, "।", nullptr},
    {U"0", Kind::kOther, "०", nullptr},
    {U"1", Kind::kOther, "१", nullptr},
    {U"2", Kind::kOther, "२", nullptr},
    {U"3", Kind::kOther, "३", nullptr},
    {U"4", Kind::kOther, "४", nullptr},
    {U"5", Kind::kOther, "५", nullptr},
    {U"6", Kind::kOther, "६", nullptr},
    {U"7", Kind::kOther, "७", nullptr},
    {U"8", Kind::kOther, "८", nullptr},
    {U"9", Kind::kOther, "९", nullptr},
};

constexpr const char* kVirama = "्";

// The table entry that starts at lowered[i], longest first; null for none.
const Letter* match_letter(const std::u32string& lowered, std::size_t i, std::size_t* length) {
  // The first match in table order wins, so the longest match depends on digraphs being listed
  // before their prefixes: "kha" matches "kh" and gives ख, not क्ह.
  for (const Letter& l : kLetters) {
    const std::u32string_view key(l.iast);
    // compare takes at most the code points left after i, so a two-code-point key cannot match at
    // the last place.
    if (lowered.compare(i, key.size(), key) == 0) {
      *length = key.size();
      return &l;
    }
  }
  return nullptr;
}

}  // namespace

bool has_iast_letters(std::string_view text) {
  // Code points are compared as decoded, without NFC, so an "a" followed by a combining macron
  // does not count as ā.
  for (char32_t cp : utf8_to_code_points(text)) {
    for (char32_t letter : kIastLetters) {
      if (cp == letter) return true;
    }
  }
  return false;
}

std::string iast_to_devanagari(std::string_view text) {
  // NFC first so that letters written with combining marks become the precomposed forms the table
  // keys use; `original` keeps the cased code points for unmatched text.
  const std::u32string original = utf8_to_code_points(nfc(text));
  std::u32string lowered = original;
  // Lower-casing one code point at a time keeps `lowered` the same length as `original`, so index
  // i points at the same character in both.
  for (char32_t& cp : lowered) cp = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));

  std::string out;
  out.reserve(original.size() * 3);
  bool bare_consonant = false;  // the last letter written awaits its vowel
  std::size_t i = 0;
  while (i < lowered.size()) {
    std::size_t length = 1;
    const Letter* l = match_letter(lowered, i, &length);
    if (l != nullptr && l->kind == Kind::kConsonant) {
      // A consonant after a bare consonant joins it with a virama: "kṣa" gives क, then ् and ष,
      // then nothing for the inherent a, so क्ष.
      if (bare_consonant) out += kVirama;
      out += l->letter;
      bare_consonant = true;
    } else if (l != nullptr && l->kind == Kind::kVowel) {
      // After a consonant a vowel becomes its sign ("ki" gives कि), otherwise its independent
      // letter ("i" gives इ).
      out += bare_consonant ? l->sign : l->letter;
      bare_consonant = false;
    } else {
      // Anything that is not a letter ends a cluster: "vāk " gives वाक् before the space.
      if (bare_consonant) out += kVirama;
      bare_consonant = false;
      if (l != nullptr) {
        out += l->letter;
      } else {
        // Unmatched code points are written in their own case; length stays 1, so i moves by one
        // code point.
        append_utf8(original[i], &out);
      }
    }
    i += length;
  }
  // A consonant at the end of the text is closed like one at the end of a word.
  if (bare_consonant) out += kVirama;
  return out;
}

std::string normalise_for_embedding(std::string_view text, std::string_view language) {
  // Only Sanskrit with marked letters is converted; a Sanskrit text of plain ASCII letters such as
  // "rama" stays in Latin.
  if (language != "sa" || !has_iast_letters(text)) return std::string(text);
  return iast_to_devanagari(text);
}

}  // namespace ombrel
