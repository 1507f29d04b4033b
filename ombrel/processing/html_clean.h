// HTML cleaning and plain-text extraction.
//
// `clean_html` turns any HTML (an imported file, the RTF pipeline's output, a
// page edited in the document frame) into the small uniform document that is
// stored and shown: structural and basic formatting elements only, with at
// most one style attribute carrying the alignment and the font family.
// `extract_text_from_string` and `extract_text` turn HTML into plain text,
// one line per text node, with blank lines around block elements; that text
// is what the full-text index and the chunks are built from.
//
// Both parse with libxml2's HTML parser, which repairs any markup, so neither
// fails on its input. Input text is UTF-8; ill-formed bytes are read as
// U+FFFD. A meta charset inside the text is ignored: the text is already
// decoded. Pure functions over values (extract_text reads one file); any
// thread may call them.

#ifndef OMBREL_PROCESSING_HTML_CLEAN_H_
#define OMBREL_PROCESSING_HTML_CLEAN_H_

#include <string>
#include <string_view>

namespace ombrel {

// A complete clean HTML document for `html` (a whole document or a
// fragment): "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">" plus a
// title element when the input's head has a non-blank title, then
// "</head><body>", the cleaned content of the input's body, "</body></html>".
// The input is put in NFC first. An empty input gives an empty body.
std::string clean_html(std::string_view html);

// The plain text of `html`: the text of every text node outside head,
// script, style, noscript, link and meta, stripped, one per line; block
// elements open and close with an empty line; runs of more than two blank
// lines are cut to two and the whole is stripped. Empty for empty input.
std::string extract_text_from_string(std::string_view html);

// The plain text of an HTML file's text already decoded by
// decode_html_file_bytes (CR LF and lone CR become LF): its
// extract_text_from_string. Takes the text by value and works in its buffer.
std::string extract_text_from_file_text(std::string text);

// The plain text of an HTML file's bytes, decoded by decode_html_file_bytes
// (by a byte-order mark, else UTF-8, else the declared charset; CR LF and
// lone CR become LF): their extract_text_from_string. Takes the bytes by
// value, so a caller done with them can hand their buffer over.
std::string extract_text_from_file_bytes(std::string bytes);

// Reads the HTML file at `path` (a regular file of at most
// kMaxDocumentFileBytes, see read_file_bytes) and sets *text to
// extract_text_from_file_bytes of it. Returns false, leaving *text unchanged
// and setting *error (when not null) to a message naming the file and the
// reason, when the file cannot be read.
bool extract_text(const std::string& path, std::string* text, std::string* error = nullptr);

// Blank-line collapsing used by extraction: splits `text` at line feeds,
// keeps the first two lines of every run of blank (whitespace-only) lines and
// drops the rest, joins with line feeds and strips the whole.
std::string collapse_blank_lines(std::string_view text);
// The same, in the text's own buffer.
void collapse_blank_lines_in_place(std::string* text);

// The first step of that collapsing, in the text's own buffer: of every run
// of blank lines (split and joined at line feeds) the first two are kept;
// nothing is stripped.
void cut_blank_line_runs(std::string* text);

}  // namespace ombrel

#endif  // OMBREL_PROCESSING_HTML_CLEAN_H_
