// Folder renames and reorders through the HTTP routes, each against the same
// statements run directly on a copy of the database in the same run:
//   - PUT /api/folder renaming a folder of 200 subfolders and 10,000
//     documents (and back: each iteration renames once);
//   - POST /api/reorder of a document in a folder of 2,000 documents, moving
//     the last one to the front, so every number changes;
//   - the same reorder of a neighbour pair, where only two numbers change,
//     against writing every number of the folder (what renumbering without
//     the change check costs).
// Prints "ratio <route>/<direct>" for each pair at the end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench/loopback_client.h"
#include "bench/run_times.h"
#include "ombrel/core/json_text.h"
#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "service/http/app.h"
#include "service/routes.h"
#include "service/tree.h"

namespace {

using namespace ombrel;
using namespace ombrel::service;

// 200 subfolders of 50 documents put 10,000 documents below 'Big'. 'Flat' holds 2,000 documents
// directly.
constexpr int kSubfolders = 200;
constexpr int kDocsPerSubfolder = 50;  // 10,000 documents below 'Big'
constexpr int kFlatDocs = 2000;

// The library is built once at db_path and then copied byte for byte to copy_path. Route
// benchmarks write only the first file and direct ones only the second, so both sides start from
// the same rows without disturbing each other.
struct Library {
  std::string dir;
  std::string db_path;    // served by the routes
  std::string copy_path;  // worked on directly
  Library() {
    dir = (std::filesystem::temp_directory_path() / "ombrel-bench-folder-ops").string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db_path = dir + "/ombrel.db";
    copy_path = dir + "/copy.db";
    _migrate_db(db_path, nullptr);
    Database db = get_db(db_path);
    db.exec("INSERT INTO folders (path, name, parent_path, sort_order) VALUES ('Big', 'Big', '', 10)");
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kSubfolders) +
        ") INSERT INTO folders (path, name, parent_path, sort_order) "
        "SELECT 'Big/s' || i, 's' || i, 'Big', i * 10 FROM n");
    // Document i goes to subfolder s(i/50 + 1) with sort_order (i % 50 + 1) * 10. For example, i =
    // 51 gives "Big/s2/v51.html" with sort order 20.
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kSubfolders * kDocsPerSubfolder - 1) +
        ") INSERT INTO docs (folder_path, title, body, rel_path, sort_order) "
        "SELECT 'Big/s' || (i / " + std::to_string(kDocsPerSubfolder) + " + 1), 'Verse ' || i,"
        " 'the field of dharma verse ' || i, 'Big/s' || (i / " + std::to_string(kDocsPerSubfolder) +
        " + 1) || '/v' || i || '.html', (i % " + std::to_string(kDocsPerSubfolder) +
        " + 1) * 10 FROM n");
    // Gives the rename a metadata row below 'Big' to move.
    db.exec("INSERT INTO folder_metadata (folder_path, relative_path) VALUES ('Big/s1', 's1')");
    db.exec("INSERT INTO folders (path, name, parent_path, sort_order) VALUES ('Flat', 'Flat', '', 20)");
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kFlatDocs) +
        ") INSERT INTO docs (folder_path, title, body, rel_path, sort_order) "
        "SELECT 'Flat', 'Item ' || i, 'a short passage ' || i, 'Flat/' || i || '.html', i * 10 FROM n");
    db.commit();
    // The copy is taken after the commit, so it holds every inserted row.
    std::filesystem::copy_file(db_path, copy_path);
  }
  ~Library() { std::filesystem::remove_all(dir); }
};

// Built on first use and removed when static objects are destroyed at exit.
Library& library() {
  static Library lib;
  return lib;
}

// The service's HTTP app over the library, on a loopback port.
class Server {
 public:
  // context() is static because it runs in the initializer of app_, the first member, before the
  // object exists. Port 0 lets the system choose a free port.
  Server() : app_(context()) {
    register_api_routes(app_);
    port_ = app_.bind("127.0.0.1", 0);
    thread_ = std::thread([this] { app_.listen_after_bind(); });
    client_ = ombrel::bench::loopback_client(port_);
  }
  ~Server() {
    app_.stop();
    thread_.join();
  }
  httplib::Client& client() { return *client_; }

 private:
  static ServiceContext context() {
    ServiceContext ctx;
    ctx.db_path = library().db_path;
    return ctx;
  }
  // The declaration order matters: members are destroyed in reverse, so app_ outlives the thread
  // that the destructor has already joined.
  App app_;
  int port_ = 0;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

// A false result means the request failed before any status arrived.
bool ok(const httplib::Result& res) { return res && res->status == 200; }

// ---- Rename ----

// Each iteration renames 'Big' to 'Big2' or back.
const char* rename_from(int i) { return i % 2 == 0 ? "Big" : "Big2"; }
const char* rename_to(int i) { return i % 2 == 0 ? "Big2" : "Big"; }

void BM_RenameRoute(benchmark::State& state) {
  Server server;
  int i = 0;
  for (auto _ : state) {
    Json body = {{"path", rename_from(i)}, {"new_name", rename_to(i)}};
    if (!ok(server.client().Put("/api/folder", json_text(body), "application/json"))) {
      state.SkipWithError("rename failed");
    }
    ++i;
  }
}
BENCHMARK(BM_RenameRoute)->Unit(benchmark::kMillisecond)->Iterations(6);

// The rename's statements on the copy, without the HTTP app around them.
void BM_RenameDirect(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    const std::string from = rename_from(i), to = rename_to(i);
    Database db = get_db(library().copy_path);
    db.exec("BEGIN IMMEDIATE");
    {
      Statement st = db.prepare("SELECT parent_path FROM folders WHERE path = ?1");
      st.bind(1, from);
      if (!st.step()) state.SkipWithError("no folder");
    }
    // Here ?2 is the new name, bound in the order of the arguments. For a top-level folder the
    // path and the name are the same text.
    db.run("UPDATE folders SET path = ?2, name = ?2 WHERE path = ?1", from, to);
    // The LIKE narrows the rows and the substr test demands an exact "from/" prefix, so a sibling
    // such as 'Big2/x' never matches 'Big'. moved() keeps the rest: with from = 'Big' and to =
    // 'Big2', 'Big/s1/v0.html' becomes 'Big2' || '/' || 's1/v0.html'.
    auto cond = [](const std::string& c) {
      return "(" + c + " LIKE ?2 ESCAPE '\\' AND substr(" + c + ", 1, length(?1) + 1) = ?1 || '/')";
    };
    auto moved = [](const std::string& c) { return "?3 || '/' || substr(" + c + ", length(?1) + 2)"; };
    const std::string rel = "rel_path = CASE WHEN " + cond("rel_path") + " THEN " + moved("rel_path") +
                            " ELSE rel_path END";
    // The statements rewrite, in order, the descendant folders, the folder's own documents, the
    // documents of descendant folders, the remaining rel_paths in the renamed folder, and the
    // metadata. A child such as 'Big/s1' has parent 'Big', which fails cond, so its parent_path
    // takes ?3.
    for (const std::string& sql : {
             "UPDATE folders SET path = " + moved("path") + ", parent_path = CASE WHEN " +
                 cond("parent_path") + " THEN " + moved("parent_path") + " ELSE ?3 END WHERE " +
                 cond("path"),
             "UPDATE docs SET folder_path = ?3, " + rel + " WHERE folder_path = ?1",
             "UPDATE docs SET folder_path = " + moved("folder_path") + ", " + rel + " WHERE " +
                 cond("folder_path"),
             "UPDATE docs SET rel_path = " + moved("rel_path") + " WHERE folder_path = ?3 AND " +
                 cond("rel_path"),
             "UPDATE folder_metadata SET folder_path = CASE WHEN folder_path = ?1 THEN ?3 ELSE " +
                 moved("folder_path") + " END WHERE folder_path = ?1 OR " + cond("folder_path"),
         }) {
      Statement st = db.prepare(sql);
      // Every statement takes the same three bindings: the old path, its descendant pattern and
      // the new path.
      st.bind(1, from).bind(2, descendant_pattern(from)).bind(3, to);
      st.run();
    }
    db.commit();
    ++i;
  }
}
BENCHMARK(BM_RenameDirect)->Unit(benchmark::kMillisecond)->Iterations(6);

// ---- Reorder ----

// The ids of the folder's documents in sibling order.
std::vector<std::int64_t> flat_order(Database& db) {
  std::vector<std::int64_t> ids;
  Statement st = db.prepare(
      "SELECT id FROM docs WHERE folder_path = 'Flat' ORDER BY COALESCE(sort_order, id), id");
  while (st.step()) ids.push_back(st.get_int(0));
  return ids;
}

// The reorder's statements on the copy: read the siblings, write the numbers
// that change (or all of them).
void reorder_direct(std::int64_t moving, std::int64_t before, bool every_row) {
  Database db = get_db(library().copy_path);
  db.exec("BEGIN IMMEDIATE");
  db.query_int("SELECT folder_path FROM docs WHERE id = " + std::to_string(moving));
  struct Row {
    std::int64_t id, sort_order;
  };
  std::vector<Row> rows;
  {
    Statement st = db.prepare(
        "SELECT id, sort_order FROM docs WHERE folder_path = 'Flat' ORDER BY "
        "COALESCE(sort_order, id), id");
    while (st.step()) rows.push_back({st.get_int(0), st.get_int(1)});
  }
  auto own = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.id == moving; });
  Row m = *own;
  rows.erase(own);
  // If `before` is not in the folder, find_if returns end and the document goes last.
  rows.insert(std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.id == before; }), m);
  Statement up = db.prepare("UPDATE docs SET sort_order = ?1 WHERE id = ?2");
  // Numbers are rewritten as 10, 20, 30 and so on. With the starting numbering i*10, moving the
  // third of [a, b, c] before the second changes only c (from 30 to 20) and b (from 20 to 30).
  // Moving the last to the front changes all 2,000.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t want = static_cast<std::int64_t>(i + 1) * 10;
    if (!every_row && rows[i].sort_order == want) continue;
    // Resetting lets the one prepared UPDATE be rebound for each row.
    up.reset();
    up.bind(1, want).bind(2, rows[i].id);
    up.run();
  }
  db.commit();
}

// Iteration picks: the last document before the first, or the third before
// the second.
std::pair<std::int64_t, std::int64_t> pick(const std::string& path, bool neighbours) {
  Database db = get_db(path);
  std::vector<std::int64_t> ids = flat_order(db);
  return neighbours ? std::make_pair(ids[2], ids[1]) : std::make_pair(ids.back(), ids.front());
}

void reorder_route(benchmark::State& state, bool neighbours) {
  Server server;
  for (auto _ : state) {
    // Picking is excluded from the timing. The route side reads db_path and the direct side
    // copy_path, each the file it writes.
    state.PauseTiming();
    auto [moving, before] = pick(library().db_path, neighbours);
    state.ResumeTiming();
    Json body = {{"item_type", "doc"}, {"item_id", std::to_string(moving)},
                 {"before_id", std::to_string(before)}};
    if (!ok(server.client().Post("/api/reorder", json_text(body), "application/json"))) {
      state.SkipWithError("reorder failed");
    }
  }
}

void reorder_copy(benchmark::State& state, bool neighbours, bool every_row) {
  for (auto _ : state) {
    state.PauseTiming();
    auto [moving, before] = pick(library().copy_path, neighbours);
    state.ResumeTiming();
    reorder_direct(moving, before, every_row);
  }
}

void BM_ReorderRoute(benchmark::State& state) { reorder_route(state, false); }
void BM_ReorderDirect(benchmark::State& state) { reorder_copy(state, false, false); }
void BM_ReorderPairRoute(benchmark::State& state) { reorder_route(state, true); }
// The neighbour swap written to every row, to compare against the route, which writes only changed
// rows.
void BM_ReorderPairEveryRow(benchmark::State& state) { reorder_copy(state, true, true); }
BENCHMARK(BM_ReorderRoute)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ReorderDirect)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ReorderPairRoute)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ReorderPairEveryRow)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

// A pair whose ratio comes back empty prints nothing.
int main(int argc, char** argv) {
  return ombrel::bench::run_with_summary(argc, argv, [](const ombrel::bench::RunTimes& t) {
    auto ratio = [&](const char* a, const char* b, const char* note) {
      if (auto r = t.ratio(a, b)) std::cout << "ratio " << a << "/" << b << ": " << *r << " " << note << "\n";
    };
    ratio("BM_RenameRoute", "BM_RenameDirect", "(target <= 1.5)");
    ratio("BM_ReorderRoute", "BM_ReorderDirect", "(target <= 1.5)");
    ratio("BM_ReorderPairRoute", "BM_ReorderPairEveryRow", "(changed rows only vs every row)");
  });
}
