// Readers during long writes, over a generated library of 20,000 documents:
// 50 concurrent readers (tree, search, autocomplete, health) while the whole
// library is categorised, a folder's worth of documents is renamed in one
// transaction and a folder is indexed against the worker peer. No read may
// fail; the latencies are printed. Afterwards the full-text tables pass
// their integrity checks and the categorise has left every search reply as
// it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/db/schema.h"
#include "tests/support/api_harness.h"
#include "tests/support/worker_peer.h"

namespace ombrel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDocuments = 20000;
constexpr int kReaders = 50;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double file_mb(const std::string& path) {
  std::error_code ec;
  double total = 0;
  for (const char* suffix : {"", "-wal"}) {
    auto size = fs::file_size(path + suffix, ec);
    if (!ec) total += static_cast<double>(size);
  }
  return total / (1024.0 * 1024.0);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size()));
  return v[std::min(i, v.size() - 1)];
}

// 20 folders below "Lib", 7 subfolders in each, 20,000 documents of 100
// words (one in ten from a small list, the others from 4,000 made-up ones,
// so a query matches a part of the library); made by SQL with the change log switched off, then switched on
// again as at every start.
void generate_library(ApiHarness& api) {
  Database db = api.db();
  service::drop_op_log_triggers(db);
  db.exec(
      "CREATE TEMP TABLE words(wi INTEGER PRIMARY KEY, w TEXT);"
      "INSERT INTO words(w) VALUES ('quiet'),('river'),('dharma'),('karma'),('self'),('eternal'),"
      "('bank'),('east'),('light'),('sound'),('yoga'),('mind'),('truth'),('path'),('word'),"
      "('silence'),('ocean'),('flame'),('teacher'),('verse'),('morning'),('stone'),('breath'),"
      "('field'),('knower'),('wave'),('seed'),('thread'),('lamp'),('mountain'),('ṛta'),('ātman');"
      "INSERT INTO folders (path, name, parent_path, sort_order) VALUES ('Lib', 'Lib', '', 10);"
      "WITH RECURSIVE f(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM f WHERE i < 19)"
      " INSERT INTO folders (path, name, parent_path, sort_order)"
      " SELECT 'Lib/' || i, '' || i, 'Lib', i * 10 FROM f;"
      "WITH RECURSIVE f(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM f WHERE i < 139)"
      " INSERT INTO folders (path, name, parent_path, sort_order)"
      " SELECT 'Lib/' || (i / 7) || '/' || (i % 7), '' || (i % 7), 'Lib/' || (i / 7), i FROM f;");
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kDocuments) +
      "),"
      " k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j < 99)"
      " INSERT INTO docs (id, folder_path, title, body, rel_path, sort_order)"
      " SELECT i, 'Lib/' || (i % 20) || '/' || (i % 7), 'Document ' || i,"
      " (SELECT group_concat(w, ' ') FROM (SELECT CASE WHEN j % 10 = 0 THEN"
      "   (SELECT w FROM words WHERE wi = 1 + ((i * 2654435761 + j * 40503) % 1000003) % 32)"
      "   ELSE 'w' || ((i * 7919 + j * 104729 + j * j * i) % 4000) END AS w FROM k ORDER BY j)),"
      " 'Lib/' || (i % 20) || '/' || (i % 7) || '/doc' || i || '.html', i * 10 FROM n;");
  db.commit();
  service::_rebuild_op_log_triggers(db);
  db.commit();
}

// Read latencies by phase (0: no write under way, 1: writes under way) and
// by route.
struct ReadStats {
  std::mutex mutex;
  std::map<std::string, std::vector<double>> latencies[2];
  std::vector<std::string> failures;
  int failed = 0;
  void add(int phase, const std::string& route, double s, const std::string& failure) {
    std::lock_guard<std::mutex> lock(mutex);
    latencies[phase][route].push_back(s);
    latencies[phase]["all"].push_back(s);
    if (!failure.empty() && failures.size() < 20) failures.push_back(failure);
    if (!failure.empty()) ++failed;
  }
  void print() {
    for (int phase = 0; phase < 2; ++phase) {
      for (const auto& [route, v] : latencies[phase]) {
        std::printf("[ load ] %s, %s: %zu reads, p50 %.3f s, p99 %.3f s, max %.3f s\n",
                    phase == 0 ? "no write" : "during writes", route.c_str(), v.size(),
                    percentile(v, 0.50), percentile(v, 0.99), percentile(v, 1.0));
      }
    }
  }
};

// The replies of a few searches, to compare before and after a write.
std::vector<std::string> search_replies(ApiHarness& api) {
  std::vector<std::string> out;
  httplib::Client c("127.0.0.1", api.port());
  c.set_read_timeout(60, 0);
  for (const char* q : {"quiet river", "dharma", "ṛta", "seed thread lamp"}) {
    for (const char* mode : {"all_words", "any_word", "phrase"}) {
      auto res = c.Get("/api/search", httplib::Params{{"q", q}, {"mode", mode}, {"size", "50"}},
                       httplib::Headers{});
      out.push_back(res ? res->body : "(no reply)");
      auto folder = c.Get("/api/search",
                          httplib::Params{{"q", q}, {"mode", mode}, {"folder", "Lib/3"}},
                          httplib::Headers{});
      out.push_back(folder ? folder->body : "(no reply)");
    }
  }
  return out;
}

TEST(LibraryLoadTest, ReadersNeverFailDuringLongWrites) {
  test::WorkerPeer peer;
  ASSERT_TRUE(peer.started());
  ApiHarness api;
  auto t0 = Clock::now();
  generate_library(api);
  std::printf("[ load ] generated %d documents in %.1f s; file %.1f MB\n", kDocuments,
              seconds_since(t0), file_mb(api.db_path()));

  // A folder to index while the readers run.
  TempDir shelf;
  for (int i = 0; i < 30; ++i) {
    write_file(shelf.file("Shelf/" + std::to_string(i) + "_text.html"),
               "<html><head><title>t</title></head><body><p>The quiet river number " +
                   std::to_string(i) + " flows east.</p></body></html>");
  }

  const std::vector<std::string> before = search_replies(api);

  std::atomic<bool> stop{false};
  std::atomic<int> phase{0};
  ReadStats stats;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      httplib::Client c("127.0.0.1", api.port());
      c.set_keep_alive(true);
      c.set_read_timeout(120, 0);
      int n = r;
      while (!stop) {
        std::string path;
        httplib::Params params;
        switch (n++ % 5) {
          case 0: path = "/api/tree"; break;
          case 1: path = "/api/tree/children"; params = {{"path", "Lib/" + std::to_string(n % 20)}}; break;
          case 2: path = "/api/search"; params = {{"q", n % 2 ? "quiet river" : "dharma"}, {"folder", "Lib/" + std::to_string(n % 20)}}; break;
          case 3: path = "/api/autocomplete"; params = {{"q", n % 2 ? "qui" : "dharma ka"}}; break;
          default: path = "/api/health"; break;
        }
        const auto start = Clock::now();
        auto res = c.Get(path, params, httplib::Headers{});
        std::string failure;
        if (!res) {
          failure = path + ": no reply";
        } else if (res->status != 200 || res->body.find("unhealthy") != std::string::npos) {
          failure = path + ": " + std::to_string(res->status) + " " + res->body.substr(0, 200);
        }
        stats.add(phase, path, seconds_since(start), failure);
        // A page waits a little between its requests; without any pause 50
        // readers only measure the box's cores.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

  // The writes, one after another as the routes would take turns, after a
  // while of reads alone.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  phase = 1;
  double mb = file_mb(api.db_path());
  t0 = Clock::now();
  httplib::Client writer("127.0.0.1", api.port());
  writer.set_read_timeout(120, 0);
  auto categorised = writer.Post("/api/tree/categorize",
                                 R"({"folder_paths": ["Lib"], "category": "scriptural"})",
                                 "application/json");
  ASSERT_TRUE(categorised);
  EXPECT_EQ(200, categorised->status) << categorised->body;
  std::printf("[ load ] categorise of %d documents: %.2f s; file %.1f -> %.1f MB\n", kDocuments,
              seconds_since(t0), mb, file_mb(api.db_path()));
  const std::vector<std::string> after = search_replies(api);

  mb = file_mb(api.db_path());
  t0 = Clock::now();
  {
    // What a folder rename writes: every document below one folder gets a
    // new folder path and document path, in one transaction.
    Database db = api.db();
    db.exec(
        "UPDATE docs SET folder_path = 'Lib/Renamed' || substr(folder_path, 6),"
        " rel_path = 'Lib/Renamed' || substr(rel_path, 6)"
        " WHERE folder_path = 'Lib/1' OR (folder_path >= 'Lib/1/' AND folder_path < 'Lib/10')");
    db.run("UPDATE folders SET path = 'Lib/Renamed' || substr(path, 6) WHERE path = 'Lib/1' OR "
           "(path >= 'Lib/1/' AND path < 'Lib/10')");
    db.commit();
  }
  std::printf("[ load ] rename of 1,000 documents: %.2f s; file %.1f -> %.1f MB\n",
              seconds_since(t0), mb, file_mb(api.db_path()));

  t0 = Clock::now();
  auto indexed = writer.Post("/api/index", json_text({{"path", shelf.file("Shelf")}}),
                             "application/json");
  ASSERT_TRUE(indexed);
  EXPECT_NE(std::string::npos, indexed->body.find("\"complete\"")) << indexed->body.substr(0, 500);
  std::printf("[ load ] index run of 30 files: %.2f s\n", seconds_since(t0));

  stop = true;
  for (std::thread& t : readers) t.join();

  stats.print();
  std::printf("[ load ] %d readers: %d reads failed\n", kReaders, stats.failed);
  for (const std::string& f : stats.failures) ADD_FAILURE() << f;
  EXPECT_EQ(0, stats.failed);

  EXPECT_EQ(before, after);
  Database db = api.db();
  EXPECT_EQ(kDocuments, db.query_int("SELECT COUNT(*) FROM docs WHERE category = 'scriptural'").value());
  EXPECT_EQ(kDocuments + 30, db.query_int("SELECT COUNT(*) FROM docs").value());
  for (const char* t : {"docs_fts", "docs_fts_nd", "docs_fts_ai"}) {
    db.exec(std::string("INSERT INTO ") + t + "(" + t + ") VALUES('integrity-check')");
  }
  EXPECT_EQ(1000, db.query_int("SELECT COUNT(*) FROM docs_fts_ai WHERE docs_fts_ai MATCH 'rel_path: Renamed'").value());
}

}  // namespace
}  // namespace ombrel::testing
