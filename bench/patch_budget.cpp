// The budget of pulled patches against the same patch without it, in the
// same run:
//   BM_PatchUnbudgeted  an honest patch of 10,000 change-log statements (what
//                       a push sends: new documents, edits, reorders, moves,
//                       deletions, folders) run in the script sandbox in one
//                       transaction, with no bound
//   BM_PatchBudgeted    the same with the budget a pull gives it (the step
//                       bound by its length and the heap bound)
//   BM_EndlessStopped   a patch that never ends, till its budget stops it
// At the end it prints the ratio budgeted / unbudgeted (target <= 1.1), the
// steps the honest patch took per byte of its text against the steps per
// byte the budget grants, and how long the endless patch ran.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "bench/run_times.h"
#include "ombrel/core/script_sandbox.h"
#include "service/db/connection.h"
#include "service/db/migrations.h"

namespace {

using namespace ombrel;
using namespace ombrel::service;
namespace fs = std::filesystem;

constexpr int kDocs = 2000;
constexpr int kStatements = 10000;

std::string body_of(int i, int round) {
  std::string body;
  for (int w = 0; w < 60; ++w) {
    body += "word" + std::to_string((i * 7 + w * 13 + round) % 997) + " ";
  }
  return body;
}

struct World {
  fs::path dir;
  std::string base;   // the library before the changes
  std::string patch;  // the changes as a push sends them
  World() {
    dir = fs::temp_directory_path() / "ombrel-bench-patch-budget";
    fs::remove_all(dir);
    fs::create_directories(dir);
    base = (dir / "base.db").string();
    const std::string editor = (dir / "editor.db").string();
    _migrate_db(base, nullptr);
    {
      Database db = get_db(base);
      db.exec("INSERT INTO folders (path, name, parent_path, sort_order) VALUES ('A', 'A', '', 10), ('B', 'B', '', 20)");
      for (int i = 1; i <= kDocs; ++i) {
        db.run("INSERT INTO docs (id, folder_path, title, body, rel_path, sort_order) VALUES (?1, 'A', ?2, ?3, ?4, ?5)",
               i, "Title " + std::to_string(i), body_of(i, 0), "A/d" + std::to_string(i), i * 10);
      }
      db.exec("DELETE FROM op_log");
      db.commit();
      checkpoint_wal(db);
    }
    fs::copy_file(base, editor);
    // The editor's changes, captured by the change log.
    Database db = get_db(editor);
    int made = 0;
    std::int64_t last_new = 0;
    for (int round = 0; made < kStatements; ++round) {
      const int i = round % kDocs + 1;
      switch (round % 5) {
        case 0:  // an edit
          db.run("UPDATE docs SET body = ?1 WHERE id = ?2", body_of(i, round), i);
          break;
        case 1:  // a reorder step
          db.run("UPDATE docs SET sort_order = ?1 WHERE id = ?2", round, i);
          break;
        case 2:  // a move
          db.run("UPDATE docs SET folder_path = 'B' WHERE id = ?1", i);
          break;
        case 3:  // a new document
          db.run("INSERT INTO docs (folder_path, title, body, rel_path) VALUES ('B', 'New', ?1, ?2)",
                 body_of(round, 1), "B/n" + std::to_string(round));
          last_new = db.last_insert_rowid();
          break;
        case 4:  // a folder, and a deletion
          db.run("INSERT INTO folders (path, name, parent_path) VALUES (?1, 'F', 'B')",
                 "B/f" + std::to_string(round));
          db.run("DELETE FROM docs WHERE id = ?1", last_new);
          break;
      }
      db.commit();
      made = static_cast<int>(db.query_int("SELECT count(*) FROM op_log").value_or(0));
    }
    patch = "BEGIN;\n";
    Statement st = db.prepare("SELECT sql_text FROM op_log ORDER BY id LIMIT " + std::to_string(kStatements));
    while (st.step()) patch += st.get_text(0) + "\n";
    patch += "COMMIT;\n";
  }
  ~World() { fs::remove_all(dir); }

  std::string fresh() const {
    const std::string path = (dir / "pulled.db").string();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix);
    fs::copy_file(base, path);
    return path;
  }
};

World& world() {
  static World w;
  return w;
}

bench::RunTimes g_times;
double g_steps_per_byte = 0;

void run_patch(benchmark::State& state, const ScriptBudget& budget) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = w.fresh();
    Database db(path);
    state.ResumeTiming();
    begin_write(db);
    run_sandboxed_script_in_transaction(db, w.patch, budget);
    db.commit();
  }
}

void BM_PatchUnbudgeted(benchmark::State& state) { run_patch(state, ScriptBudget{}); }
void BM_PatchBudgeted(benchmark::State& state) {
  run_patch(state, script_budget(world().patch.size()));
}
BENCHMARK(BM_PatchUnbudgeted)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PatchBudgeted)->Unit(benchmark::kMillisecond)->Iterations(5);
// Each bound alone.
void BM_PatchStepsOnly(benchmark::State& state) {
  run_patch(state, ScriptBudget{script_budget(world().patch.size()).steps, 0});
}
void BM_PatchHeapOnly(benchmark::State& state) { run_patch(state, ScriptBudget{0, kScriptHeapBytes}); }
BENCHMARK(BM_PatchStepsOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PatchHeapOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
// Once more in the other order, so that neither gains from going second.
BENCHMARK(BM_PatchBudgeted)->Name("BM_PatchBudgeted2")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PatchUnbudgeted)->Name("BM_PatchUnbudgeted2")->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EndlessStopped(benchmark::State& state) {
  const std::string endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT max(x) FROM c;";
  for (auto _ : state) {
    state.PauseTiming();
    Database db(world().fresh());
    state.ResumeTiming();
    try {
      run_sandboxed_script(db, endless);
      state.SkipWithError("the endless patch ended on its own");
    } catch (const DbError&) {
    }
  }
}
BENCHMARK(BM_EndlessStopped)->Unit(benchmark::kMillisecond)->Iterations(2);

// The steps the honest patch takes, counted by a progress handler on a plain
// connection (triggers as the sandbox runs them).
void count_steps() {
  World& w = world();
  Database db(w.fresh());
  db.exec("PRAGMA recursive_triggers = ON");
  std::int64_t steps = 0;
  sqlite3_progress_handler(
      db.raw(), 100,
      [](void* p) {
        *static_cast<std::int64_t*>(p) += 100;
        return 0;
      },
      &steps);
  db.exec(w.patch);
  db.commit();
  sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
  g_steps_per_byte = static_cast<double>(steps) / static_cast<double>(w.patch.size());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();
  count_steps();
  struct Reporter : benchmark::ConsoleReporter {
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const Run& r : runs) g_times.add(r.benchmark_name(), r.GetAdjustedRealTime());
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto sum = [](std::optional<double> a, std::optional<double> b) {
    return a && b ? std::optional<double>(*a + *b) : std::nullopt;
  };
  const auto budgeted = sum(g_times.of("BM_PatchBudgeted"), g_times.of("BM_PatchBudgeted2"));
  const auto plain = sum(g_times.of("BM_PatchUnbudgeted"), g_times.of("BM_PatchUnbudgeted2"));
  std::cout << kStatements << "-statement patch (" << world().patch.size() / 1024 << " KiB)";
  if (budgeted && plain && *plain > 0) {
    std::cout << ", budgeted / unbudgeted: " << *budgeted / *plain << " (target <= 1.1)";
  }
  std::cout << "\nsteps per byte of the honest patch: " << g_steps_per_byte
            << " (the budget grants " << kScriptStepsPerByte << " and " << kScriptBaseSteps
            << " besides)\n";
  if (auto endless = g_times.of("BM_EndlessStopped")) {
    std::cout << "endless patch stopped after " << *endless / 1000.0 << " s\n";
  }
  benchmark::Shutdown();
  return 0;
}
