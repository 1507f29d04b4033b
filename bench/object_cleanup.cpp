// Orphan cleanup over 100,000 listed keys against a library of 50,000
// documents, with an in-process loopback stand-in of the worker's /r2/list
// that answers at once over TLS (pages of 1,000 keys), so the baseline is the
// listing calls alone as the client makes them (a fresh TLS setting and
// connection per call). Stages:
//   BM_ListingCalls  list_object_keys: every page, cursor after cursor
//   BM_NamesAndOrphanChoice  read the library's names (again after the
//                    listing) and choose the orphans
//   BM_Rechecks      the re-check the cleanup makes before each deletion,
//                    for every orphan (a read of the database's change
//                    counter, and the names again when it moved)
//   BM_DeleteCalls   the deletion call each orphan costs, timed over a
//                    sample of them and counted for every orphan
// At the end it prints the cleanup (its outside calls and its local work)
// against its outside calls alone: the listing and one deletion per orphan.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "ombrel/core/config.h"
#include "ombrel/core/json_text.h"
#include "ombrel/storage/r2.h"
#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "service/object_store_admin.h"
#include "tests/support/test_pki.h"

namespace {

using namespace ombrel;
using namespace ombrel::service;

constexpr int kHandedOut = 60000;  // ids 1..60000, every sixth deleted: 50,000 rows
constexpr int kOlderKeys = 40000;  // leftovers of the older key form
constexpr std::size_t kPageSize = 1000;

// The listing stand-in: every key in sorted order, paged after the cursor.
struct ListStub {
  httplib::SSLServer server;
  std::thread thread;
  std::vector<std::string> keys;
  int port = 0;

  explicit ListStub(const test::TestPki& pki)
      : server(pki.server_cert_path.c_str(), pki.server_key_path.c_str()) {
    for (int id = 1; id <= kHandedOut; ++id) keys.push_back("documents/" + std::to_string(id) + ".html");
    for (int n = 0; n < kOlderKeys; ++n) {
      keys.push_back("documents/Old Folder/" + std::to_string(n) + ".html");
    }
    std::sort(keys.begin(), keys.end());
    server.Post("/r2/list", [this](const httplib::Request& req, httplib::Response& res) {
      const Json body = Json::parse(req.body);
      auto it = keys.begin();
      if (body.contains("cursor")) {
        it = std::upper_bound(keys.begin(), keys.end(), body["cursor"].get<std::string>());
      }
      const auto end = keys.end() - it > static_cast<std::ptrdiff_t>(kPageSize) ? it + kPageSize
                                                                                 : keys.end();
      Json page = Json::object();
      page["objects"] = std::vector<std::string>(it, end);
      page["truncated"] = end != keys.end();
      page["cursor"] = end != keys.end() ? Json(*(end - 1)) : Json(nullptr);
      res.set_content(json_text(page), "application/json");
    });
    server.Post("/r2/delete", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\":true}", "application/json");
    });
    // As the worker peer does: no wait for delayed acknowledgements.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~ListStub() {
    server.stop();
    thread.join();
  }
};

struct World {
  std::filesystem::path dir;
  std::string db_path;
  std::unique_ptr<ListStub> stub;
  std::vector<std::string> listed;

  World() {
    dir = std::filesystem::temp_directory_path() / ("ombrel_bench_cleanup_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    db_path = (dir / "ombrel.db").string();
    const test::TestPki pki = test::make_test_pki((dir / "pki").string());
    setenv("SSL_CERT_FILE", pki.ca_cert_path.c_str(), 1);
    stub = std::make_unique<ListStub>(pki);
    ConfigValues values = *config().snapshot();
    values.worker_url = "https://127.0.0.1:" + std::to_string(stub->port);
    values.app_token = "bench";
    config().replace_for_testing(values);
    _migrate_db(db_path, nullptr);
    Database db = get_db(db_path);
    Statement ins = db.prepare(
        "INSERT INTO docs (id, folder_path, title, body, rel_path, source_type, storage_url) "
        "VALUES (?1, 'Lib', ?2, 'text', ?3, 'html', ?4)");
    for (int id = 1; id <= kHandedOut; ++id) {
      const std::string n = std::to_string(id);
      ins.bind(1, id).bind(2, "d" + n).bind(3, "Lib/d" + n + ".html");
      ins.bind(4, "documents/" + n + ".html");
      ins.run();
      ins.reset();
    }
    db.exec("DELETE FROM docs WHERE id % 6 = 0");
    db.commit();
  }
  ~World() {
    stub.reset();
    std::filesystem::remove_all(dir);
  }
};

World& world() {
  static World w;
  return w;
}

double g_listing_ms = 0, g_choice_ms = 0, g_recheck_ms = 0, g_delete_ms = 0;
constexpr std::size_t kDeleteSample = 500;
double g_delete_scale = 0;

void BM_ListingCalls(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    w.listed = list_object_keys();
    benchmark::DoNotOptimize(w.listed.data());
  }
  state.counters["keys"] = static_cast<double>(w.listed.size());
}
BENCHMARK(BM_ListingCalls)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_NamesAndOrphanChoice(benchmark::State& state) {
  World& w = world();
  if (w.listed.empty()) w.listed = list_object_keys();
  Database db = get_db(w.db_path);
  std::size_t orphans = 0;
  for (auto _ : state) {
    LibraryObjectNames names(db);
    names.refresh();  // after the listing, as the stream does
    orphans = choose_orphans(w.listed, names).size();
  }
  state.counters["orphans"] = static_cast<double>(orphans);
}
BENCHMARK(BM_NamesAndOrphanChoice)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Rechecks(benchmark::State& state) {
  World& w = world();
  if (w.listed.empty()) w.listed = list_object_keys();
  Database db = get_db(w.db_path);
  LibraryObjectNames names(db);
  const std::vector<std::string> orphans = choose_orphans(w.listed, names);
  std::size_t kept = 0;
  for (auto _ : state) {
    kept = 0;
    for (const std::string& key : orphans) {
      names.refresh();
      if (names.keeps(key)) ++kept;
    }
  }
  state.counters["orphans"] = static_cast<double>(orphans.size());
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_Rechecks)->Unit(benchmark::kMillisecond)->Iterations(10);

// One deletion call per orphan as the cleanup makes them; the time of a
// sample, scaled to every orphan.
void BM_DeleteCalls(benchmark::State& state) {
  World& w = world();
  if (w.listed.empty()) w.listed = list_object_keys();
  Database db = get_db(w.db_path);
  LibraryObjectNames names(db);
  const std::vector<std::string> orphans = choose_orphans(w.listed, names);
  const std::size_t sample = std::min(kDeleteSample, orphans.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < sample; ++i) delete_file(orphans[i]);
  }
  state.counters["sample"] = static_cast<double>(sample);
  state.counters["orphans"] = static_cast<double>(orphans.size());
  g_delete_scale = sample > 0 ? static_cast<double>(orphans.size()) / sample : 0;
}
BENCHMARK(BM_DeleteCalls)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();  // build the library and the listing before timing
  struct Reporter : benchmark::ConsoleReporter {
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const Run& r : runs) {
        const std::string name = r.benchmark_name();
        if (name.find("BM_ListingCalls") == 0) g_listing_ms = r.GetAdjustedRealTime();
        if (name.find("BM_NamesAndOrphanChoice") == 0) g_choice_ms = r.GetAdjustedRealTime();
        if (name.find("BM_Rechecks") == 0) g_recheck_ms = r.GetAdjustedRealTime();
        if (name.find("BM_DeleteCalls") == 0) g_delete_ms = r.GetAdjustedRealTime() * g_delete_scale;
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_listing_ms > 0) {
    const double local = g_choice_ms + g_recheck_ms;
    const double outside = g_listing_ms + g_delete_ms;
    std::cout << "listing calls: " << g_listing_ms << " ms; deletion calls (every orphan): "
              << g_delete_ms << " ms; local work: " << local << " ms (names and orphan choice "
              << g_choice_ms << ", re-checks " << g_recheck_ms << ")\n"
              << "cleanup (outside calls + local work) / outside calls alone: "
              << (outside + local) / outside << " (target <= 1.3)\n";
  }
  benchmark::Shutdown();
  return 0;
}
