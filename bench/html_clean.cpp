// Cleaning and extraction throughput on Word-style HTML documents (2.4 MB
// and 10 MB) and on a deeply nested one (100,000 levels), measured against
// libxml2's parse of the same text in the same run.
//
// Each operation runs in a loop of its own, so that each is timed in the
// steady state of repeating itself, as an import repeats it. (Timing a parse
// and an operation in turn made each pay for the other's freed memory: the
// allocator's consolidation of a parse's freed tree fell on the run after
// it, and the ratios moved by half their value from run to run.) At the end
// the summary prints "ratio <operation>/<parse>" per document, against the
// parse (htmlReadMemory plus freeing the tree). "bytes_per_second" is the
// raw throughput; "x_parse_mem" is the operation's peak memory over the
// parse's, both measured once as the growth of the resident set's
// high-water mark.

#include <benchmark/benchmark.h>

#include <libxml/HTMLparser.h>
#include <malloc.h>

#include <fstream>
#include <iostream>
#include <string>
#include <utility>

#include "bench/run_times.h"
#include "ombrel/processing/html_clean.h"
#include "tests/support/bench_documents.h"

namespace {

using ombrel::testing::deep_document;
using ombrel::testing::word_style_document;

const std::string& document(int which) {
  static const std::string word = word_style_document(4000);    // about 2.4 MB
  static const std::string large = word_style_document(16700);  // about 10 MB
  static const std::string deep = deep_document(100000);
  return which == 0 ? word : which == 1 ? large : deep;
}

const char* document_name(int which) {
  return which == 0 ? "word_2.4MB" : which == 1 ? "word_10MB" : "deep_100000";
}

void parse_and_free(const std::string& html) {
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                  HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                      HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT |
                                      HTML_PARSE_IGNORE_ENC | XML_PARSE_HUGE);
  xmlFreeDoc(doc);
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

// Growth of the resident high-water mark while `op` runs, in kB.
template <typename Op>
long peak_growth_kb(Op op) {
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = status_kb("VmRSS");
  op();
  return status_kb("VmHWM") - before;
}

// Runs `op` on the document in a loop of its own.
template <typename Op>
void run_on_document(benchmark::State& state, Op op) {
  const std::string& html = document(static_cast<int>(state.range(0)));
  state.SetLabel(document_name(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(op(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(html.size()));
  const long parse_kb = peak_growth_kb([&] { parse_and_free(html); });
  const long op_kb = peak_growth_kb([&] { benchmark::DoNotOptimize(op(html)); });
  state.counters["x_parse_mem"] = parse_kb > 0 ? static_cast<double>(op_kb) / parse_kb : 0;
}

void documents(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(1)->Arg(2)->MinTime(2.0)->Unit(benchmark::kMillisecond);
}

void BM_ParseOnly(benchmark::State& state) {
  run_on_document(state, [](const std::string& html) {
    parse_and_free(html);
    return 0;
  });
}
BENCHMARK(BM_ParseOnly)->Apply(documents);

void BM_CleanHtml(benchmark::State& state) {
  run_on_document(state, [](const std::string& html) { return ombrel::clean_html(html); });
}
BENCHMARK(BM_CleanHtml)->Apply(documents);

void BM_ExtractText(benchmark::State& state) {
  run_on_document(state,
                    [](const std::string& html) { return ombrel::extract_text_from_string(html); });
}
BENCHMARK(BM_ExtractText)->Apply(documents);

}  // namespace

int main(int argc, char** argv) {
  return ombrel::bench::run_with_summary(argc, argv, [](const ombrel::bench::RunTimes& t) {
    for (int which = 0; which < 3; ++which) {
      const std::string doc = std::to_string(which);
      const std::string parse = "BM_ParseOnly/" + doc;
      for (const auto& [op, target] : {std::pair<const char*, const char*>{"BM_CleanHtml", "2"},
                                       {"BM_ExtractText", "1.5"}}) {
        const std::string name = std::string(op) + "/" + doc;
        if (auto r = t.ratio(name, parse)) {
          std::cout << "ratio " << name << "/" << parse << " (" << document_name(which)
                    << "): " << *r << " (target <= " << target << ")\n";
        }
      }
    }
  });
}
