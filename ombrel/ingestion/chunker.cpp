// Text chunking by characters.

#include "ombrel/ingestion/chunker.h"

#include <algorithm>

#include "ombrel/core/unicode.h"

namespace ombrel {

namespace {

// Spaces and tabs in runs, and line feeds in runs of three or more (line
// feeds with a space between them are not one run).
std::string squeeze_whitespace(std::string_view text) {
  static const Regex blanks("[ \\t]+");
  static const Regex line_feeds("\\n{3,}");
  return line_feeds.replace_all(blanks.replace_all(text, " "), "\n\n");
}

void cut_by_characters(std::u32string_view text, std::size_t window, std::size_t overlap,
                       std::vector<std::string>* passages) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(start + window, text.size());
    if (end < text.size()) {
      const std::size_t space = text.substr(start, end - start).rfind(U' ');
      if (space != std::u32string_view::npos && space > overlap) end = start + space;
    }
    const std::u32string_view passage = strip_space(text.substr(start, end - start));
    if (!passage.empty()) passages->push_back(code_points_to_utf8(passage));
    if (end >= text.size()) break;
    start = end - overlap;
  }
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, int chunk_size, int overlap) {
  std::vector<std::string> passages;
  const std::string valid = to_valid_utf8(text);
  if (is_blank(valid)) return passages;
  chunk_size = std::max(chunk_size, 1);
  overlap = std::clamp(overlap, 0, chunk_size - 1);
  const std::u32string code_points = utf8_to_code_points(squeeze_whitespace(valid));
  cut_by_characters(code_points, static_cast<std::size_t>(chunk_size) * kCharsPerToken,
                    static_cast<std::size_t>(overlap) * kCharsPerToken, &passages);
  return passages;
}

}  // namespace ombrel
