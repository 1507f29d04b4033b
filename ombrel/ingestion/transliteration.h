// Transliteration of Sanskrit in IAST into Devanagari before embedding, so
// that Sanskrit passages and questions are embedded in one script. The
// stored chunk text keeps its own spelling.
//
// The transliterator reads letters case-blind, one IAST letter (or digraph
// such as "kh" or "ai") at a time, joins consonant clusters with a virama,
// writes vowels after a consonant as vowel signs and ends a word-final
// consonant with a virama. Digits become Devanagari digits, "|" a danda and
// "||" a double danda, "'" an avagraha. Everything else (other Latin
// letters such as f, q, w, x, z, letters with other accents, punctuation,
// other scripts) is written as it stands. Pure functions; any thread.

#ifndef OMBREL_INGESTION_TRANSLITERATION_H_
#define OMBREL_INGESTION_TRANSLITERATION_H_

#include <string>
#include <string_view>

namespace ombrel {

// True when `text` holds one of the marked IAST letters: lower case
// ā ī ū ṛ ṝ ḷ ṃ ḥ ś ṣ ṭ ḍ ṇ ñ ṅ ḻ ṁ and capitals Ā Ī Ū Ṛ Ṝ Ḷ Ś Ṣ Ṭ Ḍ Ṇ Ñ Ṅ Ḻ
// (exactly these 31 precomposed characters).
bool has_iast_letters(std::string_view text);

// `text` (IAST, put in NFC first) written in Devanagari, as described above.
// Ill-formed UTF-8 is read as U+FFFD.
std::string iast_to_devanagari(std::string_view text);

// The text to embed for a passage or question in `language` (empty for
// none): the Devanagari of `text` when the language is "sa" and the text
// holds marked IAST letters, else `text` unchanged. Never fails.
std::string normalise_for_embedding(std::string_view text, std::string_view language);

}  // namespace ombrel

#endif  // OMBREL_INGESTION_TRANSLITERATION_H_
