// The works catalogue and the tagging of a work root, each through its route
// and as the same result computed by SQL straight on the same file:
//
// - GET /api/works/catalog over 5,000 works with 8,000 author links, against
//   one SQL statement that builds the same list with SQLite's JSON
//   functions (checked equal to the route's reply before timing);
// - POST /api/folders/metadata with cascade on a root holding 100 folders
//   and 10,000 documents, against the same writes issued directly in one
//   transaction. Each iteration moves the whole root to the other of two
//   works, so every row below really changes in both.
//
// Prints "ratio route/direct" for each pair at the end, and the catalogue
// route against its two bare queries (rows read, nothing built).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include <httplib.h>

#include "bench/loopback_client.h"
#include "bench/run_times.h"
#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "service/folder_metadata.h"
#include "service/http/app.h"
#include "service/routes.h"
#include "service/tree.h"

namespace {

using namespace ombrel;
using namespace ombrel::service;

constexpr const char* kRoot = "Canon";

struct Library {
  std::string dir;
  std::string db_path;
  Library() {
    dir = (std::filesystem::temp_directory_path() / "ombrel-bench-catalogue").string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db_path = dir + "/ombrel.db";
    _migrate_db(db_path, nullptr);
    Database db = get_db(db_path);
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO works (title, language, category, literary_type, subtype, subject, "
        "subject_group, focus) SELECT CASE i % 3 WHEN 0 THEN 'gita ' ELSE 'Work ' END || "
        "(i * 7919 % 5000), 'sa', 'source', 'sutra', NULL, 'subject ' || (i % 40), "
        "'Group ' || (i % 9), NULL FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO authors (name, tradition) SELECT 'Author ' || i, 'T' FROM n;"
        // 8,000 links: every work one author, 3,000 works a second one.
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000) "
        "INSERT INTO work_authors (work_id, author_id, role) SELECT "
        "CASE WHEN i <= 5000 THEN i ELSE i - 5000 END, (i * 13) % 2000 + 1, "
        "CASE WHEN i <= 5000 THEN 'author' ELSE 'translator' END FROM n;");
    db.exec("INSERT INTO folders (path, name, parent_path) VALUES ('Canon', 'Canon', '')");
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
        "INSERT INTO folders (path, name, parent_path) "
        "SELECT 'Canon/Book ' || i, 'Book ' || i, 'Canon' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
        "INSERT INTO docs (folder_path, title, body, rel_path) SELECT "
        "'Canon/Book ' || (i / 100 + 1), 'Verse ' || i, 'text of verse ' || i, "
        "'Canon/Book ' || (i / 100 + 1) || '/' || i || '.html' FROM n;"
        // A sibling whose name only a wildcard would take for a part of the root.
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
        "INSERT INTO docs (folder_path, title, body, rel_path) SELECT "
        "'Canon2', 'Other ' || i, 'text', 'Canon2/' || i || '.html' FROM n;");
    db.commit();
  }
  ~Library() { std::filesystem::remove_all(dir); }
};

Library& library() {
  static Library lib;
  return lib;
}

// The app on an ephemeral port for the length of one benchmark.
struct Server {
  ServiceContext ctx;
  std::unique_ptr<App> app;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
  Server() {
    ctx.db_path = library().db_path;
    app = std::make_unique<App>(ctx);
    register_api_routes(*app);
    int port = app->bind("127.0.0.1", 0);
    thread = std::thread([this] { app->listen_after_bind(); });
    client = ombrel::bench::loopback_client(port);
  }
  ~Server() {
    app->stop();
    thread.join();
  }
};

// The catalogue as one SQL statement.
const char* kCatalogSql =
    "SELECT json_group_array(json(entry)) FROM (SELECT json_object('id', w.id, 'title', w.title, "
    "'language', w.language, 'category', w.category, 'literary_type', w.literary_type, "
    "'subtype', w.subtype, 'subject', w.subject, 'subject_group', w.subject_group, "
    "'focus', w.focus, 'authors', json(ifnull(("
    "  SELECT json_group_array(json_object('id', a.id, 'name', a.name, 'role', l.role)) "
    "  FROM (SELECT * FROM work_authors WHERE work_id = w.id ORDER BY rowid) l "
    "  JOIN authors a ON a.id = l.author_id), '[]'))) AS entry "
    "FROM works w ORDER BY w.title COLLATE NOCASE, w.id)";

std::string direct_catalog(Database& db) {
  Statement st = db.prepare(kCatalogSql);
  st.step();
  return st.get_text(0);
}

void BM_CatalogDirect(benchmark::State& state) {
  Database db = get_db(library().db_path);
  for (auto _ : state) {
    std::string text = direct_catalog(db);
    benchmark::DoNotOptimize(text.size());
  }
}
BENCHMARK(BM_CatalogDirect)->Unit(benchmark::kMillisecond);

// The floor of any catalogue: the two queries it needs, rows read and
// dropped.
void BM_CatalogRowsDirect(benchmark::State& state) {
  Database db = get_db(library().db_path);
  for (auto _ : state) {
    std::size_t bytes = 0;
    Statement links = db.prepare(
        "SELECT l.work_id, a.id, a.name, l.role FROM work_authors l "
        "JOIN authors a ON a.id = l.author_id ORDER BY l.rowid");
    while (links.step()) bytes += links.get_text(2).size() + links.get_text(3).size();
    Statement works = db.prepare(
        "SELECT id, title, language, category, literary_type, subtype, subject, subject_group, "
        "focus FROM works ORDER BY title COLLATE NOCASE, id");
    while (works.step()) {
      for (int i = 1; i < 9; ++i) bytes += works.get_text(i).size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_CatalogRowsDirect)->Unit(benchmark::kMillisecond);

void BM_CatalogRoute(benchmark::State& state) {
  Server server;
  {
    auto res = server.client->Get("/api/works/catalog");
    Database db = get_db(library().db_path);
    if (!res || res->status != 200 ||
        Json::parse(res->body) != Json::parse(direct_catalog(db))) {
      state.SkipWithError("the route and the direct SQL disagree");
      return;
    }
  }
  for (auto _ : state) {
    auto res = server.client->Get("/api/works/catalog");
    if (!res || res->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(res->body.size());
  }
}
BENCHMARK(BM_CatalogRoute)->Unit(benchmark::kMillisecond);

// The writes of tagging the root with `work_id` and cascade, straight on the
// file in one transaction.
void direct_tag(Database& db, std::int64_t work_id, const std::string& now) {
  const std::string below_folder = descendant_sql("path", 1, 2);
  const std::string below_doc = descendant_sql("rel_path", 1, 2);
  const std::string pattern = descendant_pattern(kRoot);
  db.run("INSERT OR REPLACE INTO folder_metadata (folder_path, work_id, relative_path, updated_at)"
         " VALUES (?1, ?2, NULL, ?3)",
         std::string(kRoot), work_id, now);
  Statement f = db.prepare(
      "INSERT OR REPLACE INTO folder_metadata (folder_path, work_id, relative_path, updated_at) "
      "SELECT path, ?3, substr(path, length(?1) + 2), ?4 FROM folders WHERE " + below_folder);
  f.bind(1, kRoot).bind(2, pattern).bind(3, work_id).bind(4, now);
  f.run();
  Statement d = db.prepare("UPDATE docs SET work_id = ?3, relative_path = substr(rel_path, "
                           "length(?1) + 2) WHERE " + below_doc);
  d.bind(1, kRoot).bind(2, pattern).bind(3, work_id);
  d.run();
  db.commit();
}

// Empties the change log between iterations so that it does not grow
// through the run.
void clear_op_log(const std::string& db_path) {
  Database db = get_db(db_path);
  db.exec("DELETE FROM op_log");
  db.commit();
}

void BM_TagRootDirect(benchmark::State& state) {
  Database db = get_db(library().db_path);
  std::int64_t work = 1;
  for (auto _ : state) {
    work = 3 - work;
    direct_tag(db, work, iso_utc_time(std::chrono::system_clock::now()));
    state.PauseTiming();
    clear_op_log(library().db_path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TagRootDirect)->Unit(benchmark::kMillisecond)->Iterations(12);

void BM_TagRootRoute(benchmark::State& state) {
  Server server;
  std::int64_t work = 1;
  for (auto _ : state) {
    work = 3 - work;
    auto res = server.client->Post(
        "/api/folders/metadata",
        std::string("{\"folder_path\": \"") + kRoot + "\", \"work_id\": " + std::to_string(work) + "}",
        "application/json");
    if (!res || res->status != 200 ||
        Json::parse(res->body)["docs_tagged"] != 10000 ||
        Json::parse(res->body)["sub_folders_tagged"] != 100) {
      state.SkipWithError("tagging failed");
      break;
    }
    state.PauseTiming();
    clear_op_log(library().db_path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TagRootRoute)->Unit(benchmark::kMillisecond)->Iterations(12);

}  // namespace

int main(int argc, char** argv) {
  return ombrel::bench::run_with_summary(argc, argv, [](const ombrel::bench::RunTimes& t) {
    auto print = [&](const char* what, const char* route, const char* direct) {
      if (auto r = t.ratio(route, direct)) std::cout << "ratio route/direct (" << what << "): " << *r << "\n";
    };
    print("catalogue", "BM_CatalogRoute", "BM_CatalogDirect");
    print("catalogue, against its two bare queries", "BM_CatalogRoute", "BM_CatalogRowsDirect");
    print("tag root", "BM_TagRootRoute/iterations:12", "BM_TagRootDirect/iterations:12");
  });
}
