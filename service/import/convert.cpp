// Converting one local file into a library document.

#include "service/import/convert.h"

#include <stdexcept>

#include "ombrel/core/file_read.h"
#include "ombrel/core/unicode.h"
#include "ombrel/processing/html_charset.h"
#include "ombrel/processing/html_clean.h"
#include "ombrel/processing/rtf_pipeline.h"

namespace ombrel::service {

std::string normalize_text(std::string text) {
  // Most texts are NFC already and keep their buffer; the runs are cut in
  // it.
  if (!is_nfc(text)) text = nfc(text);
  cut_blank_line_runs(&text);
  return text;
}

Converted convert_file(const std::string& path, const std::string& ext) {
  Converted c;
  std::string error;
  if (ext == ".html") {
    // One read serves both the stored HTML and the text, in the same
    // buffer: the bytes become the decoded text, which is cleaned and then
    // handed to extraction.
    std::string bytes;
    if (!read_file_bytes(path, &bytes, &error)) throw std::runtime_error(error);
    std::string text = decode_html_file_bytes(std::move(bytes));
    c.html = clean_html(text);
    c.body = normalize_text(extract_text_from_file_text(std::move(text)));
    c.source_type = "html";
  } else if (ext == ".rtf") {
    if (!rtf_to_clean_html(path, &c.html, &error)) throw std::runtime_error(error);
    c.body = normalize_text(extract_text_from_string(c.html));
    c.source_type = "rtf";
  } else {
    throw std::runtime_error("Unsupported format: " + ext);
  }
  return c;
}

}  // namespace ombrel::service
