// The RTF pipeline against pandoc alone on the same large file, in the same
// run: the counter "ratio" is (whole pipeline time) / (pandoc alone). Our
// pre-processing, readers, tree passes and cleaning should add under 20%.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "ombrel/core/subprocess.h"
#include "ombrel/processing/rtf_pipeline.h"

namespace {

// About `bytes` of VedaBase-like RTF: centred titles, hidden labels, verses
// between empty paragraphs, Balarama IAST and prose broken at every line.
std::string make_rtf(std::size_t bytes) {
  // Header with a font table (f0 plain, f1 and f2 for the transliterated lines) and a one-colour
  // table, which every chapter block below selects with \f0, \f1 or \f2.
  std::string rtf =
      "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times New Roman;}{\\f1 Balarama;}{\\f2 Indevr;}}"
      "{\\colortbl;\\red0\\green0\\blue0;}\n";
  // Appends whole chapter blocks until the size reaches `bytes`, so the text overshoots by at most
  // one block; n numbers each block's title and hidden label.
  int n = 0;
  while (rtf.size() < bytes) {
    rtf += "\\pard\\qc\\b CHAPTER " + std::to_string(++n) + "\\b0\\par\n";
    rtf += "\\pard{\\v TEXT " + std::to_string(n) + "}\\par\n\\pard\\par\n";
    rtf += "\\pard\\f1 dharma-k\\'f1etre kuru-k\\'f1etre\\par\n";
    rtf += "\\pard\\f1 samavet\\'e4 yuyutsava\\'f9\\par\n";
    rtf += "\\pard\\f1 m\\'e4mak\\'e4\\'f9 p\\'e4\\'eb\\'f2av\\'e4\\'e7 caiva\\par\n\\pard\\par\n";
    rtf += "\\pard\\f2 \\'e7r\\'ed-k\\'e4\\'f1\\'eb\\'e4ya nama\\'f9 om tat sat\\par\n";
    // Six copies of a three-line prose paragraph broken mid-word across \par, so that joining
    // lines has work.
    for (int k = 0; k < 6; ++k) {
      rtf += "\\pard\\f0 Dhrtar\\'e4\\'f1\\'f6ra said: O Sa\\'efjaya, after my sons and the sons of\\par\n";
      rtf += "\\pard\\f0 P\\'e4\\'eb\\'f2u assembled in the place of pilgrimage at {\\i Kuru}-\\par\n";
      rtf += "\\pard\\f0 k\\'f1etra, desiring to fight, what did they do? It's told.\\par\n";
    }
    rtf += "\\pard\\par\n";
  }
  // The final brace closes the group opened by {\rtf1.
  return rtf + "}";
}

// Writes the raw RTF and its pre-processed copy once: the pipeline reads the raw file, while
// pandoc reads the pre-processed one.
struct BenchFile {
  BenchFile() {
    char tmpl[] = "/tmp/ombrel-bench-rtf-XXXXXX.rtf";
    // The 4 keeps the ".rtf" suffix while XXXXXX is replaced in tmpl itself.
    int fd = mkstemps(tmpl, 4);
    path = tmpl;
    std::string rtf = make_rtf(1u << 20);
    if (write(fd, rtf.data(), rtf.size()) != static_cast<ssize_t>(rtf.size())) path.clear();
    close(fd);
    // Pre-processing runs here, outside the timed loop, so the pandoc time excludes it.
    std::string pre = ombrel::preprocess_rtf_for_pandoc(rtf);
    pre_path = path + ".pre.rtf";
    std::ofstream(pre_path, std::ios::binary) << pre;
  }
  ~BenchFile() {
    std::remove(path.c_str());
    std::remove(pre_path.c_str());
  }
  std::string path;
  std::string pre_path;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_RtfPipelineOverPandoc(benchmark::State& state) {
  // Static, so the 1 MiB file is built on the first call only, before any timing starts.
  static BenchFile file;
  double pandoc_total = 0;
  double pipeline_total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ombrel::ProcessResult r = ombrel::run_process(
        {"pandoc", "-f", "rtf", "-t", "html", "--no-highlight", file.pre_path});
    pandoc_total += seconds_since(t0);
    if (!r.ok()) state.SkipWithError("pandoc failed");

    auto t1 = std::chrono::steady_clock::now();
    std::string html, error;
    if (!ombrel::rtf_to_clean_html(file.path, &html, &error)) state.SkipWithError(error.c_str());
    pipeline_total += seconds_since(t1);
    benchmark::DoNotOptimize(html);
  }
  // Per-iteration means; for example, 6.0 s of pandoc and 6.9 s of pipeline over 3 iterations give
  // ratio 1.15.
  state.counters["pandoc_s"] = pandoc_total / static_cast<double>(state.iterations());
  state.counters["pipeline_s"] = pipeline_total / static_cast<double>(state.iterations());
  state.counters["ratio"] = pandoc_total > 0 ? pipeline_total / pandoc_total : 0;
}
// Three fixed iterations, since each call runs pandoc on the whole file.
BENCHMARK(BM_RtfPipelineOverPandoc)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
