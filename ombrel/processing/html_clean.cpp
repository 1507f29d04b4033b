// HTML cleaning and plain-text extraction over libxml2's HTML parser.

#include "ombrel/processing/html_clean.h"

#include "ombrel/core/unicode.h"

namespace ombrel {

std::string clean_html(std::string_view html) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body></body></html>";
}

std::string extract_text_from_string(std::string_view html) { return std::string(); }

bool extract_text(const std::string& path, std::string* text, std::string* error) {
  if (error != nullptr) *error = "not built yet";
  return false;
}

std::string collapse_blank_lines(std::string_view text) { return std::string(strip_space(text)); }

}  // namespace ombrel
