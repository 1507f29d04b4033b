// Time and file growth of categorising a whole library of 20,000 documents
// (about 5 KB of text each) through POST /api/tree/categorize, with the
// full-text update triggers as the service makes them (re-index on a change
// of an indexed column only) against triggers that re-index on the update
// of any column (the form of older files), both measured in the same run on
// copies of one generated file. Counters: seconds and MB of growth of both,
// and their ratios (current / any-column).

#include <benchmark/benchmark.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/loopback_client.h"
#include "ombrel/core/sqlite.h"
#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "service/db/schema.h"
#include "service/http/app.h"
#include "service/routes.h"

namespace {

namespace fs = std::filesystem;
using ombrel::Database;

// Each document gets id i from 1 to this count and a body of 800 words (j runs 0 to 799), so about
// 5 KB of text each.
constexpr int kDocuments = 20000;

// OMBREL_BENCH_DATA picks the directory, otherwise "bench-data" relative to the working directory;
// it is created if needed and kept, so the generated library outlives the run.
fs::path data_dir() {
  const char* dir = std::getenv("OMBREL_BENCH_DATA");
  fs::path d = dir != nullptr ? fs::path(dir) : fs::path("bench-data");
  fs::create_directories(d);
  return d;
}

// Builds the library once; later runs reuse it.
std::string ensure_library() {
  // An existing file is reused as is, with no check of its contents. The build goes to a ".part"
  // file that is renamed only at the end, so an interrupted build never leaves a file at this path
  // for a later run to take as complete.
  const fs::path path = data_dir() / "categorize_library_v1.db";
  if (fs::exists(path)) return path.string();
  const std::string part = path.string() + ".part";
  // Drops a leftover from an earlier interrupted build so the migration starts on a new file.
  fs::remove(part);
  ombrel::service::_migrate_db(part, nullptr);
  {
    Database db(part);
    // Document i goes to folder "Lib/" || (i % 40), and word j of its body is row 1 + (i*7 +
    // j*j*13 + j*i) % 32 of the temp word table. For example, i = 1 and j = 0 gives row 8. Only
    // the "Lib" folder row is inserted, and op_log is emptied so every copy starts with no
    // entries.
    db.exec(
        "CREATE TEMP TABLE words(wi INTEGER PRIMARY KEY, w TEXT);"
        "INSERT INTO words(w) VALUES ('quiet'),('river'),('dharma'),('karma'),('self'),"
        "('eternal'),('bank'),('east'),('light'),('sound'),('yoga'),('mind'),('truth'),('path'),"
        "('word'),('silence'),('ocean'),('flame'),('teacher'),('verse'),('morning'),('stone'),"
        "('breath'),('field'),('knower'),('wave'),('seed'),('thread'),('lamp'),('mountain'),"
        "('ṛta'),('ātman');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kDocuments) +
        "), k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j < 799)"
        " INSERT INTO docs (id, folder_path, title, body, rel_path, sort_order)"
        " SELECT i, 'Lib/' || (i % 40), 'Document ' || i,"
        " (SELECT group_concat(w, ' ') FROM (SELECT w FROM k JOIN words"
        "   ON wi = 1 + (i * 7 + j * j * 13 + j * i) % 32 ORDER BY j)),"
        " 'Lib/' || (i % 40) || '/doc' || i || '.html', i * 10 FROM n;"
        "INSERT INTO folders (path, name, parent_path) VALUES ('Lib', 'Lib', '');"
        "DELETE FROM op_log;");
    // The commit has to come before VACUUM, which SQLite refuses inside a transaction. VACUUM then
    // packs the file, so every copy starts from the same compact size.
    db.commit();
    db.exec("VACUUM");
  }
  fs::rename(part, path);
  return path.string();
}

// Adds the WAL to the main file because writes may still sit there. A missing file sets the error
// code and is skipped instead of throwing.
double file_mb(const std::string& path) {
  double total = 0;
  std::error_code ec;
  for (const char* suffix : {"", "-wal"}) {
    auto n = fs::file_size(path + suffix, ec);
    if (!ec) total += static_cast<double>(n);
  }
  return total / (1024.0 * 1024.0);
}

// Categorises the whole library on a fresh copy; returns seconds and MB.
std::pair<double, double> categorise_copy(const std::string& library, bool any_column_triggers,
                                          int round) {
  // The name ends in "_1" or "_0" from std::to_string(bool), one file per trigger variant. Old
  // -wal and -shm files are removed first, because SQLite would otherwise take them as belonging
  // to the new copy.
  const std::string path =
      (data_dir() / ("categorize_run_" + std::to_string(any_column_triggers))).string() + ".db";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + std::string(suffix));
  fs::copy_file(library, path);
  ombrel::service::_migrate_db(path, nullptr);
  // Each of the three update triggers is recreated without a column list, so any update of docs,
  // such as a category change, deletes and re-inserts the row in its full-text table through the
  // FTS5 'delete' command.
  if (any_column_triggers) {
    Database db(path);
    struct Old { const char* name; const char* table; const char* cols; const char* old_cols; const char* new_cols; };
    const Old olds[] = {
        {"docs_au", "docs_fts", "title, body", "old.title, old.body", "new.title, new.body"},
        {"docs_au_nd", "docs_fts_nd", "title, body", "old.title, old.body", "new.title, new.body"},
        {"docs_upd_fai", "docs_fts_ai", "title, body, rel_path", "old.title, old.body, old.rel_path",
         "new.title, new.body, new.rel_path"},
    };
    for (const Old& o : olds) {
      db.exec(std::string("DROP TRIGGER ") + o.name);
      db.exec(std::string("CREATE TRIGGER ") + o.name + " AFTER UPDATE ON docs BEGIN INSERT INTO " +
              o.table + "(" + o.table + ", rowid, " + o.cols + ") VALUES ('delete', old.id, " +
              o.old_cols + "); INSERT INTO " + o.table + "(rowid, " + o.cols +
              ") VALUES (new.id, " + o.new_cols + "); END");
    }
  }
  ombrel::service::ServiceContext ctx;
  ctx.db_path = path;
  auto app = std::make_unique<ombrel::service::App>(ctx);
  ombrel::service::register_api_routes(*app);
  const int port = app->bind("127.0.0.1", 0);
  std::thread serving([&] { app->listen_after_bind(); });
  const double before = file_mb(path);
  auto client = ombrel::bench::loopback_client(port, 600);
  // Round 0 sends "scriptural" and round 1 "general". Both variants in one round get the same
  // body.
  const std::string body = std::string(R"({"folder_paths": ["Lib"], "category": ")") +
                           (round % 2 == 0 ? "scriptural" : "general") + "\"}";
  // Only the request is timed: copying, migrating and starting the server fall outside.
  const auto t0 = std::chrono::steady_clock::now();
  auto res = client->Post("/api/tree/categorize", body, "application/json");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The serving thread is joined before the status check throws, since destroying a joinable
  // std::thread would terminate the program. The app is released before the file is measured.
  app->stop();
  serving.join();
  app.reset();
  if (!res || res->status != 200) throw std::runtime_error("categorise failed");
  return {seconds, file_mb(path) - before};
}

// Each iteration categorises a fresh copy with any-column triggers and then one with the current
// triggers. Only the current run's seconds become the iteration time.
void BM_CategorizeWholeLibrary(benchmark::State& state) {
  const std::string library = ensure_library();
  double now_s = 0, old_s = 0, now_mb = 0, old_mb = 0;
  int round = 0;
  for (auto _ : state) {
    auto [s_old, mb_old] = categorise_copy(library, true, round);
    auto [s_now, mb_now] = categorise_copy(library, false, round);
    old_s += s_old;
    old_mb += mb_old;
    now_s += s_now;
    now_mb += mb_now;
    state.SetIterationTime(s_now);
    ++round;
  }
  state.counters["seconds"] = now_s / round;
  state.counters["growth_mb"] = now_mb / round;
  state.counters["any_column_seconds"] = old_s / round;
  state.counters["any_column_growth_mb"] = old_mb / round;
  // The ratios divide totals, which equals the ratio of the averages. For example, totals of 3 s
  // now and 6 s before give 0.5. The 1e-9 floor stops a division by zero when the any-column side
  // measured nothing.
  state.counters["ratio_seconds"] = now_s / std::max(old_s, 1e-9);
  state.counters["ratio_growth"] = now_mb / std::max(old_mb, 1e-9);
}

// Two iterations run rounds 0 and 1, one for each category.
BENCHMARK(BM_CategorizeWholeLibrary)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
