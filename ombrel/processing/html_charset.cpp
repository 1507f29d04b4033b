// Decoding an HTML file's bytes by their declared charset.

#include "ombrel/processing/html_charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <memory>

#include "ombrel/core/unicode.h"

namespace ombrel {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of `word` (lower-case ASCII) in `s` from `from` on, in any case.
std::size_t find_ascii_ci(std::string_view s, std::string_view word, std::size_t from = 0) {
  if (word.size() > s.size()) return std::string_view::npos;
  for (std::size_t i = from; i + word.size() <= s.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && ascii_lower(s[i + k]) == word[k]) ++k;
    if (k == word.size()) return i;
  }
  return std::string_view::npos;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':';
}

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The label after the first "charset" followed by "=" in one tag's text.
std::string charset_in_tag(std::string_view tag) {
  for (std::size_t at = find_ascii_ci(tag, "charset"); at != std::string_view::npos;
       at = find_ascii_ci(tag, "charset", at + 1)) {
    std::size_t i = at + 7;
    while (i < tag.size() && is_blank_char(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && (is_blank_char(tag[i]) || tag[i] == '"' || tag[i] == '\'')) ++i;
    std::string label;
    while (i < tag.size() && is_label_char(tag[i])) label.push_back(ascii_lower(tag[i++]));
    if (!label.empty()) return label;
  }
  return "";
}

// Writes U+FFFD for every byte sequence the charset does not define.
void replace_undefined(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close or clone: nothing to write
  *err = U_ZERO_ERROR;
  static const UChar kReplacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// `bytes` decoded by the charset `label`; false when no converter knows it.
bool decode_with(const std::string& label, std::string_view bytes, std::string* text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterClose> conv(ucnv_open(label.c_str(), &status));
  if (U_FAILURE(status) || conv == nullptr) return false;
  ucnv_setToUCallBack(conv.get(), replace_undefined, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return false;
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  icu::UnicodeString decoded(bytes.data(), static_cast<int32_t>(bytes.size()), conv.get(), status);
  if (U_FAILURE(status)) return false;
  text->clear();
  decoded.toUTF8String(*text);
  return true;
}

}  // namespace

std::string declared_html_charset(std::string_view bytes) {
  std::size_t head_end = find_ascii_ci(bytes, "<body");
  const std::size_t head_close = find_ascii_ci(bytes.substr(0, head_end), "</head");
  if (head_close != std::string_view::npos) head_end = head_close;
  const std::string_view head = bytes.substr(0, head_end);
  for (std::size_t at = find_ascii_ci(head, "<meta"); at != std::string_view::npos;
       at = find_ascii_ci(head, "<meta", at + 5)) {
    const std::size_t end = head.find('>', at);
    const std::string label =
        charset_in_tag(head.substr(at, end == std::string_view::npos ? end : end - at));
    if (!label.empty()) return label;
  }
  return "";
}

std::string decode_html_file_bytes(std::string bytes) {
  // A byte-order mark decides before anything the file declares, and is not
  // part of the text.
  const std::string_view view = bytes;
  if (view.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    bytes.erase(0, 3);
    return is_valid_utf8(bytes) ? std::move(bytes) : to_valid_utf8(bytes);
  }
  const bool le = view.compare(0, 2, "\xFF\xFE") == 0;
  if (le || view.compare(0, 2, "\xFE\xFF") == 0) {
    std::string text;
    if (decode_with(le ? "UTF-16LE" : "UTF-16BE", view.substr(2), &text)) return text;
    return to_valid_utf8(view.substr(2));  // no converter: never expected
  }
  if (is_valid_utf8(bytes)) return bytes;
  std::string label = declared_html_charset(bytes);
  if (label == "iso-8859-1" || label == "latin1" || label == "us-ascii" || label == "ascii") {
    label = "windows-1252";
  }
  std::string text;
  if (!label.empty() && label.compare(0, 3, "utf") != 0 && decode_with(label, bytes, &text)) {
    return text;
  }
  return to_valid_utf8(bytes);
}

}  // namespace ombrel
