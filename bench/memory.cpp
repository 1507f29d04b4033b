// Memory of the service under load and after it, beside its search speed,
// with the allocator as it was ("before": unbounded arenas, never trimmed)
// and as it is ("after": a few arenas, trimmed once the service is idle).
//
// Each setting runs the service's HTTP app in a process of its own (this
// program started again with --serve), over the same library file: 20,000
// documents of about 5 KB cut from the real texts in
// ../shared/testdata/real/txt (or $OMBREL_REAL_TESTDATA/txt), made once in
// $OMBREL_BENCH_DATA (default ./bench-data). For each setting it prints
//   - the resident memory at idle once started, and again after a warm-up
//     of 160 searches from 16 clients, the peak during the load
//     (200 clients searching for 30 s on kept-alive connections) and the
//     figure 10 s after the last request, with the time it took to fall
//     within 10% of the warm idle one, against the goal: at most 40 MB, or
//     1.5 times the idle figure at start when that is larger;
//   - the searches answered under load, per second;
//   - the p50 of /api/search asked one at a time after that, and its ratio
//     to the p50 of the plain FTS5 statement run in this process on the same
//     file (the search ratio).
// Finally the after/before ratios of throughput and of the search ratio.
//
//   bench_memory [--seconds S] [--clients N] [--arenas N]
// (--arenas: the "after" setting with N arenas instead of the service's own)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_client.h"
#include "bench/service_child.h"
#include "ombrel/core/sqlite.h"
#include "ombrel/core/unicode.h"
#include "ombrel/search/fts_query.h"
#include "service/db/migrations.h"
#include "service/db/schema.h"
#include "service/http/app.h"
#include "tests/support/process_memory.h"
#include "service/routes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDocuments = 20000;
constexpr std::size_t kBodyBytes = 5000;
constexpr int kLatencyQueries = 60;

std::vector<std::string> real_lines() {
  const char* env = std::getenv("OMBREL_REAL_TESTDATA");
  const fs::path root =
      (env != nullptr ? fs::path(env) : fs::path(OMBREL_SOURCE_DIR) / ".." / "shared" / "testdata" / "real") /
      "txt";
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!ombrel::is_blank(ombrel::to_valid_utf8(line))) lines.push_back(line);
    }
  }
  if (lines.empty()) throw std::runtime_error("no texts under " + root.string());
  return lines;
}

// Documents made of consecutive lines, each starting a step further into
// the texts, so that every word is found in many of them.
std::string ensure_library(const std::vector<std::string>& lines) {
  const char* dir = std::getenv("OMBREL_BENCH_DATA");
  const fs::path d = dir != nullptr ? fs::path(dir) : fs::path("bench-data");
  fs::create_directories(d);
  const std::string path = (d / "memory_library_v2.db").string();
  if (fs::exists(path)) return path;
  const std::string part = path + ".part";
  fs::remove(part);
  ombrel::service::_migrate_db(part, nullptr);
  {
    ombrel::Database db(part);
    ombrel::service::drop_op_log_triggers(db);
    ombrel::Statement ins = db.prepare(
        "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES (?1, ?2, ?3, ?4, ?5)");
    for (int id = 1; id <= kDocuments; ++id) {
      std::string body;
      for (std::size_t i = static_cast<std::size_t>(id) * 7; body.size() < kBodyBytes; ++i) {
        body += lines[i % lines.size()] + "\n";
      }
      const std::string folder = "Shelf/" + std::to_string(id % 50);
      ins.reset();
      ins.bind(1, id).bind(2, folder).bind(3, "Document " + std::to_string(id)).bind(4, body);
      ins.bind(5, folder + "/" + std::to_string(id) + ".txt");
      ins.run();
    }
    db.exec("DELETE FROM op_log");
    db.commit();
  }
  fs::rename(part, path);
  return path;
}

// Single words of the texts, as a user would search them.
std::vector<std::string> make_queries(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (std::size_t i = 0; out.size() < 200 && i < lines.size() * 4; i += 13) {
    const std::string line = ombrel::to_valid_utf8(lines[i % lines.size()]);
    std::vector<std::string_view> words = ombrel::split_space(line);
    if (words.empty()) continue;
    std::string w(words[(i / 13) % words.size()]);
    w.erase(std::remove_if(w.begin(), w.end(),
                           [](char c) { return std::strchr(",.;:!?\"'()[]|-", c) != nullptr; }),
            w.end());
    if (ombrel::to_valid_utf8(w).size() >= 3) out.push_back(w);
  }
  return out;
}

std::string url_encode(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The service in this process, as "before" or "after" says; prints its port.
// "after:N" is the service's own setting with N arenas.
int serve(const std::string& setting, const std::string& db_path) {
  ombrel::service::ServerLimits limits = ombrel::service::service_server_limits();
  if (setting == "before") {
    limits.allocator_arenas = 0;
    limits.trim_after_idle_ms = 0;
  } else if (setting.rfind("after:", 0) == 0) {
    limits.allocator_arenas = std::atoi(setting.c_str() + 6);
  }
  ombrel::service::ServiceContext ctx;
  ctx.db_path = db_path;
  ombrel::service::App app(ctx, limits);
  ombrel::service::register_api_routes(app);
  return ombrel::bench::serve_printing_port(app);
}

struct Figures {
  double idle_start = 0, idle_before = 0, peak = 0, idle_after = 0, settle_seconds = -1;
  double searches_per_second = 0;
  double route_p50 = 0, statement_p50 = 0;
  double search_ratio() const { return statement_p50 > 0 ? route_p50 / statement_p50 : 0; }
  // What the figure 10 s after the last request may be at most.
  double goal() const { return std::max(40.0, 1.5 * idle_start); }
};

double statement_p50(const std::string& db_path, const std::vector<std::string>& queries) {
  ombrel::Database db(db_path);
  std::vector<double> times;
  for (int i = 0; i < kLatencyQueries; ++i) {
    const std::string fts = ombrel::search::build_fts_query(queries[static_cast<std::size_t>(i) % queries.size()],
                                                            "all_words");
    const auto t0 = Clock::now();
    ombrel::Statement st = db.prepare(
        "SELECT d.id, d.title, d.folder_path, d.rel_path, "
        "snippet(docs_fts, 1, '<mark>', '</mark>', '...', 64) FROM docs_fts "
        "JOIN docs d ON d.id = docs_fts.rowid WHERE docs_fts MATCH ?1 ORDER BY bm25(docs_fts) LIMIT 20");
    st.bind(1, fts);
    while (st.step()) {
    }
    times.push_back(ms_since(t0));
  }
  return percentile(times, 0.5);
}

Figures run_setting(const char* self, const std::string& setting, const std::string& db_path,
                    const std::vector<std::string>& queries, int clients, int seconds) {
  ombrel::bench::ServiceChild child;
  ombrel::bench::start_service_child({self, "--serve", setting, db_path}, &child);
  Figures f;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  f.idle_start = ombrel::test::process_status_mb("VmRSS", child.pid);
  // Warm: the kept read connections and their caches belong to the idle
  // figure of a service that has been used.
  {
    std::vector<std::thread> warm;
    for (int i = 0; i < 16; ++i) {
      warm.emplace_back([&, i] {
        auto client = ombrel::bench::loopback_client(child.port);
        for (std::size_t n = 0; n < 10; ++n) {
          client->Get("/api/search?size=20&q=" + url_encode(queries[(n * 16 + static_cast<std::size_t>(i)) % queries.size()]));
        }
      });
    }
    for (std::thread& t : warm) t.join();
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  f.idle_before = ombrel::test::process_status_mb("VmRSS", child.pid);

  std::atomic<bool> done{false};
  std::atomic<long> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto client = ombrel::bench::loopback_client(child.port);
      for (std::size_t n = static_cast<std::size_t>(i); !done; n += static_cast<std::size_t>(clients)) {
        auto res = client->Get("/api/search?size=20&q=" + url_encode(queries[n % queries.size()]));
        if (res && res->status == 200) ++answered;
      }
    });
  }
  const auto t0 = Clock::now();
  while (ms_since(t0) < seconds * 1000.0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  for (std::thread& t : threads) t.join();
  f.searches_per_second = static_cast<double>(answered.load()) / (ms_since(t0) / 1000.0);
  f.peak = ombrel::test::process_status_mb("VmHWM", child.pid);

  // Idle: sampled for 10 s after the last request.
  const auto quiet = Clock::now();
  while (ms_since(quiet) < 10000) {
    const double now = ombrel::test::process_status_mb("VmRSS", child.pid);
    if (f.settle_seconds < 0 && now <= f.idle_before * 1.1) f.settle_seconds = ms_since(quiet) / 1000.0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  f.idle_after = ombrel::test::process_status_mb("VmRSS", child.pid);

  // Search speed, one request at a time.
  {
    auto client = ombrel::bench::loopback_client(child.port);
    std::vector<double> times;
    for (int i = 0; i < kLatencyQueries; ++i) {
      const auto s0 = Clock::now();
      client->Get("/api/search?size=20&q=" + url_encode(queries[static_cast<std::size_t>(i) % queries.size()]));
      times.push_back(ms_since(s0));
    }
    f.route_p50 = percentile(times, 0.5);
  }
  f.statement_p50 = statement_p50(db_path, queries);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  int seconds = 30, clients = 200;
  std::string after = "after";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--clients") clients = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--arenas") after = std::string("after:") + argv[i + 1];
  }
  const std::vector<std::string> lines = real_lines();
  const std::string db_path = ensure_library(lines);
  const std::vector<std::string> queries = make_queries(lines);
  std::printf("library %s, %zu queries, %d clients for %d s\n", db_path.c_str(), queries.size(), clients,
              seconds);
  std::map<std::string, Figures> figures;
  for (const std::string& setting : {std::string("before"), after}) {
    const Figures f = run_setting(argv[0], setting, db_path, queries, clients, seconds);
    figures[setting == "before" ? "before" : "after"] = f;
    std::printf(
        "%-8s  idle at start %6.1f MB, warm %6.1f MB  peak %6.1f MB  idle 10 s after %6.1f MB (within 10%% of idle after %s; "
        "goal at most %.1f MB: %s)  "
        "%7.1f searches/s  search p50 %.2f ms, statement p50 %.2f ms, search ratio %.2f\n",
        setting.c_str(), f.idle_start, f.idle_before, f.peak, f.idle_after,
        f.settle_seconds < 0 ? "never" : (std::to_string(f.settle_seconds).substr(0, 4) + " s").c_str(),
        f.goal(), f.idle_after <= f.goal() ? "met" : "missed",
        f.searches_per_second, f.route_p50, f.statement_p50, f.search_ratio());
    std::fflush(stdout);
  }
  std::printf("after/before: throughput %.2f, search ratio %.2f, idle 10 s after %.2f\n",
              figures["after"].searches_per_second / figures["before"].searches_per_second,
              figures["after"].search_ratio() / figures["before"].search_ratio(),
              figures["after"].idle_after / figures["before"].idle_after);
  return 0;
}
