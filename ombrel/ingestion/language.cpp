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
constexpr std::size_t kMinSampleChars = 20;

}  // namespace

bool is_supported_language(std::string_view code) {
  for (const char* c : kSupportedLanguages) {
    if (code == c) return true;
  }
  return false;
}

std::string detect_by_script(std::string_view text) {
  const std::u32string cps = utf8_to_code_points(text);
  std::size_t counts[std::size(kScripts)] = {};
  for (char32_t cp : cps) {
    for (std::size_t i = 0; i < std::size(kScripts); ++i) {
      if (cp >= kScripts[i].first && cp <= kScripts[i].last) {
        ++counts[i];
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
  if (counts[best] * 5 > cps.size()) return kScripts[best].code;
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
  const std::string valid = to_valid_utf8(text);
  const std::string_view sample = strip_space(utf8_prefix(valid, kSampleChars));
  if (code_point_count(sample) < kMinSampleChars) return "en";
  return language_from_identified(identify_language(sample));
}

std::string detect(std::string_view text, std::string_view override_code) {
  if (is_supported_language(override_code)) return std::string(override_code);
  const std::string valid = to_valid_utf8(text);
  std::string by_script = detect_by_script(valid);
  if (!by_script.empty()) return by_script;
  return detect_statistically(valid);
}

}  // namespace ombrel
