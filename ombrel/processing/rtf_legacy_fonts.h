// RTF paragraph readers and the text tables of the RTF pipeline.
//
// pandoc's HTML for an RTF file loses fonts, paragraph alignment and the line
// structure of verses. The readers here take that information from the RTF
// text itself: the texts of centred paragraphs, of paragraphs set in a legacy
// glyph font (Indevr, Inbenr, ...) and of verse lines. The pipeline
// (rtf_pipeline.h) then finds the matching paragraphs of pandoc's tree by
// their text alone, so every text is put in collapsed form: split at runs of
// whitespace and joined with single spaces.
//
// The Balarama table turns text typed in the Balarama font encoding (Latin-1
// letters standing for IAST letters) into Unicode IAST; the private-use shift
// moves text into the code points at which the Inbenr display fonts keep
// their glyphs.
//
// Every function is pure: the RTF comes in as its Latin-1 text (one char per
// byte of the file, every byte kept), results are UTF-8. Any thread may call
// them.

#ifndef OMBREL_PROCESSING_RTF_LEGACY_FONTS_H_
#define OMBREL_PROCESSING_RTF_LEGACY_FONTS_H_

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ombrel {

/* Text tables. */

// `text` with every Balarama letter replaced by its IAST letter in one pass
// (ä -> ā, ï -> ñ, ñ -> ṣ, ...; a replaced letter is not replaced again).
// Ill-formed UTF-8 is read as U+FFFD.
std::string balarama_to_iast(std::string_view text);

// `text` with every character that Windows-1252 gives for a byte b from 32 to
// 255 replaced by U+F000 + b (the space becomes U+F020, é U+F0E9); the five
// bytes Windows-1252 leaves undefined and every other character stay.
std::string shift_to_private_use(std::string_view text);

// The Unicode character of byte `b` in Windows-1252; U+FFFD for the five
// undefined bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D.
char32_t windows_1252_char(unsigned char b);

// The UTF-8 form of a Latin-1 text (every byte is the code point of its value).
std::string latin1_to_utf8(std::string_view latin1);

// `text` split at runs of whitespace and joined with single spaces, with
// nothing at either end. REQUIRES: valid UTF-8.
std::string collapse_text(std::string_view text);

/* Legacy fonts. */

// Font keys in the order they are looked for in a font table.
extern const char* const kLegacyFontNames[7];

// The CSS family the document frame shows a legacy key in: "'Inbenr'" for
// inbenr and inbeni, "'Indevr'" for the others.
std::string legacy_display_family(std::string_view key);

// True for the keys whose display fonts keep their glyphs in the private-use
// area (inbenr, inbeni).
bool is_private_use_key(std::string_view key);

/* Readers over the RTF. Each looks at the body: the text from the first
   "\pard" at or after the first "\colortbl" (from the start when there is no
   "\colortbl"); a text without such a "\pard" yields nothing. */

using TextSet = std::unordered_set<std::string>;

// Collapsed paragraph texts of a legacy font, in first-seen order, each with
// its font key, and the subset of them that are centred.
class LegacyTexts {
 public:
  // Adds `text` with `key`; a text seen again keeps its place, takes `key`.
  void add(const std::string& text, const std::string& key);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  TextSet centered;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;  // text, key
  std::unordered_map<std::string, std::size_t> index_;
};

// The stretch of `rtf` the readers look at (empty when there is none).
std::string_view rtf_body(std::string_view rtf);

// The collapsed text of an RTF stretch, as the centred and verse readers see
// it: line-end escapes and control words become spaces, escaped braces
// become braces and then every brace goes, \'hh becomes its Windows-1252
// character. Other control symbols stay.
std::string rtf_stretch_text(std::string_view stretch);

// The same for the legacy-font reader, whose steps run in another order
// (\'hh first) and which keeps a backslash before a line end.
std::string rtf_legacy_stretch_text(std::string_view stretch);

// Style numbers of the stylesheet whose definitions contain "\qc".
std::set<std::string> _get_centered_style_nums(std::string_view rtf);

// Collapsed, Balarama-converted texts of the centred paragraphs of `rtf`.
TextSet _get_rtf_centered_texts(std::string_view rtf);

// Texts of the paragraphs set in a legacy font of the font table (looked for
// in the first 4000 characters), not Balarama-converted; empty when the file
// uses no legacy font.
LegacyTexts _get_rtf_indevr_para_texts(std::string_view rtf);

// Collapsed, Balarama-converted texts of verse lines: runs of 2 to 6
// paragraphs of at most 80 characters that an empty paragraph, or the start
// of the body, opens and an empty paragraph or the end closes.
TextSet _get_rtf_verse_texts(std::string_view rtf);

}  // namespace ombrel

#endif  // OMBREL_PROCESSING_RTF_LEGACY_FONTS_H_
