// Language detection for documents and research questions.
//
// The answer is always one of the supported codes. A supported override
// wins. Otherwise a script test counts the letters of the Bengali, Kannada
// and Devanagari blocks and answers for the script that holds more than a
// fifth of all characters; failing that, CLD2 (full tables) identifies the
// first 2000 characters, and anything it does not map to a supported code
// is English. Sanskrit ("sa") comes only from an override: Devanagari text
// is "hi". Pure functions over values; any thread may call them.

#ifndef OMBREL_INGESTION_LANGUAGE_H_
#define OMBREL_INGESTION_LANGUAGE_H_

#include <string>
#include <string_view>

namespace ombrel {

// `SUPPORTED`: the language codes the library knows.
inline constexpr const char* kSupportedLanguages[] = {"bn", "en", "hi", "kn", "sa"};

bool is_supported_language(std::string_view code);

// The language code of `text`. `override_code` is returned unchanged when it
// is a supported code and ignored otherwise (empty means none). Never fails;
// ill-formed UTF-8 is read as U+FFFD.
std::string detect(std::string_view text, std::string_view override_code = {});

// The two tests `detect` runs, for callers and tests that need one alone.

// "bn", "kn" or "hi" when that script's letters are the most frequent of the
// three (ties go to the earlier in that order) and more than a fifth of all
// characters of `text`; empty otherwise.
std::string detect_by_script(std::string_view text);

// The statistical answer: "en" for a sample (first 2000 characters, stripped)
// of fewer than 20 characters, else the identifier's answer mapped by
// `language_from_identified`.
std::string detect_statistically(std::string_view text);

// The identifier's raw code for `sample` ("un" when it does not know).
std::string identify_language(std::string_view sample);

// Maps an identifier code to a supported one: "en", "bn", "kn", "hi" stay,
// "mr" (Marathi) is "hi", anything else is "en".
std::string language_from_identified(std::string_view code);

}  // namespace ombrel

#endif  // OMBREL_INGESTION_LANGUAGE_H_
