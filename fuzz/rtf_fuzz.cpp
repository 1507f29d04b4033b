// Fuzz target: the raw-RTF scanners, the fallback converter and the tree
// passes of the RTF pipeline (everything but pandoc itself).
//
// The input is read as an RTF file's bytes; the same bytes, read as HTML,
// also go through the tree passes with the readings the scanners found, so
// both the RTF side and the HTML side meet arbitrary structure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ombrel/core/unicode.h"
#include "ombrel/processing/rtf_fallback.h"
#include "ombrel/processing/rtf_legacy_fonts.h"
#include "ombrel/processing/rtf_passes.h"
#include "ombrel/processing/rtf_pipeline.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrel;
  const std::string_view rtf(reinterpret_cast<const char*>(data), size);

  std::string rewritten = preprocess_rtf_for_pandoc(rtf);
  require(rewritten.size() >= rtf.size());

  RtfReadings readings = read_rtf_structure(rtf);
  for (const std::string& t : readings.centered) require(is_valid_utf8(t) && !t.empty());
  for (const std::string& t : readings.verses) require(is_valid_utf8(t) && !t.empty());
  for (const auto& e : readings.legacy.entries()) require(is_valid_utf8(e.first));

  std::string text, error;
  if (rtf_to_plain_text(rtf, &text, &error)) {
    require(is_valid_utf8(text));
    std::string html = plain_text_to_html(text);
    require(is_valid_utf8(html));
  }

  std::string working = apply_rtf_passes(rtf, readings);
  require(is_valid_utf8(working));
  require(is_valid_utf8(shift_to_private_use(latin1_to_utf8(rtf))));
  require(is_valid_utf8(balarama_to_iast(rtf)));
  return 0;
}
