// Text chunking by characters.
//
// The text is cut where it stands, in UTF-8: windows are counted in code
// points by walking the bytes, so a document's body is never held a second
// time as code points (four bytes each).

#include "ombrel/ingestion/chunker.h"

#include <algorithm>

#include "ombrel/core/unicode.h"

namespace ombrel {

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Spaces and tabs in runs become one space, and line feeds in runs of three
// or more become two (line feeds with a space between them are not one
// run), in one pass.
std::string squeeze_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      out.push_back(' ');
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    } else if (c == '\n') {
      std::size_t run = 0;
      while (i < text.size() && text[i] == '\n') {
        ++run;
        ++i;
      }
      out.append(std::min<std::size_t>(run, 2), '\n');
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Cuts `text` (valid UTF-8) into windows of `window` code points that
// overlap by `overlap`, ending a window before its last space when that
// space lies more than `overlap` code points after its start.
void cut_by_characters(std::string_view text, std::size_t window, std::size_t overlap,
                       std::vector<std::string>* passages) {
  const std::size_t n = text.size();
  std::size_t start = 0;  // bytes, at a code point
  while (start < n) {
    std::size_t end = start;
    for (std::size_t k = 0; k < window && end < n; ++k) {
      ++end;
      while (end < n && is_continuation_byte(text[end])) ++end;
    }
    const bool reaches_end = end >= n;
    if (!reaches_end) {
      const std::size_t space = text.substr(start, end - start).rfind(' ');
      if (space != std::string_view::npos) {
        std::size_t before = 0;  // code points before the space
        for (std::size_t i = start; i < start + space; ++i) before += is_continuation_byte(text[i]) ? 0 : 1;
        if (before > overlap) end = start + space;
      }
    }
    const std::string_view passage = strip_space(text.substr(start, end - start));
    if (!passage.empty()) passages->emplace_back(passage);
    if (reaches_end) break;
    // Back by `overlap` code points; the window is longer than that.
    start = end;
    for (std::size_t k = 0; k < overlap; ++k) {
      --start;
      while (start > 0 && is_continuation_byte(text[start])) --start;
    }
  }
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, int chunk_size, int overlap) {
  std::vector<std::string> passages;
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = to_valid_utf8(text);
    text = repaired;
  }
  if (is_blank(text)) return passages;
  chunk_size = std::max(chunk_size, 1);
  overlap = std::clamp(overlap, 0, chunk_size - 1);
  std::string squeezed = squeeze_whitespace(text);
  std::string().swap(repaired);
  cut_by_characters(squeezed, static_cast<std::size_t>(chunk_size) * kCharsPerToken,
                    static_cast<std::size_t>(overlap) * kCharsPerToken, &passages);
  return passages;
}

}  // namespace ombrel
