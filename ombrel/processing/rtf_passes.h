// The passes that repair pandoc's HTML for an RTF file.
//
// pandoc keeps bold, italics and lists but loses fonts, alignment, verse
// lines and hidden structure, and VedaBase-style exports break a paragraph
// at the end of every visual line. apply_rtf_passes() parses pandoc's HTML
// into a working tree and runs, in this order: legacy-font marking, Balarama
// conversion, verse marking, line-break flattening, centring, sentinels for
// empty paragraphs, the paragraph merge, verse grouping, blank-paragraph
// removal and legacy-font styling. The paragraphs carry working attributes
// while the passes run (data-legacy-font, data-verse, data-para-break and
// style); the final cleaning keeps only alignment and font family.
//
// Paragraphs of the tree are matched with the readings of the RTF
// (rtf_legacy_fonts.h) by their collapsed text. Pure functions over values;
// any thread may call them.

#ifndef OMBREL_PROCESSING_RTF_PASSES_H_
#define OMBREL_PROCESSING_RTF_PASSES_H_

#include <string>
#include <string_view>

#include "ombrel/processing/rtf_legacy_fonts.h"

namespace ombrel {

// What the readers found in the RTF text itself.
struct RtfReadings {
  TextSet centered;    // _get_rtf_centered_texts
  LegacyTexts legacy;  // _get_rtf_indevr_para_texts
  TextSet verses;      // _get_rtf_verse_texts
};

// Runs every reader over the Latin-1 text of an RTF file.
RtfReadings read_rtf_structure(std::string_view rtf);

// Parses `html` (pandoc's UTF-8 fragment), runs the passes with `readings`
// and returns the working tree serialised as "<html><body>...</body></html>"
// with UTF-8 text, ready for clean_html(). Never fails: the parser repairs
// any markup.
std::string apply_rtf_passes(std::string_view html, const RtfReadings& readings);

// The merge rule on two paragraph texts alone (rule steps 9 and 10): true
// when `current`, followed by `next`, reads as one paragraph broken by a hard
// line wrap.
bool is_broken_paragraph_pair(std::string_view current, std::string_view next);

}  // namespace ombrel

#endif  // OMBREL_PROCESSING_RTF_PASSES_H_
