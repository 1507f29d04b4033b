// Names and paths of imported files.

#include "service/import/names.h"

#include <unicode/uchar.h>

#include <climits>
#include <filesystem>

#include "ombrel/core/unicode.h"

namespace ombrel::service {

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A dot at position 0 is not a suffix: ".html" gives "", "a.tar.gz" gives ".gz" and "a." gives
// ".".
std::string suffix_of(const std::string& file_name) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return file_name.substr(dot);
}

// "a.tar.gz" gives "a.tar"; ".html" comes back whole, because it has no suffix.
std::string stem_of(const std::string& file_name) {
  const std::string suffix = suffix_of(file_name);
  return file_name.substr(0, file_name.size() - suffix.size());
}

// This checks only how the name ends, so the name ".html", which has no suffix in suffix_of, still
// counts as a document, and "Notes.RTF" does too.
bool has_document_suffix(const std::string& file_name) {
  const std::string lower = lower_ascii(file_name);
  auto ends = [&](const std::string& e) {
    return lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0;
  };
  return ends(".html") || ends(".rtf");
}

std::optional<std::int64_t> leading_number(std::string_view name, std::string_view separators,
                                           int* digits) {
  std::u32string cps = utf8_to_code_points(name);
  std::int64_t value = 0;
  size_t i = 0;
  for (; i < cps.size(); ++i) {
    int d = u_charDigitValue(static_cast<UChar32>(cps[i]));
    // A character must have a digit value and the decimal-digit category, so Arabic-Indic or
    // full-width digits count as well as ASCII digits.
    if (d < 0 || u_charType(static_cast<UChar32>(cps[i])) != U_DECIMAL_DIGIT_NUMBER) break;
    // This bound keeps value * 10 + 9 within int64, so the next step cannot overflow.
    if (value > (INT64_MAX - 9) / 10) return std::nullopt;  // absurdly long
    value = value * 10 + d;
  }
  // There must be at least one digit and a character after them: "12" alone and "intro" both give
  // nullopt, while "03_intro" gives 3 with 2 digits.
  if (i == 0 || i >= cps.size()) return std::nullopt;
  // The cast keeps only the low byte, so the > 0x7F test stops a non-ASCII code point whose low
  // byte equals '_' or '-' from passing as a separator.
  if (separators.find(static_cast<char>(cps[i])) == std::string_view::npos || cps[i] > 0x7F) {
    return std::nullopt;
  }
  if (digits != nullptr) *digits = static_cast<int>(i);
  return value;
}

std::optional<std::int64_t> _sort_order_from_name(std::string_view name) {
  // "_index" gives 5, which sorts before "1_…" at 10; "02-notes" gives 20.
  if (name == "_index") return 5;
  std::optional<std::int64_t> n = leading_number(name, "_-");
  if (!n) return std::nullopt;
  return *n * 10;
}

std::string get_relative_path(const std::string& path, const std::string& root) {
  // "/a/b/c" relative to "/a" gives "b/c"; lexically_relative returns "." for equal paths, which
  // is mapped to "".
  std::string rel = std::filesystem::path(path).lexically_relative(root).generic_string();
  return rel == "." ? "" : rel;
}

// "//x//" gives "x"; a string made only of slashes gives "".
std::string strip_slashes(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] == '/') ++a;
  while (b > a && s[b - 1] == '/') --b;
  return s.substr(a, b - a);
}

}  // namespace ombrel::service
