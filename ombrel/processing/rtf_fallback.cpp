// The plain RTF-to-text converter of the fallback route.
//
// One pass over the bytes with an explicit stack of group states, so input
// of any size or nesting is read in linear time and bounded memory.

#include "ombrel/processing/rtf_fallback.h"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ombrel/core/unicode.h"
#include "ombrel/processing/rtf_legacy_fonts.h"
#include "ombrel/processing/rtf_scan.h"

namespace ombrel {
namespace {

// Group states kept; deeper groups share the deepest kept state.
constexpr std::size_t kMaxTrackedDepth = 4096;

// Each '{' pushes a copy of the current state, so a group inherits skip and uc from its parent,
// and the matching '}' pops it to restore the parent's values.
struct GroupState {
  bool skip = false;  // inside a destination whose text is not shown
  int uc = 1;         // fallback characters after \uN
};

bool is_letter(char c) { return rtf_scan::is_ascii_letter(c); }
bool is_digit(char c) { return rtf_scan::is_ascii_digit(c); }
int hex_digit(char c) { return rtf_scan::hex_value(c); }

// Destinations whose content is not document text.
bool is_hidden_destination(std::string_view w) {
  // Only the first 32 letters of a control word are compared here. A match hides the rest of the
  // current group, up to its closing brace, not only a group it opens.
  static const std::unordered_set<std::string_view> kHidden = {
      "fonttbl",   "colortbl",  "stylesheet", "info",       "pict",        "object",
      "header",    "headerl",   "headerr",    "headerf",    "footer",      "footerl",
      "footerr",   "footerf",   "fldinst",    "themedata",  "colorschememapping",
      "datastore", "latentstyles", "listtable", "listoverridetable", "revtbl",
      "rsidtbl",   "generator", "xmlnstbl",   "filetbl",    "private",     "footnote",
      "annotation", "atnid",    "atnauthor",  "xe",         "tc",          "txe",
      "rxe",       "nonshppict", "shpinst",   "sp",         "template",    "userprops",
      "docvar",    "bkmkstart", "bkmkend",    "pgdsctbl",   "listtext",    "pntext",
  };
  return kHidden.count(w) > 0;
}

// The text a control word stands for, or nullptr when it stands for none.
const char* word_text(std::string_view w) {
  static const std::unordered_map<std::string_view, const char*> kWords = {
      {"par", "\n\n"},          {"sect", "\n\n"},         {"page", "\n\n"},
      {"row", "\n\n"},          {"line", "\n"},           {"tab", "\t"},
      {"cell", "\t"},           {"emdash", "\xE2\x80\x94"}, {"endash", "\xE2\x80\x93"},
      {"emspace", " "},         {"enspace", " "},         {"qmspace", " "},
      {"lquote", "\xE2\x80\x98"}, {"rquote", "\xE2\x80\x99"}, {"ldblquote", "\xE2\x80\x9C"},
      {"rdblquote", "\xE2\x80\x9D"}, {"bullet", "\xE2\x80\xA2"}, {"zwj", "\xE2\x80\x8D"},
      {"zwnj", "\xE2\x80\x8C"},
  };
  auto it = kWords.find(w);
  return it == kWords.end() ? nullptr : it->second;
}

// The state stack always holds at least one entry. run moves out_ away, so each Converter gives
// its text once.
class Converter {
 public:
  explicit Converter(std::string_view rtf) : rtf_(rtf) { stack_.push_back(GroupState()); }

  std::string run() {
    std::size_t i = 0;
    while (i < rtf_.size()) {
      char c = rtf_[i];
      if (c == '{') {
        flush_surrogate();
        pending_skip_ = 0;
        // Past kMaxTrackedDepth no state is pushed; untracked_ counts the extra opens, and closing
        // braces use it up before popping. At 4096 states, '{' makes untracked_ 1 and its '}' sets
        // it back to 0 without popping, so a skip set that deep lasts until tracked depth is
        // reached again.
        if (stack_.size() < kMaxTrackedDepth) {
          stack_.push_back(stack_.back());
        } else {
          ++untracked_;
        }
        ++i;
      } else if (c == '}') {
        flush_surrogate();
        pending_skip_ = 0;
        if (untracked_ > 0) {
          --untracked_;
        } else if (stack_.size() > 1) {
          stack_.pop_back();
        }
        ++i;
      } else if (c == '\\') {
        i = control(i);
      } else if (c == '\r' || c == '\n') {
        ++i;
      } else {
        i = text_character(i);
      }
    }
    flush_surrogate();
    return std::move(out_);
  }

 private:
  GroupState& state() { return stack_.back(); }

  // While skip is set, output is suppressed but state changes still apply.
  void emit(char32_t cp) {
    if (!state().skip) append_utf8(cp, &out_);
  }
  void emit(const char* text) {
    if (!state().skip) out_ += text;
  }

  void flush_surrogate() {
    if (high_surrogate_ != 0) {
      emit(kReplacementChar);
      high_surrogate_ = 0;
    }
  }

  // A text character: one of the text, or the character of \'hh.
  void character(char32_t cp) {
    if (pending_skip_ > 0) {
      --pending_skip_;
      return;
    }
    flush_surrogate();
    emit(cp);
  }

  // Reads the UTF-8 character of the text at `i` (the text is valid UTF-8);
  // returns the position after it.
  std::size_t text_character(std::size_t i) {
    const unsigned char lead = static_cast<unsigned char>(rtf_[i]);
    // The length comes from the lead byte alone. That is sound because rtf_to_plain_text passes
    // only valid UTF-8. The j < rtf_.size() bound stops a sequence cut off at the end.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    std::size_t j = i + 1;
    for (; j < i + length && j < rtf_.size(); ++j) {
      cp = (cp << 6) | (static_cast<unsigned char>(rtf_[j]) & 0x3F);
    }
    character(cp);
    return j;
  }

  // Reads the control word or symbol at `i`; returns the position after it.
  std::size_t control(std::size_t i) {
    std::size_t j = i + 1;
    if (j >= rtf_.size()) return j;
    char c = rtf_[j];
    if (is_letter(c)) {
      std::size_t start = j;
      while (j < rtf_.size() && is_letter(rtf_[j]) && j - start < 32) ++j;
      std::string_view word = rtf_.substr(start, j - start);
      while (j < rtf_.size() && is_letter(rtf_[j])) ++j;  // overlong words: drop the rest
      bool has_param = false;
      bool negative = false;
      std::int64_t param = 0;
      // A '-' counts as a sign only when a digit follows it.
      if (j < rtf_.size() && rtf_[j] == '-' && j + 1 < rtf_.size() && is_digit(rtf_[j + 1])) {
        negative = true;
        ++j;
      }
      while (j < rtf_.size() && is_digit(rtf_[j])) {
        has_param = true;
        // Digits past 100000000 are still consumed but no longer accumulated, so param stays below
        // about 1e9 and cannot overflow.
        if (param < 100000000) param = param * 10 + (rtf_[j] - '0');
        ++j;
      }
      // One space after a control word is its delimiter, not text.
      if (j < rtf_.size() && rtf_[j] == ' ') ++j;
      if (negative) param = -param;
      return word_done(word, has_param, param, j);
    }
    if (c == '\'') {
      if (j + 2 < rtf_.size() && hex_digit(rtf_[j + 1]) >= 0 && hex_digit(rtf_[j + 2]) >= 0) {
        character(windows_1252_char(
            static_cast<unsigned char>(hex_digit(rtf_[j + 1]) * 16 + hex_digit(rtf_[j + 2]))));
        return j + 3;
      }
      // A malformed \' drops only the backslash and quote, and the bytes after them are read as
      // text.
      return j + 1;
    }
    if (c == '\\' || c == '{' || c == '}') {
      character(static_cast<char32_t>(c));
      return j + 1;
    }
    pending_skip_ = 0;
    flush_surrogate();
    switch (c) {
      case '~':
        emit(U'\u00A0');
        break;
      case '_':
        emit(U'\u2011');
        break;
      case '*':
        state().skip = true;
        break;
      // A backslash followed by a raw line break is a paragraph break, like \par.
      case '\n':
      case '\r':
        emit("\n\n");
        break;
      default:
        break;  // \- (optional hyphen), \| , \: and unknown symbols
    }
    return j + 1;
  }

  std::size_t word_done(std::string_view word, bool has_param, std::int64_t param, std::size_t j) {
    if (word == "u" && has_param) {
      std::int64_t v = param < 0 ? param + 65536 : param;
      char32_t cp = v >= 0 && v <= 0x10FFFF ? static_cast<char32_t>(v) : kReplacementChar;
      if (cp >= 0xDC00 && cp <= 0xDFFF && high_surrogate_ != 0) {
        char32_t joined = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (cp - 0xDC00);
        high_surrogate_ = 0;
        emit(joined);
      } else {
        flush_surrogate();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          high_surrogate_ = cp;
        } else {
          emit(cp);
        }
      }
      // The skip count is set even after a high surrogate, so fallback characters between the two
      // halves are dropped without flushing the pair.
      pending_skip_ = state().uc;
      return j;
    }
    pending_skip_ = 0;
    if (word == "uc" && has_param) {
      state().uc = param < 0 ? 0 : static_cast<int>(param > 16 ? 16 : param);
      return j;
    }
    if (word == "bin" && has_param) {
      std::size_t n = param < 0 ? 0 : static_cast<std::size_t>(param);
      // \bin skips n raw bytes. Comparing n with the bytes left avoids overflowing j + n and stops
      // at the end of input.
      return n > rtf_.size() - j ? rtf_.size() : j + n;
    }
    flush_surrogate();
    if (is_hidden_destination(word)) {
      state().skip = true;
      return j;
    }
    if (const char* text = word_text(word)) emit(text);
    return j;
  }

  std::string_view rtf_;
  std::vector<GroupState> stack_;
  std::size_t untracked_ = 0;
  int pending_skip_ = 0;
  char32_t high_surrogate_ = 0;
  std::string out_;
};

// Only the exact, case-sensitive "{\rtf" is accepted, after an optional UTF-8 BOM and spaces,
// tabs, CRs or LFs.
bool starts_as_rtf(std::string_view rtf) {
  std::size_t i = 0;
  if (rtf.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < rtf.size() && (rtf[i] == ' ' || rtf[i] == '\t' || rtf[i] == '\r' || rtf[i] == '\n')) ++i;
  return rtf.compare(i, 5, "{\\rtf") == 0;
}

void append_html_escaped(std::string_view s, std::string* out) {
  for (char c : s) {
    if (c == '&') {
      *out += "&amp;";
    } else if (c == '<') {
      *out += "&lt;";
    } else if (c == '>') {
      *out += "&gt;";
    } else {
      *out += c;
    }
  }
}

}  // namespace

bool rtf_to_plain_text(std::string_view rtf, std::string* text, std::string* error) {
  if (!starts_as_rtf(rtf)) {
    if (error) *error = "not an RTF file (it does not begin with {\\rtf)";
    return false;
  }
  // Invalid input is repaired first so that text_character sees only well-formed sequences.
  if (is_valid_utf8(rtf)) {
    *text = Converter(rtf).run();
  } else {
    const std::string decoded = to_valid_utf8(rtf);
    *text = Converter(decoded).run();
  }
  return true;
}

// Example: "a\n\n\n\nb" is cut at 1 and 3, giving "a", an empty piece and "b". The empty piece is
// dropped, so the output is "<html><body><p>a</p>\n<p>b</p></body></html>". Balarama conversion
// runs before escaping.
std::string plain_text_to_html(std::string_view text) {
  const std::string converted = balarama_to_iast(text);
  std::string_view s = converted;
  std::string html = "<html><body>";
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    std::size_t cut = s.find("\n\n", start);
    std::string_view piece = strip_space(s.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (!piece.empty()) {
      if (!first) html += '\n';
      first = false;
      html += "<p>";
      append_html_escaped(piece, &html);
      html += "</p>";
    }
    if (cut == std::string_view::npos) break;
    start = cut + 2;
  }
  html += "</body></html>";
  return html;
}

}  // namespace ombrel
