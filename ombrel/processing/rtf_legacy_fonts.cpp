// RTF paragraph readers, the Balarama table and the private-use shift.
//
// The scanners here are written by hand over the Latin-1 text of the file:
// each rewrite is one left-to-right pass with non-overlapping matches, so a
// whole file is read in linear time whatever it holds.

#include "ombrel/processing/rtf_legacy_fonts.h"

#include <cstring>

#include "ombrel/core/unicode.h"
#include "ombrel/processing/rtf_scan.h"

namespace ombrel {
namespace {

using rtf_scan::hex_value;
using rtf_scan::is_ascii_digit;
using rtf_scan::is_ascii_letter;
using rtf_scan::is_word_char;
using rtf_scan::word_at;

// The run of ASCII digits of `s` that begins at `pos` (empty when none).
std::string_view digits_at(std::string_view s, std::size_t pos) {
  std::size_t e = pos;
  while (e < s.size() && is_ascii_digit(s[e])) ++e;
  return s.substr(pos < s.size() ? pos : s.size(), e - pos);
}

// Length of the control word at `pos` of a byte text, or 0 when none starts
// there.
std::size_t control_word_length(std::string_view s, std::size_t pos) {
  std::size_t end = rtf_scan::control_word_end(s, pos);
  return end == std::string_view::npos ? 0 : end - pos;
}

// The same over UTF-8, where the delimiter may be any whitespace character.
std::size_t control_word_length_utf8(std::string_view s, std::size_t pos) {
  if (pos + 1 >= s.size() || s[pos] != '\\' || !is_ascii_letter(s[pos + 1])) return 0;
  std::size_t i = pos + 1;
  while (i < s.size() && is_ascii_letter(s[i])) ++i;
  if (i < s.size() && s[i] == '-') ++i;
  while (i < s.size() && is_ascii_digit(s[i])) ++i;
  if (i < s.size()) {
    std::string_view next = utf8_prefix(s.substr(i), 1);
    std::u32string cp = utf8_to_code_points(next);
    if (!cp.empty() && is_space(cp[0])) i += next.size();
  }
  return i - pos;
}

// Backslash + LF, or backslash + CR LF, becomes a space.
std::string replace_line_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (s[i + 1] == '\n') {
        out += ' ';
        i += 1;
        continue;
      }
      if (s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n') {
        out += ' ';
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string replace_control_words(std::string_view s, bool utf8) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = utf8 ? control_word_length_utf8(s, i) : control_word_length(s, i);
    if (n > 0) {
      out += ' ';
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string unescape_braces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '{' || s[i + 1] == '}')) {
      out += s[i + 1];
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string remove_braces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '{' && c != '}') out += c;
  }
  return out;
}

// \'hh becomes its Windows-1252 character; every other byte is read as
// Latin-1. The result is UTF-8.
std::string decode_hex_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == '\'' && hex_value(s[i + 2]) >= 0 &&
        hex_value(s[i + 3]) >= 0) {
      int b = hex_value(s[i + 2]) * 16 + hex_value(s[i + 3]);
      append_utf8(windows_1252_char(static_cast<unsigned char>(b)), &out);
      i += 3;
    } else {
      append_utf8(static_cast<unsigned char>(s[i]), &out);
    }
  }
  return out;
}

// The pieces of `body` between the paragraph starts "\pard" (not followed by
// a letter, digit or underscore), the piece before the first one included.
std::vector<std::string_view> split_at_word(std::string_view body, std::string_view word) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while ((pos = body.find(word, pos)) != std::string_view::npos) {
    if (word_at(body, pos, word)) {
      pieces.push_back(body.substr(start, pos - start));
      pos += word.size();
      start = pos;
    } else {
      pos += 1;
    }
  }
  pieces.push_back(body.substr(start));
  return pieces;
}

// The digits of the first "\s" followed by digits that no letter, digit or
// underscore follows; empty when there is none.
std::string_view first_style_number(std::string_view piece) {
  std::size_t pos = 0;
  while ((pos = piece.find("\\s", pos)) != std::string_view::npos) {
    std::string_view num = digits_at(piece, pos + 2);
    std::size_t e = pos + 2 + num.size();
    if (!num.empty() && (e >= piece.size() || !is_word_char(piece[e]))) return num;
    pos += 1;
  }
  return std::string_view();
}

// Matches a legacy font name at `pos`, letters in any case; returns its
// index in kLegacyFontNames or -1.
int legacy_name_at(std::string_view s, std::size_t pos) {
  for (int k = 0; k < 7; ++k) {
    std::string_view name = kLegacyFontNames[k];
    if (pos + name.size() > s.size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < name.size() && same; ++j) {
      char c = s[pos + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[j];
    }
    if (same) return k;
  }
  return -1;
}

// Font numbers of the legacy fonts in the font table (the first 4000
// characters of `rtf`): "\f<n>", the shortest run without ; { } up to a
// legacy name, anything but ; and then a ;. A later entry for a number wins.
std::unordered_map<std::string, std::string> legacy_font_numbers(std::string_view rtf) {
  std::unordered_map<std::string, std::string> fonts;
  std::string_view head = rtf.substr(0, 4000);
  std::size_t pos = 0;
  while ((pos = head.find("\\f", pos)) != std::string_view::npos) {
    std::size_t d = pos + 2;
    std::size_t e = d;
    while (e < head.size() && is_ascii_digit(head[e])) ++e;
    if (e == d) {
      pos += 1;
      continue;
    }
    bool matched = false;
    for (std::size_t p = e; p < head.size(); ++p) {
      int k = legacy_name_at(head, p);
      if (k >= 0) {
        std::size_t semi = head.find(';', p + std::strlen(kLegacyFontNames[k]));
        if (semi != std::string_view::npos) {
          fonts[std::string(head.substr(d, e - d))] = kLegacyFontNames[k];
          pos = semi + 1;
          matched = true;
        }
        break;
      }
      char c = head[p];
      if (c == ';' || c == '{' || c == '}') break;
    }
    if (!matched) pos += 1;
  }
  return fonts;
}

// The font key of the first "\f<n>" switch of `piece` whose number is a
// legacy font's; empty when there is none.
std::string first_legacy_switch(std::string_view piece,
                                const std::unordered_map<std::string, std::string>& fonts) {
  std::size_t pos = 0;
  while ((pos = piece.find("\\f", pos)) != std::string_view::npos) {
    std::string_view num = digits_at(piece, pos + 2);
    if (!num.empty()) {
      auto it = fonts.find(std::string(num));
      if (it != fonts.end()) return it->second;
    }
    pos += 1;
  }
  return std::string();
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

struct BalaramaPair {
  char32_t from;
  char32_t to;
};

constexpr BalaramaPair kBalarama[] = {
    {U'ä', U'ā'}, {U'Ä', U'Ā'}, {U'é', U'ī'}, {U'É', U'Ī'}, {U'î', U'ī'}, {U'Î', U'Ī'},
    {U'ü', U'ū'}, {U'Ü', U'Ū'}, {U'å', U'ṛ'}, {U'Å', U'Ṛ'}, {U'è', U'ṝ'}, {U'È', U'Ṝ'},
    {U'ÿ', U'ḷ'}, {U'û', U'ḹ'}, {U'Û', U'Ḹ'}, {U'ì', U'ṅ'}, {U'Ì', U'Ṅ'}, {U'ï', U'ñ'},
    {U'Ï', U'Ñ'}, {U'ñ', U'ṣ'}, {U'Ñ', U'Ṣ'}, {U'ö', U'ṭ'}, {U'Ö', U'Ṭ'}, {U'ò', U'ḍ'},
    {U'Ò', U'Ḍ'}, {U'ë', U'ṇ'}, {U'Ë', U'Ṇ'}, {U'ç', U'ś'}, {U'Ç', U'Ś'}, {U'à', U'ṁ'},
    {U'À', U'Ṁ'}, {U'ù', U'ḥ'}, {U'Ù', U'Ḥ'},
};

// Windows-1252 characters of the bytes 0x80-0x9F (0 for the undefined ones).
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

}  // namespace

const char* const kLegacyFontNames[7] = {"indevr",  "inbenr",    "inbeni", "rm devanagari",
                                          "dravida", "bhaskarit", "shiksha"};

char32_t windows_1252_char(unsigned char b) {
  if (b >= 0x80 && b <= 0x9F) {
    char16_t c = kWindows1252High[b - 0x80];
    return c == 0 ? kReplacementChar : c;
  }
  return b;
}

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size() + latin1.size() / 8);
  for (char c : latin1) append_utf8(static_cast<unsigned char>(c), &out);
  return out;
}

std::string balarama_to_iast(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  const std::string valid = to_valid_utf8(text);
  std::string_view s = valid;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Every Balarama letter is a two-byte sequence starting 0xC3.
    if (c == 0xC3 && i + 1 < s.size()) {
      char32_t cp = 0xC0 | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      char32_t to = 0;
      for (const BalaramaPair& pair : kBalarama) {
        if (pair.from == cp) {
          to = pair.to;
          break;
        }
      }
      if (to != 0) {
        append_utf8(to, &out);
        i += 2;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::string shift_to_private_use(std::string_view text) {
  // The reverse of windows_1252_char over 0x80-0x9F.
  std::u32string cps = utf8_to_code_points(text);
  std::string out;
  out.reserve(text.size() * 2);
  for (char32_t cp : cps) {
    int byte = -1;
    if (cp >= 0x20 && cp <= 0x7F) {
      byte = static_cast<int>(cp);
    } else if (cp >= 0xA0 && cp <= 0xFF) {
      byte = static_cast<int>(cp);
    } else if (cp >= 0x100 || (cp >= 0x80 && cp < 0xA0)) {
      for (int k = 0; k < 32; ++k) {
        if (kWindows1252High[k] != 0 && kWindows1252High[k] == cp) {
          byte = 0x80 + k;
          break;
        }
      }
    }
    append_utf8(byte >= 0 ? static_cast<char32_t>(0xF000 + byte) : cp, &out);
  }
  return out;
}

std::string collapse_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view word : split_space(text)) {
    if (!out.empty()) out += ' ';
    out.append(word.data(), word.size());
  }
  return out;
}

std::string legacy_display_family(std::string_view key) {
  return is_private_use_key(key) ? "'Inbenr'" : "'Indevr'";
}

bool is_private_use_key(std::string_view key) { return key == "inbenr" || key == "inbeni"; }

void LegacyTexts::add(const std::string& text, const std::string& key) {
  auto it = index_.find(text);
  if (it != index_.end()) {
    entries_[it->second].second = key;
    return;
  }
  index_.emplace(text, entries_.size());
  entries_.emplace_back(text, key);
}

std::string_view rtf_body(std::string_view rtf) {
  std::size_t from = rtf.find("\\colortbl");
  if (from == std::string_view::npos) from = 0;
  std::size_t pard = rtf.find("\\pard", from);
  if (pard == std::string_view::npos) return std::string_view();
  return rtf.substr(pard);
}

std::string rtf_stretch_text(std::string_view stretch) {
  std::string s = replace_line_escapes(stretch);
  s = replace_control_words(s, /*utf8=*/false);
  s = unescape_braces(s);
  s = remove_braces(s);
  s = decode_hex_escapes(s);
  return collapse_text(s);
}

std::string rtf_legacy_stretch_text(std::string_view stretch) {
  std::string s = decode_hex_escapes(stretch);
  s = unescape_braces(s);
  s = replace_control_words(s, /*utf8=*/true);
  s = remove_braces(s);
  return collapse_text(s);
}

std::set<std::string> _get_centered_style_nums(std::string_view rtf) {
  std::set<std::string> nums;
  std::size_t sheet = rtf.find("\\stylesheet");
  if (sheet == std::string_view::npos || sheet == 0) return nums;
  std::size_t open = rtf.rfind('{', sheet - 1);
  if (open == std::string_view::npos) return nums;
  int depth = 0;
  std::size_t def_start = 0;
  for (std::size_t i = open; i < rtf.size(); ++i) {
    char c = rtf[i];
    if (c == '{') {
      if (depth == 1) def_start = i;
      ++depth;
    } else if (c == '}') {
      --depth;
      if (depth == 0) break;
      if (depth == 1) {
        std::string_view def = rtf.substr(def_start, i + 1 - def_start);
        if (contains(def, "\\qc")) {
          std::size_t pos = 0;
          while ((pos = def.find("\\s", pos)) != std::string_view::npos) {
            std::string_view num = digits_at(def, pos + 2);
            if (!num.empty()) {
              nums.emplace(num);
              break;
            }
            pos += 1;
          }
        }
      }
    }
  }
  return nums;
}

TextSet _get_rtf_centered_texts(std::string_view rtf) {
  TextSet texts;
  std::string_view body = rtf_body(rtf);
  if (body.empty()) return texts;
  const std::set<std::string> styles = _get_centered_style_nums(rtf);
  for (std::string_view piece : split_at_word(body, "\\pard")) {
    bool centered = contains(piece, "\\qc");
    if (!centered && !styles.empty()) {
      std::string_view num = first_style_number(piece);
      centered = !num.empty() && styles.count(std::string(num)) > 0;
    }
    if (!centered) continue;
    std::string text = rtf_stretch_text(piece);
    if (!text.empty()) texts.insert(balarama_to_iast(text));
  }
  return texts;
}

LegacyTexts _get_rtf_indevr_para_texts(std::string_view rtf) {
  LegacyTexts result;
  const auto fonts = legacy_font_numbers(rtf);
  if (fonts.empty()) return result;
  std::string_view body = rtf_body(rtf);
  if (body.empty()) return result;
  for (std::string_view piece : split_at_word(body, "\\par")) {
    std::string key = first_legacy_switch(piece, fonts);
    if (key.empty()) continue;
    std::string text = rtf_legacy_stretch_text(piece);
    if (text.empty()) continue;
    if (contains(piece, "\\qc")) result.centered.insert(text);
    result.add(text, key);
  }
  return result;
}

TextSet _get_rtf_verse_texts(std::string_view rtf) {
  TextSet verses;
  std::string_view body = rtf_body(rtf);
  if (body.empty()) return verses;
  // The body begins at a paragraph start, so the split's first piece is
  // empty and opens a stanza for the first lines of the document.
  std::vector<std::string> texts;
  for (std::string_view piece : split_at_word(body, "\\pard")) {
    texts.push_back(rtf_stretch_text(piece));
  }
  std::size_t i = 0;
  while (i < texts.size()) {
    if (!texts[i].empty()) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool short_lines = true;
    while (j < texts.size() && !texts[j].empty()) {
      if (code_point_count(texts[j]) > 80) short_lines = false;
      ++j;
    }
    std::size_t count = j - (i + 1);
    if (count >= 2 && count <= 6 && short_lines) {
      for (std::size_t k = i + 1; k < j; ++k) verses.insert(balarama_to_iast(texts[k]));
    }
    i = j;
  }
  return verses;
}

}  // namespace ombrel
