// The benchmarks' shared reporter: prints the usual console table, keeps
// each run's real time by name, and hands them to a summary (the ratios
// against the same run's baseline) once every benchmark has run.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::bench {

class RunTimes {
 public:
  void add(const std::string& name, double time) { times_[name] = time; }

  // The time of `name`, given whole ("BM_Route/100") or without the
  // arguments that follow it ("BM_Route" finds "BM_Route/iterations:12").
  std::optional<double> of(const std::string& name) const {
    auto it = times_.lower_bound(name);
    if (it == times_.end()) return std::nullopt;
    if (it->first == name) return it->second;
    if (it->first.compare(0, name.size() + 1, name + "/") == 0) return it->second;
    return std::nullopt;
  }

  // a / b, when both ran and b took time.
  std::optional<double> ratio(const std::string& a, const std::string& b) const {
    std::optional<double> x = of(a), y = of(b);
    if (!x || !y || *y <= 0) return std::nullopt;
    return *x / *y;
  }

 private:
  std::map<std::string, double> times_;
};

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(std::function<void(const RunTimes&)> summary) : summary_(std::move(summary)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0 && !r.error_occurred) times_.add(r.benchmark_name(), r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    summary_(times_);
  }

 private:
  std::function<void(const RunTimes&)> summary_;
  RunTimes times_;
};

// Runs the selected benchmarks and then `summary` over their times.
inline int run_with_summary(int argc, char** argv, std::function<void(const RunTimes&)> summary) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter(std::move(summary));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace ombrel::bench
