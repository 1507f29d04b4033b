// The plain RTF-to-text converter used when pandoc is not installed.
//
// It keeps text and paragraph structure only: an RTF paragraph (\par, \sect,
// \page, \row) ends with an empty line, a line break (\line) is a line feed
// and a tab a tab; fonts, colours, stylesheets, pictures, headers, footers,
// field instructions and every "\*" destination are left out. The file's
// bytes are decoded as UTF-8, each undecodable byte read as U+FFFD; \'hh is
// the Windows-1252 character of the byte, \uN is the Unicode character N (a
// surrogate pair is joined) followed by \ucN fallback characters that are
// skipped. Pure functions; any thread may call them.

#ifndef OMBREL_PROCESSING_RTF_FALLBACK_H_
#define OMBREL_PROCESSING_RTF_FALLBACK_H_

#include <string>
#include <string_view>

namespace ombrel {

// Sets *text to the UTF-8 plain text of `rtf` (the file's bytes). Returns
// false, setting *error, when `rtf` does not begin with "{\rtf" (after
// optional whitespace). A truncated file gives the text read so far;
// groups nested deeper than a fixed limit share the state of the deepest
// tracked group.
bool rtf_to_plain_text(std::string_view rtf, std::string* text, std::string* error);

// The fallback route's HTML for a plain text: the text Balarama-converted,
// split at every pair of consecutive line feeds, each piece stripped, empty
// pieces dropped, every piece escaped and wrapped in a p element; the
// elements joined with line feeds inside "<html><body>" and "</body></html>".
std::string plain_text_to_html(std::string_view text);

}  // namespace ombrel

#endif  // OMBREL_PROCESSING_RTF_FALLBACK_H_
