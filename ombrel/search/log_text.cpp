// Value texts for research log lines (see log_text.h).

#include "ombrel/search/log_text.h"

#include <cstdio>

namespace ombrel::search {

// The quote is chosen before escaping: "it's" is written as "it's" in double quotes, while a text
// with both kinds of quote uses single quotes and escapes its single quotes. Bytes 0x80 and above
// are copied unchanged, so UTF-8 passes through as it is.
std::string quoted(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == q) {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += q;
  return out;
}

namespace {

// With no items the result is just the two brackets, such as "[]" or "()".
std::string joined(const std::vector<std::string>& items, char open, char close) {
  std::string out(1, open);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  out += close;
  return out;
}

}  // namespace

std::string bracket_list(const std::vector<std::string>& items) { return joined(items, '[', ']'); }

std::string paren_list(const std::vector<std::string>& items) { return joined(items, '(', ')'); }

// Each text is quoted separately, so {"a", "b'c"} gives ['a', "b'c"].
std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  q.reserve(items.size());
  for (const auto& s : items) q.push_back(quoted(s));
  return bracket_list(q);
}

// Pairs are written in the given order, and repeated keys are kept.
std::string quoted_map(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i].first);
    out += ": ";
    out += quoted(items[i].second);
  }
  out += "}";
  return out;
}

}  // namespace ombrel::search
