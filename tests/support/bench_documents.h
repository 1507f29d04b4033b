// The generated inputs of the benchmarks, shared with the tests that pin
// their outputs byte for byte.

#ifndef OMBREL_TESTS_SUPPORT_BENCH_DOCUMENTS_H_
#define OMBREL_TESTS_SUPPORT_BENCH_DOCUMENTS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace ombrel::testing {

// About `paragraphs` * 600 bytes of HTML in the shape Word exports: classes,
// mso- styles, spans with fonts, conditional comments, a table now and then.
inline std::string word_style_document(int paragraphs) {
  std::string html =
      "<html xmlns:o=\"urn:schemas-microsoft-com:office:office\"><head>"
      "<meta http-equiv=Content-Type content=\"text/html; charset=utf-8\">"
      "<title>Benchmark document</title><style><!-- p.MsoNormal {margin:0in} --></style>"
      "</head><body lang=EN-US><div class=WordSection1>\n";
  char buf[1024];
  for (int i = 0; i < paragraphs; ++i) {
    std::snprintf(buf, sizeof buf,
                  "<p class=MsoNormal style='text-align:justify;mso-line-height-rule:exactly'>"
                  "<span style='font-family:\"Indevr\";mso-bidi-font-family:Mangal'>"
                  "\xe0\xa4\xa7\xe0\xa4\xb0\xe0\xa5\x8d\xe0\xa4\xae\xe0\xa4\x95\xe0\xa5\x8d"
                  "\xe0\xa4\xb7\xe0\xa5\x87\xe0\xa4\xa4\xe0\xa5\x8d\xe0\xa4\xb0\xe0\xa5\x87 %d"
                  "</span> <b>verse</b> <i>commentary</i> on the passage, with &nbsp; spaces "
                  "and a <a href=\"#n%d\">note</a>.<o:p></o:p></p>\n"
                  "<!--[if !supportLists]--><p class=MsoListParagraph style='margin-left:.5in'>"
                  "<span style='font-family:Symbol'>\xc2\xb7</span> item %d</p><!--[endif]-->\n",
                  i, i, i);
    html += buf;
    if (i % 50 == 0) {
      html += "<table class=MsoTableGrid><tr><td><p>cell a</p></td><td><p>cell b</p></td></tr>"
              "</table>\n";
    }
  }
  html += "</div></body></html>\n";
  return html;
}

// `levels` nested elements, alternating kept and unwrapped ones with styles
// and classes, text at every tenth level and at the bottom.
inline std::string deep_document(int levels) {
  std::string html = "<html><head><title>Deep</title></head><body>";
  char buf[160];
  for (int i = 0; i < levels; ++i) {
    if (i % 2 == 0) {
      std::snprintf(buf, sizeof buf, "<div class=\"c%d centering\" style=\"color:red\">", i % 7);
    } else {
      std::snprintf(buf, sizeof buf, "<span style=\"font-family: F%d\">", i % 5);
    }
    html += buf;
    if (i % 10 == 0) html += "level " + std::to_string(i) + " ";
  }
  html += "bottom";
  for (int i = levels - 1; i >= 0; --i) html += i % 2 == 0 ? "</div>" : "</span>";
  html += "</body></html>";
  return html;
}

// FNV-1a over the bytes with their length: a short fingerprint that changes
// with any byte of a large output.
inline std::string fingerprint(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%zu:%016llx", bytes.size(), static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace ombrel::testing

#endif  // OMBREL_TESTS_SUPPORT_BENCH_DOCUMENTS_H_
