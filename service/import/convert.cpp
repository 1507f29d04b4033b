// Converting one local file into a library document.

#include "service/import/convert.h"

#include <stdexcept>

#include "ombrel/core/file_read.h"
#include "ombrel/core/unicode.h"
#include "ombrel/processing/html_charset.h"
#include "ombrel/processing/html_clean.h"
#include "ombrel/processing/rtf_pipeline.h"

namespace ombrel::service {

std::string normalize_text(std::string_view text) {
  const std::string composed = nfc(text);
  std::string out;
  out.reserve(composed.size());
  int blank_run = 0;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t nl = composed.find('\n', start);
    std::string_view line(composed.data() + start,
                          (nl == std::string::npos ? composed.size() : nl) - start);
    bool blank = is_blank(line);
    blank_run = blank ? blank_run + 1 : 0;
    if (blank_run <= 2) {
      if (!first) out.push_back('\n');
      out.append(line.data(), line.size());
      first = false;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

Converted convert_file(const std::string& path, const std::string& ext) {
  Converted c;
  std::string error;
  if (ext == ".html") {
    // One read serves both the text and the stored HTML.
    std::string bytes;
    if (!read_file_bytes(path, &bytes, &error)) throw std::runtime_error(error);
    c.body = normalize_text(extract_text_from_file_bytes(bytes));
    c.html = clean_html(decode_html_file_bytes(bytes));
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
