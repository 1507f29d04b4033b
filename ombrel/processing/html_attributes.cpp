// Attribute rebuild of HTML cleaning: the one style attribute a kept
// element keeps, from its alignment (style, align or a "centering" class)
// and its font family.

#include <libxml/tree.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <string>
#include <string_view>

#include "ombrel/core/unicode.h"
#include "ombrel/processing/html_tree.h"

namespace ombrel::html {
namespace {

// The value of the attribute `name` (empty when absent); `scratch` holds it
// when it is not one text node, so the common case copies nothing.
std::string_view attribute_value(const xmlAttr* a, std::string* scratch) {
  const xmlNode* c = a->children;
  if (c == nullptr) return {};
  if (c->next == nullptr) return c->content != nullptr ? node_text(c) : std::string_view();
  scratch->clear();
  for (; c != nullptr; c = c->next) {
    if (c->content != nullptr) scratch->append(reinterpret_cast<const char*>(c->content));
  }
  return *scratch;
}

const xmlAttr* find_attribute(const xmlNode* node, const char* name) {
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    if (a->ns == nullptr && std::strcmp(reinterpret_cast<const char*>(a->name), name) == 0) {
      return a;
    }
  }
  return nullptr;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Whether the ASCII text `s` holds `word` (lower case) in any ASCII case.
bool ascii_icontains(std::string_view s, std::string_view word) {
  if (word.size() > s.size()) return false;
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i) {
    if (ascii_iequal(s.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string space_pattern(const char* body) {
  // Each '~' in `body` stands for one character of the whitespace set.
  std::string pattern;
  const std::string space = std::string("[") + kSpaceClass + "]";
  for (const char* p = body; *p != '\0'; ++p) {
    if (*p == '~') {
      pattern += space;
    } else {
      pattern += *p;
    }
  }
  return pattern;
}

const Regex& text_align_pattern() {
  static const Regex re(space_pattern("text-align~*:~*(center|right|justify)"), PCRE2_CASELESS);
  return re;
}

const Regex& font_family_pattern() {
  static const Regex re(space_pattern("font-family~*:~*'?([^;'\"]*)"), PCRE2_CASELESS);
  return re;
}

// Searches `style` with `re` (caseless). A pure-ASCII style without the
// pattern's property name cannot match, which spares most regex runs.
bool style_search(const Regex& re, std::string_view property, std::string_view style,
                  RegexMatch* m) {
  if (is_ascii(style) && !ascii_icontains(style, property)) return false;
  return re.search(style, m);
}

// Appends `word` in lower case; ASCII words (all the alignment keywords the
// patterns take) without a case-mapping call.
void append_lower(std::string_view word, std::string* out) {
  if (!is_ascii(word)) {
    out->append(to_lower(word));
    return;
  }
  for (char c : word) out->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

// Appends the alignment an element keeps ("center", "right", "justify"),
// nothing for none. Returns whether it appended.
bool append_alignment(const xmlNode* node, std::string* value, std::string* scratch) {
  if (const xmlAttr* a = find_attribute(node, "style")) {
    const std::string_view style = attribute_value(a, scratch);
    RegexMatch m;
    if (style_search(text_align_pattern(), "text-align", style, &m)) {
      append_lower(m.group(style, 1), value);
      return true;
    }
  }
  if (const xmlAttr* a = find_attribute(node, "align")) {
    // Only ASCII letters lower-case to these words.
    const std::string_view align = attribute_value(a, scratch);
    for (const char* word : {"center", "right", "justify"}) {
      if (ascii_iequal(align, word)) {
        value->append(word);
        return true;
      }
    }
  }
  if (const xmlAttr* a = find_attribute(node, "class")) {
    const std::string_view classes = attribute_value(a, scratch);
    if (classes.find("centering") != std::string_view::npos) {
      for (std::string_view word : split_space(classes)) {
        if (word == "centering") {
          value->append("center");
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

void append_clean_attributes(const xmlNode* node, std::string* out, std::string* value,
                             std::string* scratch) {
  if (node->properties == nullptr) return;
  value->clear();
  if (append_alignment(node, value, scratch)) value->insert(0, "text-align: ");
  if (const xmlAttr* a = find_attribute(node, "style")) {
    const std::string_view style = attribute_value(a, scratch);
    RegexMatch m;
    if (style_search(font_family_pattern(), "font-family", style, &m)) {
      const std::string_view family = strip_space(m.group(style, 1));
      if (!family.empty()) {
        if (!value->empty()) value->append("; ");
        value->append("font-family: '").append(family).push_back('\'');
      }
    }
  }
  if (value->empty()) return;
  out->append(" style=\"");
  append_escaped(*value, out);
  out->push_back('"');
}

}  // namespace ombrel::html
