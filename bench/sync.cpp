// Pull costs against their plain baselines, measured in the same run:
//   BM_PlainDownload  the 200 MB database copy fetched over loopback TLS into
//                     a file (1 MiB writes, synced), as a bare client would
//   BM_WholePull      the pull stream of a library at version 0 from the same
//                     server: the same download, then the copy's check, the
//                     settings merge and the swap
//   BM_Check          the check of the copy alone (header, quick_check)
//   BM_PlainPatch     a 10,000-statement patch run on a plain connection in
//                     one transaction
//   BM_SandboxedPatch the same patch through apply_pulled_patch (sandbox,
//                     local-change replay, db_version)
// At the end it prints both ratios and the peak memory growth of the whole
// pull against the copy's size (flat: the copy is never held in memory).
// The server is an in-process stand-in of /db/status and /db/latest.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "ombrel/core/config.h"
#include "ombrel/core/device.h"
#include "ombrel/core/json_text.h"
#include "ombrel/core/outside_call.h"
#include "service/db/connection.h"
#include "service/db/file_swap.h"
#include "service/db/migrations.h"
#include "service/sync/sync.h"
#include "tests/support/peer_support.h"
#include "tests/support/test_pki.h"

namespace {

using namespace ombrel;
using namespace ombrel::service;
namespace fs = std::filesystem;

constexpr int kFillerRows = 200 * 1024;  // of 1,000 bytes each: about 200 MB
constexpr int kPatchStatements = 10000;

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct World {
  fs::path dir;
  test::TestPki pki;
  std::string copy_path;  // what /db/latest serves
  std::int64_t copy_size = 0;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::string patch;
  std::string patch_template;  // a migrated library with 1,000 documents

  World() {
    char t[] = "/tmp/ombrel-bench-sync-XXXXXX";
    dir = mkdtemp(t);
    pki = test::make_test_pki((dir / "pki").string());
    setenv("SSL_CERT_FILE", pki.ca_cert_path.c_str(), 1);
    setenv("OMBREL_KEY_STORE", "file", 1);
    fs::create_directories(dir / "device");
    set_device_app_data_dir_for_testing((dir / "device").string());
    test::register_test_device(pki, "bench@example.org", 4242, 86400);

    // The server's copy: a migrated library plus a table of filler.
    copy_path = (dir / "server.db").string();
    _migrate_db(copy_path, nullptr);
    {
      Database db(copy_path);
      db.exec("CREATE TABLE filler (b BLOB)");
      Statement st = db.prepare(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)"
          " INSERT INTO filler SELECT randomblob(1000) FROM n");
      st.bind(1, kFillerRows);
      st.run();
      db.commit();
    }
    write_handover_copy(copy_path, copy_path + ".whole");
    fs::rename(copy_path + ".whole", copy_path);
    copy_size = static_cast<std::int64_t>(fs::file_size(copy_path));

    server = std::make_unique<httplib::SSLServer>(pki.server_cert_path.c_str(),
                                                  pki.server_key_path.c_str());
    server->Get("/db/status", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(json_text(Json{{"exists", true}, {"version", 7}, {"size", copy_size}}),
                      "application/json");
    });
    server->Get("/db/latest", [this](const httplib::Request&, httplib::Response& res) {
      auto in = std::make_shared<std::ifstream>(copy_path, std::ios::binary);
      res.set_content_provider(static_cast<size_t>(copy_size), "application/octet-stream",
                               [in](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string buf(std::min<size_t>(length, 1 << 16), '\0');
                                 in->seekg(static_cast<std::streamoff>(offset));
                                 in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                 return sink.write(buf.data(), static_cast<size_t>(in->gcount()));
                               });
    });
    server->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ConfigValues v = *config().snapshot();
    v.db_server_url = "https://127.0.0.1:" + std::to_string(port);
    v.db_server_token = "bench";
    config().replace_for_testing(v);

    // The patch: 10,000 change-log statements over 1,000 documents.
    patch_template = (dir / "patch-template.db").string();
    _migrate_db(patch_template, nullptr);
    {
      Database db(patch_template);
      db.exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
          " INSERT INTO docs (id, folder_path, title, body, rel_path)"
          " SELECT i, '', 'title ' || i, 'the words of document ' || i, 'r' || i FROM n;"
          "DELETE FROM op_log;");
      db.commit();
      db.exec("PRAGMA journal_mode=DELETE");
    }
    patch = "BEGIN;\n";
    for (int i = 0; i < kPatchStatements; ++i) {
      const int id = 1 + i % 1000;
      patch += "UPDATE docs SET title = 'edit " + std::to_string(i) + "', body = 'new words " +
               std::to_string(i) + "' WHERE id = " + std::to_string(id) + ";\n";
    }
    patch += "COMMIT;\n";
  }
  ~World() {
    server->stop();
    thread.join();
    fs::remove_all(dir);
  }
};

World*& world_slot() {
  static World* w = nullptr;
  return w;
}

World& world() {
  if (world_slot() == nullptr) world_slot() = new World();
  return *world_slot();
}

// A stream sink that drops the events.
struct NullEvents {
  httplib::DataSink sink;
  std::unique_ptr<EventSink> events;
  std::string last;
  NullEvents() {
    sink.write = [this](const char* d, size_t n) {
      last.assign(d, n);
      return true;
    };
    sink.is_writable = [] { return true; };
    events = std::make_unique<EventSink>(sink);
  }
};

double g_plain_download = 0, g_pull = 0, g_check = 0, g_plain_patch = 0, g_sandboxed_patch = 0;
long g_pull_rss_growth_kb = 0;

void BM_PlainDownload(benchmark::State& state) {
  World& w = world();
  const std::string out = (w.dir / "plain.bin").string();
  for (auto _ : state) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    OutsideRequest r;
    r.url = "https://127.0.0.1:" + std::to_string(w.port) + "/db/latest";
    r.tls = get_ssl_context();
    r.timeout_seconds = 60;
    r.on_body = [fd](std::string_view bytes) {
      while (!bytes.empty()) {
        std::string_view piece = bytes.substr(0, kSyncPieceBytes);
        if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) return false;
        bytes.remove_prefix(piece.size());
      }
      return true;
    };
    OutsideResponse res = outside_call(r);
    ::fsync(fd);
    ::close(fd);
    if (!res.ok()) state.SkipWithError(res.error_text.c_str());
  }
  fs::remove(out);
  state.counters["MB"] = static_cast<double>(w.copy_size) / 1048576.0;
}
BENCHMARK(BM_PlainDownload)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WholePull(benchmark::State& state) {
  World& w = world();
  const std::string lib_dir = (w.dir / "lib").string();
  const std::string db_path = lib_dir + "/ombrel.db";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(lib_dir);
    fs::create_directories(lib_dir);
    _migrate_db(db_path, nullptr);
    const long rss_before = peak_rss_kb();
    state.ResumeTiming();
    NullEvents sink;
    _db_pull_generator(db_path, *sink.events);
    state.PauseTiming();
    g_pull_rss_growth_kb = std::max(g_pull_rss_growth_kb, peak_rss_kb() - rss_before);
    if (sink.last.find("Database updated.") == std::string::npos) state.SkipWithError(sink.last.c_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WholePull)->Unit(benchmark::kMillisecond)->Iterations(3);

// The check of the copy alone (header and quick_check), the part of the
// pull that a plain download does not have to do.
void BM_Check(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(check_database_copy(w.copy_path, -1));
}
BENCHMARK(BM_Check)->Unit(benchmark::kMillisecond)->Iterations(3);

std::string fresh_patch_library(const World& w) {
  const std::string path = (w.dir / "patch.db").string();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix);
  fs::copy_file(w.patch_template, path);
  return path;
}

// Times `apply` on a fresh copy of the patch library at each iteration.
template <typename Apply>
void run_patch(benchmark::State& state, Apply apply) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = fresh_patch_library(w);
    state.ResumeTiming();
    Database db(path);
    apply(db, w.patch);
  }
}

void BM_PlainPatch(benchmark::State& state) {
  run_patch(state, [](Database& db, const std::string& patch) { db.exec(patch); });
}
BENCHMARK(BM_PlainPatch)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SandboxedPatch(benchmark::State& state) {
  run_patch(state, [](Database& db, const std::string& patch) { apply_pulled_patch(db, patch, 2); });
}
BENCHMARK(BM_SandboxedPatch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();  // the copy, the server and the patch before timing
  struct Reporter : benchmark::ConsoleReporter {
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const Run& r : runs) {
        const std::string name = r.benchmark_name();
        if (name.find("BM_PlainDownload") == 0) g_plain_download = r.GetAdjustedRealTime();
        if (name.find("BM_WholePull") == 0) g_pull = r.GetAdjustedRealTime();
        if (name.find("BM_Check") == 0) g_check = r.GetAdjustedRealTime();
        if (name.find("BM_PlainPatch") == 0) g_plain_patch = r.GetAdjustedRealTime();
        if (name.find("BM_SandboxedPatch") == 0) g_sandboxed_patch = r.GetAdjustedRealTime();
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double mb = static_cast<double>(world().copy_size) / 1048576.0;
  if (g_plain_download > 0 && g_pull > 0) {
    std::cout << "whole pull of " << mb << " MB / plain download of the same bytes: "
              << g_pull / g_plain_download << " (target <= 1.3); the copy's check alone: "
              << g_check / g_plain_download << " of the download\n"
              << "peak memory growth during the pull: " << g_pull_rss_growth_kb / 1024.0
              << " MB for a " << mb << " MB copy\n";
  }
  if (g_plain_patch > 0 && g_sandboxed_patch > 0) {
    std::cout << kPatchStatements << "-statement patch, sandboxed / plain connection: "
              << g_sandboxed_patch / g_plain_patch << " (target <= 1.5)\n";
  }
  benchmark::Shutdown();
  delete world_slot();  // stops the server and removes the 200 MB files
  return 0;
}
