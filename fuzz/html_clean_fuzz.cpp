// Fuzz target: HTML cleaning and text extraction on arbitrary bytes.
//
// Neither may crash, leak or hang; the cleaned document must be valid UTF-8
// with the fixed frame. (Cleaning twice need not be stable: the parser may
// nest elements, such as a p inside a b inside a p, that it would not build
// again from the written form.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ombrel/core/unicode.h"
#include "ombrel/processing/html_clean.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = ombrel::clean_html(input);
  if (!ombrel::is_valid_utf8(cleaned)) std::abort();
  if (cleaned.rfind("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">", 0) != 0) std::abort();
  const std::string text = ombrel::extract_text_from_string(input);
  if (!ombrel::is_valid_utf8(text)) std::abort();
  ombrel::extract_text_from_string(cleaned);
  return 0;
}
