// Cleaning and extraction throughput on a large Word-style HTML document,
// measured against libxml2's parse of the same text in the same run.
//
// The counter "x_parse" is the ratio of the operation's time to the time of
// parsing alone (htmlReadMemory plus freeing the tree), so it compares runs
// across machines; "bytes_per_second" is the raw throughput.

#include <benchmark/benchmark.h>

#include <libxml/HTMLparser.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "ombrel/processing/html_clean.h"

namespace {

// About `paragraphs` * 600 bytes of HTML in the shape Word exports: classes,
// mso- styles, spans with fonts, conditional comments, a table now and then.
std::string word_style_document(int paragraphs) {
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

const std::string& document() {
  static const std::string doc = word_style_document(4000);  // about 2.4 MB
  return doc;
}

double seconds_to_parse(const std::string& html) {
  const auto t0 = std::chrono::steady_clock::now();
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                  HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                      HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT);
  xmlFreeDoc(doc);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `op` on the document; each iteration also times a bare parse so the
// ratio is taken under the same conditions.
template <typename Op>
void run_against_parse(benchmark::State& state, Op op) {
  const std::string& html = document();
  double parse_total = 0;
  double op_total = 0;
  for (auto _ : state) {
    parse_total += seconds_to_parse(html);
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(op(html));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    op_total += s;
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(html.size()));
  state.counters["x_parse"] = parse_total > 0 ? op_total / parse_total : 0;
}

void BM_ParseOnly(benchmark::State& state) {
  run_against_parse(state, [](const std::string& html) {
    seconds_to_parse(html);
    return 0;
  });
}
BENCHMARK(BM_ParseOnly)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CleanHtml(benchmark::State& state) {
  run_against_parse(state, [](const std::string& html) { return ombrel::clean_html(html); });
}
BENCHMARK(BM_CleanHtml)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ExtractText(benchmark::State& state) {
  run_against_parse(state,
                    [](const std::string& html) { return ombrel::extract_text_from_string(html); });
}
BENCHMARK(BM_ExtractText)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
