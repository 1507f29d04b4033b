// Converting one local file into a library document: the stored HTML and the
// plain-text body.
//
// Reads one file (a regular file of at most kMaxDocumentFileBytes: a FIFO, a
// device or an over-long file is refused with its reason) and runs the HTML
// or RTF pipeline. No database, no network; any thread.

#ifndef OMBREL_SERVICE_IMPORT_CONVERT_H_
#define OMBREL_SERVICE_IMPORT_CONVERT_H_

#include <string>
#include <string_view>

namespace ombrel::service {

// NFC, and every run of blank lines (empty or white space only) cut to its
// first two lines. Lines are split and joined on "\n"; nothing is trimmed.
// Takes the text by value and works in its buffer.
std::string normalize_text(std::string text);

// A document converted for the library.
struct Converted {
  std::string body;         // normalize_text of the extracted plain text
  std::string html;         // the clean HTML to store
  std::string source_type;  // "html" or "rtf"
};

// Converts the file at `path` by its lower-cased extension (".html" or
// ".rtf"). Throws std::runtime_error with the failure's text when the file
// cannot be read or converted.
Converted convert_file(const std::string& path, const std::string& ext);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_IMPORT_CONVERT_H_
