// GET /api/tree/children on folders of 100, 1,000, 10,000 and 100,000
// children, against the same four queries run directly on the database file.
// Prints, for each size, the ratio of the two mean times ("ratio
// route/direct") and the route's time per child, which should stay flat
// beyond the fixed cost of an HTTP exchange (timed on an empty route);
// then the same for the service's side alone (a connection leased and the
// reply text written, no HTTP exchange: "ratio reply text/direct").

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include <httplib.h>

#include "bench/loopback_client.h"
#include "bench/run_times.h"
#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "service/http/app.h"
#include "service/http/replies.h"
#include "service/routes.h"
#include "service/tree.h"

namespace {

using namespace ombrel;
using namespace ombrel::service;

constexpr int kSizes[] = {100, 1000, 10000, 100000};

// Folder "Big<n>" holds n children: n/2 folders numbered 10, 20, ... and
// n/2 documents numbered 15, 25, ... between them; two folders in five
// hold a document of their own.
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
    for (int size : kSizes) {
      const std::string big = "Big" + std::to_string(size);
      const std::string half = std::to_string(size / 2);
      db.exec("INSERT INTO folders (path, name, parent_path) VALUES ('" + big + "', '" + big +
              "', '')");
      db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              half +
              ") INSERT INTO folders (path, name, parent_path, sort_order) "
              "SELECT '" + big + "/f' || i, 'f' || i, '" + big + "', i * 10 FROM n");
      db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              half +
              ") INSERT INTO docs (folder_path, title, body, rel_path, sort_order) "
              "SELECT '" + big + "', 'Document ' || i, 'text', '" + big +
              "/d' || i || '.html', i * 10 + 5 FROM n");
      db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              std::to_string(size / 5) +
              ") INSERT INTO docs (folder_path, title, body, rel_path) "
              "SELECT '" + big + "/f' || i, 'Inner', 'text', '" + big +
              "/f' || i || '/x.html' FROM n");
    }
    db.commit();
  }
  ~Library() { std::filesystem::remove_all(dir); }
};

Library& library() {
  static Library lib;
  return lib;
}

std::string big(const benchmark::State& state) {
  return "Big" + std::to_string(state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int size : kSizes) b->Arg(size);
  b->Unit(benchmark::kMillisecond);
}

// The four queries of a listing as written plainly (two selections, two
// grouped counts), straight on the file.
void BM_DirectQueries(benchmark::State& state) {
  Database db = get_db(library().db_path);
  const std::string path = big(state);
  for (auto _ : state) {
    std::size_t rows = 0;
    Statement f = db.prepare(
        "SELECT id, path, name, parent_path, description, category, COALESCE(sort_order, id) AS k "
        "FROM folders WHERE parent_path = ?1 ORDER BY k, id");
    f.bind(1, path);
    while (f.step()) ++rows;
    Statement d = db.prepare(
        "SELECT id, title, rel_path, category, COALESCE(sort_order, id) AS k FROM docs "
        "WHERE folder_path = ?1 ORDER BY k, id");
    d.bind(1, path);
    while (d.step()) ++rows;
    for (const char* sql :
         {"SELECT parent_path, COUNT(*) FROM folders WHERE parent_path IN (SELECT path FROM "
          "folders WHERE parent_path = ?1) GROUP BY parent_path",
          "SELECT folder_path, COUNT(*) FROM docs WHERE folder_path IN (SELECT path FROM folders "
          "WHERE parent_path = ?1) GROUP BY folder_path"}) {
      Statement c = db.prepare(sql);
      c.bind(1, path);
      while (c.step()) ++rows;
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_DirectQueries)->Apply(sizes);

// Times GET `url` on the service's routes over one kept-alive connection;
// "/bench/empty" answers an empty object and touches nothing.
void time_route(benchmark::State& state, const std::string& url) {
  ServiceContext ctx;
  ctx.db_path = library().db_path;
  App app(ctx);
  register_api_routes(app);
  app.add("GET", "/bench/empty", [](Call& call) { reply_json_text(call.res, "{}"); });
  int port = app.bind("127.0.0.1", 0);
  std::thread server([&] { app.listen_after_bind(); });
  auto client = ombrel::bench::loopback_client(port);  // 100,000 children on a busy machine
  for (auto _ : state) {
    auto res = client->Get(url);
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(res->body.size());
  }
  app.stop();
  server.join();
}

void BM_TreeChildrenRoute(benchmark::State& state) {
  time_route(state, "/api/tree/children?path=" + big(state));
}
BENCHMARK(BM_TreeChildrenRoute)->Apply(sizes);

// The exchange alone, which every request pays whatever it lists.
void BM_EmptyExchange(benchmark::State& state) { time_route(state, "/bench/empty"); }
BENCHMARK(BM_EmptyExchange)->Unit(benchmark::kMillisecond);

// What the listing routes do inside the service, without the HTTP
// exchange: lease a connection and write the reply text from the rows.
void BM_ListingReplyText(benchmark::State& state) {
  const std::string path = big(state);
  for (auto _ : state) {
    ReadConnection connection(library().db_path);
    std::string text = children_reply_text(connection, path);
    benchmark::DoNotOptimize(text.size());
  }
}
BENCHMARK(BM_ListingReplyText)->Apply(sizes);

void BM_GetChildrenFunction(benchmark::State& state) {
  Database db = get_db(library().db_path);
  const std::string path = big(state);
  for (auto _ : state) {
    Json j = _get_children(db, path);
    benchmark::DoNotOptimize(j.size());
  }
}
BENCHMARK(BM_GetChildrenFunction)->Apply(sizes);

void BM_Serialize(benchmark::State& state) {
  Database db = get_db(library().db_path);
  Json j = _get_children(db, big(state));
  for (auto _ : state) {
    std::string s = json_text(j);
    benchmark::DoNotOptimize(s.size());
  }
}
BENCHMARK(BM_Serialize)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  return ombrel::bench::run_with_summary(argc, argv, [](const ombrel::bench::RunTimes& t) {
    for (int size : kSizes) {
      const std::string arg = "/" + std::to_string(size);
      std::optional<double> route = t.of("BM_TreeChildrenRoute" + arg);
      std::optional<double> ratio = t.ratio("BM_TreeChildrenRoute" + arg, "BM_DirectQueries" + arg);
      if (!route || !ratio) continue;
      char line[240];
      std::snprintf(line, sizeof line, "%6d children: ratio route/direct: %.2f, route per child: %.2f us", size,
                    *ratio, *route * 1000.0 / size);
      std::cout << line;
      if (std::optional<double> empty = t.of("BM_EmptyExchange")) {
        std::snprintf(line, sizeof line, " (%.2f us beyond an empty exchange)",
                      (*route - *empty) * 1000.0 / size);
        std::cout << line;
      }
      std::optional<double> reply = t.of("BM_ListingReplyText" + arg);
      if (std::optional<double> reply_ratio = t.ratio("BM_ListingReplyText" + arg, "BM_DirectQueries" + arg)) {
        std::snprintf(line, sizeof line, "; ratio reply text/direct: %.2f, reply text per child: %.2f us",
                      *reply_ratio, *reply * 1000.0 / size);
        std::cout << line;
      }
      std::cout << "\n";
    }
  });
}
