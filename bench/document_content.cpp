// GET /api/document-content/{id} for a 5 MB stored document, against
// fetching the same object through its signed link directly, both in the
// same run against one loopback worker peer over TLS (ombrel-peer-worker
// with a throw-away self-signed certificate, started here). The route adds
// one more loopback transfer, the UTF-8 check and the script insertion.
// After the two benchmarks, the requests are made in alternation (so that
// load on the machine hits both alike) and the ratio of their median times
// is printed as "ratio route/direct".

#include <benchmark/benchmark.h>

#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <vector>
#include <thread>

#include "ombrel/core/config.h"
#include "ombrel/core/outside_call.h"
#include "ombrel/storage/r2.h"
#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "service/http/app.h"
#include "service/routes.h"

namespace {

namespace fs = std::filesystem;
using namespace ombrel;
using namespace ombrel::service;

constexpr const char* kKey = "documents/1.html";
constexpr std::size_t kDocumentBytes = 5u << 20;

// A stored page of about 5 MB: Bengali and English paragraphs.
std::string big_page() {
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Big</title></head><body>";
  const std::string bengali =
      "<p>\xe0\xa6\x86\xe0\xa6\xae\xe0\xa6\xbe\xe0\xa6\xb0 \xe0\xa6\xb8\xe0\xa7\x8b\xe0\xa6\xa8"
      "\xe0\xa6\xbe\xe0\xa6\xb0 \xe0\xa6\xac\xe0\xa6\xbe\xe0\xa6\x82\xe0\xa6\xb2\xe0\xa6\xbe, "
      "\xe0\xa6\x86\xe0\xa6\xae\xe0\xa6\xbf \xe0\xa6\xa4\xe0\xa7\x8b\xe0\xa6\xae\xe0\xa6\xbe"
      "\xe0\xa6\xaf\xe0\xa6\xbc \xe0\xa6\xad\xe0\xa6\xbe\xe0\xa6\xb2\xe0\xa7\x8b\xe0\xa6\xac"
      "\xe0\xa6\xbe\xe0\xa6\xb8\xe0\xa6\xbf\xe0\xa5\xa4</p>";
  const std::string english = "<p>The Self is not born, nor does it die; unborn, eternal.</p>";
  while (page.size() < kDocumentBytes) page += (page.size() / 1000) % 2 ? bengali : english;
  return page + "</body></html>";
}

struct World {
  std::string dir;
  std::string db_path;
  pid_t peer = -1;
  std::string worker_url;
  std::unique_ptr<App> app;
  std::thread server;
  int port = 0;

  World() {
    dir = (fs::temp_directory_path() / "ombrel-bench-content").string();
    fs::remove_all(dir);
    fs::create_directories(dir + "/data/objects/documents");
    fs::create_directories(dir + "/data/types/documents");
    std::ofstream(dir + "/data/objects/" + kKey, std::ios::binary) << big_page();
    std::ofstream(dir + "/data/types/" + kKey) << "text/html";

    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    const std::string peer_program = (fs::path(exe).parent_path().parent_path() / "ombrel-peer-worker").string();
    const std::string port_file = dir + "/port";
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    const std::string make_cert =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " +
        cert + " >/dev/null 2>&1";
    if (std::system(make_cert.c_str()) != 0) throw std::runtime_error("openssl req failed");
    setenv("SSL_CERT_FILE", cert.c_str(), 1);
    peer = fork();
    if (peer == 0) {
      execl(peer_program.c_str(), peer_program.c_str(), "--data-dir", (dir + "/data").c_str(),
            "--port-file", port_file.c_str(), "--app-token", "bench-token", "--tls-cert",
            cert.c_str(), "--tls-key", key.c_str(), nullptr);
      _exit(127);
    }
    int peer_port = 0;
    for (int i = 0; i < 200 && peer_port == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::ifstream in(port_file);
      in >> peer_port;
    }
    if (peer_port == 0) throw std::runtime_error("the worker peer did not start: " + peer_program);
    worker_url = "https://127.0.0.1:" + std::to_string(peer_port);
    ConfigValues values;
    values.worker_url = worker_url;
    values.app_token = "bench-token";
    config().replace_for_testing(values);

    db_path = dir + "/ombrel.db";
    _migrate_db(db_path, nullptr);
    Database db = get_db(db_path);
    db.run("INSERT INTO docs (id, folder_path, title, body, rel_path, source_type, storage_url) "
           "VALUES (1, 'F', 'Big', 'b', 'F/Big.html', 'html', ?1)",
           std::string(kKey));
    db.commit();

    ServiceContext ctx;
    ctx.db_path = db_path;
    app = std::make_unique<App>(ctx);
    register_api_routes(*app);
    port = app->bind("127.0.0.1", 0);
    server = std::thread([this] { app->listen_after_bind(); });
  }
  ~World() {
    app->stop();
    server.join();
    if (peer > 0) {
      kill(peer, SIGKILL);
      waitpid(peer, nullptr, 0);
    }
    fs::remove_all(dir);
  }
};

World& world() {
  static World w;
  return w;
}

// Both sides use the same HTTP client: one outside call per request.
std::size_t get(const std::string& url) {
  // The service's own origin is plain HTTP on loopback; the worker is TLS.
  OutsideRequest req;
  req.url = url;
  req.timeout_seconds = 30;
  OutsideResponse res = outside_call(req);
  if (!res.ok()) throw std::runtime_error("GET failed: " + std::to_string(res.status));
  return res.body.size();
}

std::string route_url() {
  return "http://127.0.0.1:" + std::to_string(world().port) + "/api/document-content/1";
}

void BM_SignedLinkDirect(benchmark::State& state) {
  world();
  for (auto _ : state) {
    benchmark::DoNotOptimize(get(generate_presigned_url(kKey, 60)));
  }
}
BENCHMARK(BM_SignedLinkDirect)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_DocumentContentRoute(benchmark::State& state) {
  const std::string url = route_url();
  for (auto _ : state) {
    benchmark::DoNotOptimize(get(url));
  }
}
BENCHMARK(BM_DocumentContentRoute)->Unit(benchmark::kMillisecond)->MinTime(1.0);

double milliseconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Direct and route requests in alternation; prints their medians and ratio.
void print_paired_ratio(int pairs) {
  std::vector<double> direct, route;
  for (int i = 0; i < pairs; ++i) {
    direct.push_back(milliseconds_of([] { get(generate_presigned_url(kKey, 60)); }));
    route.push_back(milliseconds_of([] { get(route_url()); }));
  }
  const double d = median(direct), r = median(route);
  std::cout << "paired medians over " << pairs << " pairs: direct " << d << " ms, route " << r
            << " ms\nratio route/direct: " << r / d << " (target <= 1.3)\n";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();  // start the peer and the service before timing
  // The peer's first requests are slow (cold caches and allocator arenas
  // in its threads): warm both paths before timing.
  for (int i = 0; i < 20; ++i) {
    get(generate_presigned_url(kKey, 60));
    get(route_url());
  }
  benchmark::RunSpecifiedBenchmarks();
  print_paired_ratio(60);
  benchmark::Shutdown();
  return 0;
}
