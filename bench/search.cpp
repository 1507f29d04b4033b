// Latency of GET /api/search (each mode) and GET /api/autocomplete over HTTP
// on a synthetic library of 20,000 documents (about 100 MB of mixed-script
// text), against two baselines run directly on the same file in the same
// run: the straightforward FTS5 statement (MATCH, bm25 order, a snippet for
// every row, LIMIT), and for the search modes the two passes of the route
// (exact and accent-folding, each ranked first and given its snippets
// afterwards) timed alone, in-process, on a connection kept open.
//
// The library is generated once from the real texts in
// ../shared/testdata/real/txt (or $OMBREL_REAL_TESTDATA/txt) and kept in
// $OMBREL_BENCH_DATA (default ./bench-data). Each benchmark runs its queries in turn; for each query it
// times the statement, then each pass alone, then the HTTP request.
// Counters: p50 and p99 in milliseconds of the route and the statement and
// their ratios (route / statement); for the search modes also the p50 of
// each pass, of the slower of the two per query, and "ratio_slower_pass_p50"
// (route / slower pass). The folder-filtered case compares a search narrowed
// to the folder holding all 20,000 documents with the same search
// unfiltered, and checks that both give the same hits. The rebuild case times
// the start-up rebuild of the three full-text tables of a copy of the
// library whose tables are those of older versions (tokens without marks),
// against the rebuild of those old tables on the same copy in the same run.

#include <benchmark/benchmark.h>

#include <httplib.h>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_client.h"
#include "ombrel/core/json_text.h"
#include "ombrel/core/sqlite.h"
#include "ombrel/core/unicode.h"
#include "ombrel/search/fts_query.h"
#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "service/db/schema.h"
#include "service/http/app.h"
#include "service/routes.h"
#include "service/search/search.h"

namespace {

namespace fs = std::filesystem;
using ombrel::Database;
using ombrel::Statement;

constexpr int kDocuments = 20000;
constexpr std::size_t kBodyBytes = 5200;  // about 100 MB in all
constexpr int kQueries = 60;
constexpr int kVersion = 2;  // bump when the generator or the tables change

// A small deterministic generator (no dependence on the standard library's).
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

struct Source {
  std::string language;
  std::vector<std::string> lines;
};

std::vector<Source> read_sources() {
  // The real texts sit beside the project; OMBREL_REAL_TESTDATA names them
  // for a checkout kept elsewhere.
  const char* env = std::getenv("OMBREL_REAL_TESTDATA");
  const fs::path root =
      (env != nullptr ? fs::path(env) : fs::path(OMBREL_SOURCE_DIR) / ".." / "shared" / "testdata" / "real") /
      "txt";
  std::vector<Source> sources;
  for (const char* lang : {"en", "sa", "hi", "bn", "kn"}) {
    if (!fs::is_directory(root / lang)) continue;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(root / lang)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      std::ifstream in(f, std::ios::binary);
      Source s{lang, {}};
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("\xef\xbb\xbf", 0) == 0) line.erase(0, 3);
        if (!ombrel::is_blank(ombrel::to_valid_utf8(line))) s.lines.push_back(line);
      }
      if (!s.lines.empty()) sources.push_back(std::move(s));
    }
  }
  if (sources.empty()) throw std::runtime_error("no texts under " + root.string());
  return sources;
}

// English lines also carry IAST words, so the accent-folding pass has work.
const char* const kIast[] = {"ṛta", "ṝṣi", "dharmakṣetre", "pitṝn", "ātman", "kṛṣṇa"};

std::string make_body(const std::vector<Source>& sources, Rng& rng, std::size_t primary) {
  std::string body;
  if (rng.below(4) == 0) body += "## Chapter " + std::to_string(rng.below(100)) + "\n\n";
  while (body.size() < kBodyBytes) {
    // Mostly the document's own language, now and then another.
    const Source& src = rng.below(5) == 0 ? sources[rng.below(sources.size())] : sources[primary];
    body += src.lines[rng.below(src.lines.size())];
    if (src.language == "en" && rng.below(6) == 0) {
      body += std::string(" ") + kIast[rng.below(sizeof(kIast) / sizeof(kIast[0]))];
    }
    body += rng.below(8) == 0 ? "\n\n" : "\n";
  }
  return body;
}

std::string library_path() {
  const char* dir = std::getenv("OMBREL_BENCH_DATA");
  fs::path d = dir != nullptr ? fs::path(dir) : fs::path("bench-data");
  fs::create_directories(d);
  return (d / ("search_library_v" + std::to_string(kVersion) + ".db")).string();
}

// Builds the library file once; later runs reuse it.
std::string ensure_library(const std::vector<Source>& sources) {
  const std::string path = library_path();
  if (fs::exists(path)) return path;
  const std::string part = path + ".part";
  fs::remove(part);
  ombrel::service::_migrate_db(part, nullptr);
  {
    Database db(part);
    // The change log is not part of what is measured; leave it out of the file.
    ombrel::service::drop_op_log_triggers(db);
    Statement ins = db.prepare(
        "INSERT INTO docs (id, folder_path, title, body, rel_path, language) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    Rng rng{0x9E3779B97F4A7C15ull};
    for (int id = 1; id <= kDocuments; ++id) {
      std::size_t primary = rng.below(sources.size());
      std::string folder = "Library/" + sources[primary].language + "/" + std::to_string(id % 40);
      std::string body = make_body(sources, rng, primary);
      ins.reset();
      ins.bind(1, id).bind(2, folder).bind(3, "Document " + std::to_string(id)).bind(4, body);
      ins.bind(5, folder + "/" + std::to_string(id) + ".txt").bind(6, sources[primary].language);
      ins.run();
    }
    db.exec("DELETE FROM op_log");
    db.commit();
    db.exec("VACUUM");
  }
  fs::rename(part, path);
  return path;
}

// Words of a line that FTS5 takes as bare words: letters, marks and digits.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  for (std::string_view w : ombrel::split_space(line)) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(w.data(), w.size()));
    bool ok = u.length() > 0;
    for (int32_t i = 0; i < u.length() && ok; i = u.moveIndex32(i, 1)) {
      UChar32 c = u.char32At(i);
      ok = u_isalnum(c) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
    }
    if (ok) out.emplace_back(w);
  }
  return out;
}

// The first `n` code points of `word`.
std::string prefix_of(const std::string& word, int n) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(word);
  std::string out;
  u.tempSubString(0, u.moveIndex32(0, n)).toUTF8String(out);
  return out;
}

// Queries as a user types them: one or two neighbouring words of a line.
std::vector<std::string> make_queries(const std::vector<Source>& sources, bool autocomplete) {
  Rng rng{autocomplete ? 77u : 42u};
  std::vector<std::string> queries;
  while (static_cast<int>(queries.size()) < kQueries) {
    const Source& src = sources[rng.below(sources.size())];
    std::vector<std::string> words = words_of(src.lines[rng.below(src.lines.size())]);
    if (words.size() < 2) continue;
    std::size_t i = rng.below(words.size() - 1);
    bool two = rng.below(2) == 0;
    if (autocomplete) {
      // The route needs at least two characters.
      std::string last = prefix_of(two ? words[i + 1] : words[i], 3);
      std::string q = two ? words[i] + " " + last : last;
      if (icu::UnicodeString::fromUTF8(q).countChar32() < 2) continue;
      queries.push_back(q);
    } else {
      queries.push_back(two ? words[i] + " " + words[i + 1] : words[i]);
    }
  }
  return queries;
}

struct Fixture {
  std::vector<Source> sources;
  std::string path;
  std::unique_ptr<ombrel::service::App> app;
  std::thread thread;
  int port = 0;

  Fixture() {
    sources = read_sources();
    path = ensure_library(sources);
    ombrel::service::ServiceContext ctx;
    ctx.db_path = path;
    app = std::make_unique<ombrel::service::App>(ctx);
    ombrel::service::register_api_routes(*app);
    port = app->bind("127.0.0.1", 0);
    if (port <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread = std::thread([this] { app->listen_after_bind(); });
  }
  ~Fixture() {
    app->stop();
    thread.join();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size()) + 0.999999);
  return v[std::min(v.size(), std::max<std::size_t>(i, 1)) - 1];
}

// The straightforward statement on the file, with its own connection.
double time_statement(Database& db, const std::string& fts_query) {
  auto t0 = std::chrono::steady_clock::now();
  Statement st = db.prepare(
      "SELECT d.id, d.title, d.folder_path, d.rel_path, "
      "snippet(docs_fts, 1, '<mark>', '</mark>', '...', 64) AS snippet "
      "FROM docs_fts JOIN docs d ON d.id = docs_fts.rowid WHERE docs_fts MATCH ?1 "
      "ORDER BY bm25(docs_fts) LIMIT 20");
  st.bind(1, fts_query);
  std::size_t bytes = 0;
  while (st.step()) bytes += st.get_text(4).size();
  benchmark::DoNotOptimize(bytes);
  return ms_since(t0);
}

// One pass of the route alone on `db`, in a read transaction of its own.
double time_pass(Database& db, const char* table, const std::string& fts_query) {
  auto t0 = std::chrono::steady_clock::now();
  db.exec("BEGIN");
  std::vector<ombrel::service::SearchHit> hits = ombrel::service::search_pass(
      db, table, fts_query, static_cast<const ombrel::service::SearchFilter*>(nullptr), 20);
  db.rollback();
  benchmark::DoNotOptimize(hits.data());
  return ms_since(t0);
}

void run(benchmark::State& state, const std::string& route, const std::string& mode) {
  Fixture& f = fixture();
  const bool autocomplete = route == "/api/autocomplete";
  const std::vector<std::string> queries = make_queries(f.sources, autocomplete);
  auto client = ombrel::bench::loopback_client(f.port);
  Database db(f.path);
  std::vector<double> base;
  std::vector<double> exact;
  std::vector<double> folding;
  std::vector<double> slower;
  std::vector<double> served;
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string& q = queries[n++ % queries.size()];
    std::string fts_query = autocomplete ? q + "*" : ombrel::search::build_fts_query(q, mode);
    base.push_back(time_statement(db, fts_query));
    if (!autocomplete) {
      exact.push_back(time_pass(db, "docs_fts", fts_query));
      folding.push_back(time_pass(db, "docs_fts_nd", fts_query));
      slower.push_back(std::max(exact.back(), folding.back()));
    }
    httplib::Params params = {{"q", q}};
    if (!autocomplete) params.emplace("mode", mode);
    auto t0 = std::chrono::steady_clock::now();
    auto res = client->Get(route, params, httplib::Headers{});
    double ms = ms_since(t0);
    if (!res || res->status != 200) {
      state.SkipWithError(("request failed for " + q).c_str());
      break;
    }
    served.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["p50_ms"] = percentile(served, 0.50);
  state.counters["p99_ms"] = percentile(served, 0.99);
  state.counters["stmt_p50_ms"] = percentile(base, 0.50);
  state.counters["stmt_p99_ms"] = percentile(base, 0.99);
  state.counters["ratio_p50"] = percentile(served, 0.50) / std::max(percentile(base, 0.50), 1e-9);
  state.counters["ratio_p99"] = percentile(served, 0.99) / std::max(percentile(base, 0.99), 1e-9);
  if (!autocomplete) {
    state.counters["exact_pass_p50_ms"] = percentile(exact, 0.50);
    state.counters["folding_pass_p50_ms"] = percentile(folding, 0.50);
    state.counters["slower_pass_p50_ms"] = percentile(slower, 0.50);
    state.counters["ratio_slower_pass_p50"] =
        percentile(served, 0.50) / std::max(percentile(slower, 0.50), 1e-9);
  }
}

// A search narrowed to the folder that holds the whole library against the
// same search unfiltered, both over HTTP in the same run, the one or the
// other first by turns: the filter must cost little whatever number of
// documents the folder holds. Both must give the same hits, snippets
// included; a difference ends the benchmark with an error. Counters: p50
// and p99 of both and their ratios (filtered / unfiltered), and the ratio of
// their total times.
void BM_Search_FolderFiltered(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<std::string> queries = make_queries(f.sources, false);
  auto client = ombrel::bench::loopback_client(f.port);
  std::vector<double> whole;
  std::vector<double> filtered;
  double whole_total = 0;
  double filtered_total = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string& q = queries[n % queries.size()];
    double ms[2] = {0, 0};
    std::string results[2];
    for (int turn = 0; turn < 2; ++turn) {
      const int pass = (turn + static_cast<int>(n)) % 2;  // 1: filtered
      httplib::Params params = {{"q", q}, {"mode", "any_word"}};
      if (pass == 1) params.emplace("folder", "Library");
      auto t0 = std::chrono::steady_clock::now();
      auto res = client->Get("/api/search", params, httplib::Headers{});
      ms[pass] = ms_since(t0);
      if (!res || res->status != 200) {
        state.SkipWithError(("request failed for " + q).c_str());
        return;
      }
      results[pass] = ombrel::json_text(ombrel::Json::parse(res->body)["results"]);
    }
    if (results[0] != results[1]) {
      state.SkipWithError(("the filtered hits differ from the unfiltered ones for " + q).c_str());
      return;
    }
    ++n;
    whole.push_back(ms[0]);
    filtered.push_back(ms[1]);
    whole_total += ms[0];
    filtered_total += ms[1];
    state.SetIterationTime(ms[1] / 1000.0);
  }
  state.counters["p50_ms"] = percentile(filtered, 0.50);
  state.counters["p99_ms"] = percentile(filtered, 0.99);
  state.counters["whole_p50_ms"] = percentile(whole, 0.50);
  state.counters["whole_p99_ms"] = percentile(whole, 0.99);
  state.counters["ratio_p50"] = percentile(filtered, 0.50) / std::max(percentile(whole, 0.50), 1e-9);
  state.counters["ratio_p99"] = percentile(filtered, 0.99) / std::max(percentile(whole, 0.99), 1e-9);
  state.counters["ratio_total"] = filtered_total / std::max(whole_total, 1e-9);
}

// The rebuild of the full-text tables at start (bring_full_text_tables_to_form)
// on a copy of the library turned back into the old tables; the baseline is
// the rebuild of the old tables themselves (made by the same copy's SQL).
// Counters: seconds of each and their ratio (rebuild / old rebuild).
void BM_RebuildFullTextTables(benchmark::State& state) {
  Fixture& f = fixture();
  std::ifstream in(fs::path(OMBREL_SOURCE_DIR) / "tests" / "fixtures" / "db" / "old_tokens.sql");
  std::stringstream old_tables;
  old_tables << in.rdbuf();
  const std::string copy = f.path + ".rebuild";
  double rebuild_s = 0;
  double old_s = 0;
  for (auto _ : state) {
    fs::remove(copy);
    fs::copy_file(f.path, copy);
    {
      Database db(copy);
      auto t0 = std::chrono::steady_clock::now();
      db.exec("BEGIN");
      db.exec(old_tables.str());
      db.commit();
      old_s = ms_since(t0) / 1000.0;
    }
    Database db(copy);
    auto t0 = std::chrono::steady_clock::now();
    bool rebuilt = ombrel::service::bring_full_text_tables_to_form(db);
    rebuild_s = ms_since(t0) / 1000.0;
    if (!rebuilt) {
      state.SkipWithError("nothing was rebuilt");
      break;
    }
    state.SetIterationTime(rebuild_s);
  }
  fs::remove(copy);
  fs::remove(copy + "-wal");
  fs::remove(copy + "-shm");
  state.counters["documents"] = kDocuments;
  state.counters["rebuild_s"] = rebuild_s;
  state.counters["old_rebuild_s"] = old_s;
  state.counters["ratio"] = rebuild_s / std::max(old_s, 1e-9);
}

void BM_Search_AllWords(benchmark::State& s) { run(s, "/api/search", "all_words"); }
void BM_Search_AnyWord(benchmark::State& s) { run(s, "/api/search", "any_word"); }
void BM_Search_Phrase(benchmark::State& s) { run(s, "/api/search", "phrase"); }
void BM_Autocomplete(benchmark::State& s) { run(s, "/api/autocomplete", ""); }

BENCHMARK(BM_Search_AllWords)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(240);
BENCHMARK(BM_Search_AnyWord)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(240);
BENCHMARK(BM_Search_Phrase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(240);
BENCHMARK(BM_Autocomplete)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(240);
BENCHMARK(BM_Search_FolderFiltered)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(120);
BENCHMARK(BM_RebuildFullTextTables)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
