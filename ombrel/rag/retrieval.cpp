// The numbered source context of a research answer.

#include "ombrel/rag/retrieval.h"

#include "ombrel/core/unicode.h"

namespace ombrel::rag {
namespace {

constexpr const char* kBreadcrumbJoin = " \u203A ";
constexpr const char* kAttributionDash = " \u2014 ";
constexpr const char* kEllipsis = "\u2026";

std::string trimmed(const std::optional<std::string>& s) {
  return s ? std::string(strip_space(*s)) : std::string();
}

}  // namespace

// Example: "Talks\\Early\\talk1.html" gives "Talks › Early", "/x/y.pdf" gives "x", and "a.txt"
// gives "".
std::string folder_breadcrumb(std::string_view rel_path) {
  std::string path(rel_path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The split always pushes at least one part, so the pop_back below never runs on an empty list.
  while (true) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  parts.pop_back();  // the file itself
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += kBreadcrumbJoin;
    out += p;
  }
  return out;
}

std::string context_header(const ContextItem& item, int number) {
  const std::string title = item.title ? *item.title : "Unknown";
  const std::string language = item.language && !item.language->empty() ? *item.language : "?";
  std::string location;
  const std::string relative_path = trimmed(item.relative_path);
  // A page of 0 counts as no page, and the trimmed relative_path is shown instead.
  if (item.page_number && *item.page_number != 0) {
    location = ", page " + std::to_string(*item.page_number);
  } else if (!relative_path.empty()) {
    location = ", " + relative_path;
  }
  std::string header = "[" + std::to_string(number) + "] " + title;
  const std::string attribution = trimmed(item.attribution);
  // An attribution replaces the folder breadcrumb; the two never appear together.
  if (!attribution.empty()) {
    header += kAttributionDash + attribution;
  } else {
    const std::string crumb = folder_breadcrumb(item.rel_path ? *item.rel_path : std::string());
    if (!crumb.empty()) header += " [" + crumb + "]";
  }
  // Example: title "Essay", language "en", page 12, number 3 gives "[3] Essay (en, page 12):".
  header += " (" + language + location + "):";
  return header;
}

std::string build_context(const std::vector<ContextItem>& chunks, std::size_t max_tokens,
                          std::size_t max_item_tokens, const TokenCounter* counter) {
  std::string block;
  std::size_t used = 0;
  int position = 0;
  for (const ContextItem& item : chunks) {
    ++position;
    std::string passage = trimmed(item.chunk_text);
    // With the default 300-token limit a long passage is cut to 1200 characters and ends with "…".
    if (count_tokens(passage, counter) > max_item_tokens) {
      passage = std::string(utf8_prefix(passage, max_item_tokens * 4)) + kEllipsis;
    }
    const std::string entry =
        context_header(item, item.number > 0 ? item.number : position) + "\n" + passage;
    const std::size_t tokens = count_tokens(entry, counter);
    // The loop stops at the first entry that does not fit, so later, smaller entries are never
    // tried.
    if (used + tokens > max_tokens) break;
    if (!block.empty()) block += "\n\n";
    block += entry;
    used += tokens;
  }
  return block;
}

}  // namespace ombrel::rag
