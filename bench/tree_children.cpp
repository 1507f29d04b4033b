// GET /api/tree/children on a folder of 10,000 children, against the same
// four queries run directly on the database file. Prints the ratio of the
// two mean times at the end ("ratio route/direct").

#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include <httplib.h>

#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "service/http/app.h"
#include "service/routes.h"
#include "service/tree.h"

namespace {

using namespace ombrel;
using namespace ombrel::service;

struct Library {
  std::string dir;
  std::string db_path;
  Library() {
    dir = (std::filesystem::temp_directory_path() / "ombrel-bench-tree").string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db_path = dir + "/ombrel.db";
    _migrate_db(db_path, nullptr);
    Database db = get_db(db_path);
    db.exec("INSERT INTO folders (path, name, parent_path) VALUES ('Big', 'Big', '')");
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO folders (path, name, parent_path, sort_order) "
        "SELECT 'Big/f' || i, 'f' || i, 'Big', i * 10 FROM n");
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO docs (folder_path, title, body, rel_path, sort_order) "
        "SELECT 'Big', 'Document ' || i, 'text', 'Big/d' || i || '.html', i * 10 + 5 FROM n");
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO docs (folder_path, title, body, rel_path) "
        "SELECT 'Big/f' || i, 'Inner', 'text', 'Big/f' || i || '/x.html' FROM n");
    db.commit();
  }
  ~Library() { std::filesystem::remove_all(dir); }
};

Library& library() {
  static Library lib;
  return lib;
}

// The four queries of a listing, straight on the file.
void BM_DirectQueries(benchmark::State& state) {
  Database db = get_db(library().db_path);
  for (auto _ : state) {
    std::size_t rows = 0;
    Statement f = db.prepare(
        "SELECT id, path, name, parent_path, description, category, COALESCE(sort_order, id) AS k "
        "FROM folders WHERE parent_path = ?1 ORDER BY k, id");
    f.bind(1, "Big");
    while (f.step()) ++rows;
    Statement d = db.prepare(
        "SELECT id, title, rel_path, category, COALESCE(sort_order, id) AS k FROM docs "
        "WHERE folder_path = ?1 ORDER BY k, id");
    d.bind(1, "Big");
    while (d.step()) ++rows;
    for (const char* sql :
         {"SELECT parent_path, COUNT(*) FROM folders WHERE parent_path IN (SELECT path FROM "
          "folders WHERE parent_path = ?1) GROUP BY parent_path",
          "SELECT folder_path, COUNT(*) FROM docs WHERE folder_path IN (SELECT path FROM folders "
          "WHERE parent_path = ?1) GROUP BY folder_path"}) {
      Statement c = db.prepare(sql);
      c.bind(1, "Big");
      while (c.step()) ++rows;
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_DirectQueries)->Unit(benchmark::kMillisecond);

void BM_TreeChildrenRoute(benchmark::State& state) {
  ServiceContext ctx;
  ctx.db_path = library().db_path;
  App app(ctx);
  register_api_routes(app);
  int port = app.bind("127.0.0.1", 0);
  std::thread server([&] { app.listen_after_bind(); });
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  for (auto _ : state) {
    auto res = client.Get("/api/tree/children?path=Big");
    if (!res || res->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(res->body.size());
  }
  app.stop();
  server.join();
}
BENCHMARK(BM_TreeChildrenRoute)->Unit(benchmark::kMillisecond);

// Collects the mean real time of each run to print their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto direct = times_.find("BM_DirectQueries");
    auto route = times_.find("BM_TreeChildrenRoute");
    if (direct != times_.end() && route != times_.end() && direct->second > 0) {
      std::cout << "ratio route/direct: " << route->second / direct->second << "\n";
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
namespace {
void BM_GetChildrenFunction(benchmark::State& state) {
  Database db = get_db(library().db_path);
  for (auto _ : state) {
    Json j = _get_children(db, std::string("Big"));
    benchmark::DoNotOptimize(j.size());
  }
}
BENCHMARK(BM_GetChildrenFunction)->Unit(benchmark::kMillisecond);
void BM_Serialize(benchmark::State& state) {
  Database db = get_db(library().db_path);
  Json j = _get_children(db, std::string("Big"));
  for (auto _ : state) {
    std::string s = json_text(j);
    benchmark::DoNotOptimize(s.size());
  }
}
BENCHMARK(BM_Serialize)->Unit(benchmark::kMillisecond);
}
