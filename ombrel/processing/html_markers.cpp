// Word's downlevel-revealed conditional markers, read as a browser reads
// them: as comments.
//
// Word's "Web page" exports wrap list numbers, column fillers and the like
// in downlevel-revealed conditional markers: "<![if !supportLists]>",
// "<![endif]>". A browser's tokenizer reads "<!" followed by "[" as a
// (bogus) comment that ends at the next '>', so it shows what stands
// between two markers and never the markers. libxml2's HTML parser keeps
// them as text. The parser is therefore given each such marker as an empty
// comment, which gives the tree a browser builds; cleaning then drops
// it with the other comments and extraction reads nothing of it. Markup a
// browser would not read as a marker is left as it is: real comments, the
// raw text of script and style, and quoted attribute values. The markers
// are only found here; the parser's reader puts the comments in their place
// as it reads (run_parser), so a large file is never copied whole.

#include <string>
#include <string_view>
#include <vector>

#include "ombrel/processing/html_tree.h"

namespace ombrel::html {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `s` holds `word` (lower-case ASCII) at `at`, in any case.
bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = s[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

// The position of the first '<' followed by `word` (lower-case ASCII, in
// any case) from `from` on; npos when there is none.
std::size_t find_tag_ci(std::string_view s, std::string_view word, std::size_t from) {
  for (std::size_t at = s.find('<', from); at != std::string_view::npos; at = s.find('<', at + 1)) {
    if (starts_with_ci(s, at + 1, word)) return at;
  }
  return std::string_view::npos;
}

// The position just after the tag that opens at `at`: its first '>' outside
// a quoted attribute value; npos when it never closes.
std::size_t tag_end(std::string_view s, std::size_t at) {
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '>') return i + 1;
    if (s[i] != '=') continue;
    std::size_t j = i + 1;
    while (j < s.size() && is_ascii_space(s[j])) ++j;
    if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
      const std::size_t close = s.find(s[j], j + 1);
      if (close == std::string_view::npos) return close;
      i = close;
    }
  }
  return std::string_view::npos;
}

// The name of the raw-text element (script or style) whose start tag opens
// at `at`, else empty.
std::string_view raw_text_element(std::string_view s, std::size_t at) {
  for (std::string_view name : {std::string_view("script"), std::string_view("style")}) {
    if (!starts_with_ci(s, at + 1, name)) continue;
    const std::size_t after = at + 1 + name.size();
    if (after == s.size() || is_ascii_space(s[after]) || s[after] == '>' || s[after] == '/') {
      return name;
    }
  }
  return {};
}

}  // namespace

std::vector<MarkerRange> downlevel_markers(std::string_view html) {
  std::vector<MarkerRange> markers;
  if (html.find("<![") == std::string_view::npos) return markers;
  std::size_t at = html.find('<');
  while (at != std::string_view::npos && at + 1 < html.size()) {
    std::size_t next = at + 1;
    if (html.compare(at, 4, "<!--") == 0) {
      next = html.find("-->", at + 4);
      if (next == std::string_view::npos) break;  // the rest is a comment
      next += 3;
    } else if (html.compare(at, 3, "<![") == 0) {
      const std::size_t close = html.find('>', at + 3);
      if (close == std::string_view::npos) break;  // never closed: left as text
      next = close + 1;
      markers.push_back({at, next});
    } else if (is_ascii_letter(html[at + 1]) || html[at + 1] == '/') {
      next = tag_end(html, at);
      if (next == std::string_view::npos) break;
      const std::string_view raw = html[at + 1] == '/' ? std::string_view() : raw_text_element(html, at);
      if (!raw.empty()) {
        next = find_tag_ci(html, std::string("/").append(raw), next);
        if (next == std::string_view::npos) break;
      }
    }
    at = html.find('<', next);
  }
  return markers;
}

}  // namespace ombrel::html
