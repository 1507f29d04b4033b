// One-line JSON writer shared by replies and streams.
//
// Strings are escaped here directly (the hot part of large replies); other
// scalars except whole numbers go through the library's own dump.

#include "ombrel/core/json_text.h"

#include <cstdint>
#include <cstdio>

namespace ombrel {
namespace {

void append_hex4(unsigned v, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->append("\\u");
  out->push_back(kHex[(v >> 12) & 0xF]);
  out->push_back(kHex[(v >> 8) & 0xF]);
  out->push_back(kHex[(v >> 4) & 0xF]);
  out->push_back(kHex[v & 0xF]);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t decode_utf8(const std::string& s, size_t i, std::uint32_t* cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  std::uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as invalid, so no byte past s.size() is
  // read.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC: v starts at 0x2, becomes 0x82, then
    // 0x20AC.
    v = (v << 6) | (d & 0x3F);
  }
  // Refuses overlong three- and four-byte forms, values above U+10FFFF and UTF-16 surrogate
  // halves. E0 80 80 decodes to 0 here, so it returns 0.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  *cp = v;
  return n;
}

void append_string(const std::string& s, std::string* out, bool ascii) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Fast path: printable ASCII other than the quote and backslash is copied as it is, with no
    // decoding.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    switch (c) {
      case '"': out->append("\\\""); ++i; continue;
      case '\\': out->append("\\\\"); ++i; continue;
      case '\b': out->append("\\b"); ++i; continue;
      case '\f': out->append("\\f"); ++i; continue;
      case '\n': out->append("\\n"); ++i; continue;
      case '\r': out->append("\\r"); ++i; continue;
      case '\t': out->append("\\t"); ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      append_hex4(c, out);
      ++i;
      continue;
    }
    // JSON allows DEL unescaped, so it is escaped only in ASCII mode.
    if (c == 0x7F) {
      if (ascii) {
        append_hex4(c, out);
      } else {
        out->push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    size_t n = decode_utf8(s, i, &cp);
    // Only the one bad byte is replaced, and the scan resumes at the next byte: "\xC3(" gives
    // U+FFFD followed by "(".
    if (n == 0) {
      // An invalid byte stands for U+FFFD.
      if (ascii) {
        append_hex4(0xFFFD, out);
      } else {
        out->append("\xEF\xBF\xBD");
      }
      ++i;
      continue;
    }
    if (!ascii) {
      out->append(s, i, n);
    } else if (cp < 0x10000) {
      append_hex4(cp, out);
    } else {
      // Above U+FFFF, ASCII mode writes a surrogate pair. For U+1F600, v is 0xF600, which gives
      // 0xD83D (0xD800 + 0x3D) and then 0xDE00 (0xDC00 + 0x200).
      const std::uint32_t v = cp - 0x10000;
      append_hex4(0xD800 + (v >> 10), out);
      append_hex4(0xDC00 + (v & 0x3FF), out);
    }
    i += n;
  }
  out->push_back('"');
}

}  // namespace

void append_json_string(const std::string& text, std::string* out, bool ascii) {
  append_string(text, out, ascii);
}

// Recurses once per nested value. Object members come out in stored order because Json is an
// ordered_json, and names are escaped the same way as string values.
void append_json_text(const Json& value, std::string* out, bool ascii) {
  switch (value.type()) {
    case Json::value_t::object: {
      out->push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out->append(", ");
        first = false;
        append_string(it.key(), out, ascii);
        out->append(": ");
        append_json_text(it.value(), out, ascii);
      }
      out->push_back('}');
      return;
    }
    case Json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const Json& e : value) {
        if (!first) out->append(", ");
        first = false;
        append_json_text(e, out, ascii);
      }
      out->push_back(']');
      return;
    }
    case Json::value_t::string:
      append_string(value.get_ref<const std::string&>(), out, ascii);
      return;
    // Whole numbers are written with to_string, which skips the library's dump.
    case Json::value_t::number_integer:
      out->append(std::to_string(value.get<std::int64_t>()));
      return;
    case Json::value_t::number_unsigned:
      out->append(std::to_string(value.get<std::uint64_t>()));
      return;
    case Json::value_t::boolean:
      out->append(value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::null:
    case Json::value_t::discarded:
      out->append("null");
      return;
    // Floating-point and binary values use the library's dump, with invalid UTF-8 replaced and the
    // same ASCII choice.
    default:
      out->append(value.dump(-1, ' ', ascii, Json::error_handler_t::replace));
      return;
  }
}

std::string json_text(const Json& value) {
  std::string out;
  append_json_text(value, &out);
  return out;
}

// Stream lines always use ASCII mode, so each event line holds no byte above 0x7F.
std::string json_line(const Json& event) {
  std::string out;
  append_json_text(event, &out, true);
  out.push_back('\n');
  return out;
}

}  // namespace ombrel
