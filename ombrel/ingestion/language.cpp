// Language detection: script shares, then CLD2.

#include "ombrel/ingestion/language.h"

#include <cstdio>  // compact_lang_det.h uses FILE without including it
#include <cld2/public/compact_lang_det.h>

#include <climits>
#include <iterator>

#include "ombrel/core/unicode.h"

namespace ombrel {

namespace {

struct ScriptRange {
  const char* code;
  char32_t first;
  char32_t last;
};

// In the order that decides ties.
constexpr ScriptRange kScripts[] = {
    {"bn", 0x0980, 0x09FF},  // Bengali
    {"kn", 0x0C80, 0x0CFF},  // Kannada
    {"hi", 0x0900, 0x097F},  // Devanagari
};

constexpr std::size_t kSampleChars = 2000;

// `text` itself when it is valid UTF-8, else its repair, made in *repaired:
// a document's body is not copied to be read.
std::string_view valid_text(std::string_view text, std::string* repaired) {
  if (is_valid_utf8(text)) return text;
  *repaired = to_valid_utf8(text);
  return *repaired;
}
constexpr std::size_t kMinSampleChars = 20;

}  // namespace

bool is_supported_language(std::string_view code) {
  for (const char* c : kSupportedLanguages) {
    if (code == c) return true;
  }
  return false;
}

std::string detect_by_script(std::string_view text) {
  // Counted in UTF-8 where it stands, not as code points (four bytes each).
  std::string repaired;
  text = valid_text(text, &repaired);
  std::size_t counts[std::size(kScripts)] = {};
  std::size_t total = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((p[i] & 0xC0) == 0x80) continue;  // inside a character
    ++total;
    // Every script counted is in the three-byte range.
    if ((p[i] & 0xF0) != 0xE0 || i + 2 >= text.size()) continue;
    const char32_t cp = (static_cast<char32_t>(p[i] & 0x0F) << 12) |
                        (static_cast<char32_t>(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
    for (std::size_t k = 0; k < std::size(kScripts); ++k) {
      if (cp >= kScripts[k].first && cp <= kScripts[k].last) {
        ++counts[k];
        break;
      }
    }
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < std::size(kScripts); ++i) {
    if (counts[i] > counts[best]) best = i;
  }
  if (counts[best] == 0) return std::string();
  // count / total > 0.2, in integers.
  if (counts[best] * 5 > total) return kScripts[best].code;
  return std::string();
}

std::string identify_language(std::string_view sample) {
  const std::string valid = to_valid_utf8(sample);
  if (valid.size() > static_cast<std::size_t>(INT_MAX)) return "un";
  CLD2::Language language3[3];
  int percent3[3];
  double normalized_score3[3];
  int text_bytes = 0;
  bool is_reliable = false;
  int valid_prefix_bytes = 0;
  const CLD2::Language language = CLD2::ExtDetectLanguageSummaryCheckUTF8(
      valid.data(), static_cast<int>(valid.size()), /*is_plain_text=*/true, nullptr, 0,
      language3, percent3, normalized_score3, nullptr, &text_bytes, &is_reliable,
      &valid_prefix_bytes);
  const char* code = CLD2::LanguageCode(language);
  return code != nullptr ? code : "un";
}

std::string language_from_identified(std::string_view code) {
  if (code == "en" || code == "bn" || code == "kn" || code == "hi") return std::string(code);
  if (code == "mr") return "hi";
  return "en";
}

std::string detect_statistically(std::string_view text) {
  std::string repaired;
  text = valid_text(text, &repaired);
  const std::string_view sample = strip_space(utf8_prefix(text, kSampleChars));
  if (code_point_count(sample) < kMinSampleChars) return "en";
  return language_from_identified(identify_language(sample));
}

std::string detect(std::string_view text, std::string_view override_code) {
  if (is_supported_language(override_code)) return std::string(override_code);
  std::string repaired;
  text = valid_text(text, &repaired);
  std::string by_script = detect_by_script(text);
  if (!by_script.empty()) return by_script;
  return detect_statistically(text);
}

}  // namespace ombrel
