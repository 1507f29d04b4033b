// Folder indexing of 1,000 generated HTML files against the loopback worker
// peer (ombrel-peer-worker, plain HTTP), through the same folder pass and
// batch step as POST /api/index. Prints documents per second and the time
// split into conversion (reading, cleaning, extracting, chunking), database
// and remote calls (uploads, embedding, vector upserts), and, as the
// baseline measured in the same run, the bare conversion of the same files.
//
// Target: conversion plus database at least 100 documents per second. Both
// run on the index stream's one thread, so that rate is one core's worth.
//
//   build/bench/bench_import [FILES] 2>/dev/null   (log lines go to stderr)

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "ombrel/core/config.h"
#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "service/import/import.h"

extern char** environ;

namespace {

using namespace ombrel;
using namespace ombrel::service;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kWords[] = {"dharma", "duty", "gita", "krishna", "arjuna", "devotion", "karma",
                              "yoga", "knowledge", "self", "action", "desire", "teacher", "path",
                              "river", "song", "village", "verse", "commentary", "grace", "truth",
                              "mind", "sense", "world", "peace", "unborn", "eternal", "ancient"};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double cpu_seconds() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// About 6 KB of HTML: a title, headings and paragraphs of words.
std::string document(std::mt19937& rng, int n) {
  std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
  std::string html = "<html><head><title>Essay " + std::to_string(n) +
                     "</title></head><body><h1>Essay " + std::to_string(n) + "</h1>";
  for (int p = 0; p < 12; ++p) {
    html += p % 4 == 0 ? "<h2>Part " + std::to_string(p / 4 + 1) + "</h2><p>" : "<p>";
    for (int w = 0; w < 80; ++w) {
      if (w) html += ' ';
      html += kWords[word(rng)];
    }
    html += ".</p>";
  }
  return html + "</body></html>";
}

// The worker peer as a child process on an ephemeral port.
struct Peer {
  pid_t pid = -1;
  int port = 0;
  Peer(const std::string& program, const std::string& dir) {
    const std::string port_file = dir + "/port";
    std::vector<std::string> args = {program, "--data-dir", dir + "/data", "--port-file", port_file,
                                     "--app-token", "bench-app", "--editor-token", "bench-editor"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid = -1;
      return;
    }
    for (int i = 0; i < 500 && port == 0; ++i) {
      std::ifstream in(port_file);
      if (!(in >> port)) port = 0;
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Peer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
  const fs::path work = fs::temp_directory_path() / ("ombrel-bench-import-" + std::to_string(getpid()));
  fs::create_directories(work / "peer");
  const std::string root = (work / "Library").string();
  std::mt19937 rng(7);
  for (int i = 0; i < files; ++i) {
    const fs::path p = fs::path(root) / ("Part" + std::to_string(i / 100)) /
                       (std::to_string(i % 100 + 1) + "_Essay.html");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << document(rng, i);
  }

  const std::string peer_program = (fs::path(running_program_dir()).parent_path() / "ombrel-peer-worker").string();
  Peer peer(peer_program, (work / "peer").string());
  if (peer.port == 0) {
    std::cerr << "cannot start " << peer_program << "\n";
    return 1;
  }
  ConfigValues values;
  values.worker_url = "http://127.0.0.1:" + std::to_string(peer.port);
  values.app_token = "bench-app";
  values.editor_token = "bench-editor";
  config().replace_for_testing(values);

  const std::string db_path = (work / "ombrel.db").string();
  _migrate_db(db_path, nullptr);
  Database db = get_db(db_path);

  IndexTree tree;
  tree.root = root;
  tree.base = work.string();
  const std::vector<ImportRecord> records = list_import_records(tree);

  // Baseline: the bare conversion of every file, as the batch does it.
  const auto convert_start = Clock::now();
  for (const ImportRecord& r : records) {
    Converted c = convert_file(r.file_path, r.ext);
    benchmark::DoNotOptimize(c);
  }
  const double bare_conversion = seconds_since(convert_start);

  // The index run: folders, then batches of IMPORT_BATCH_SIZE.
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  walk(root, [&](const WalkedDir& d) { insert_tree_folder(db, tree, d.path); });
  db.commit();
  const double folders = seconds_since(start);
  BatchCounts totals;
  for (size_t first = 0; first < records.size(); first += IMPORT_BATCH_SIZE) {
    const size_t last = std::min(records.size(), first + IMPORT_BATCH_SIZE);
    const std::vector<ImportRecord> batch(records.begin() + first, records.begin() + last);
    BatchCounts c = _process_import_batch(db, batch);
    totals.indexed += c.indexed;
    totals.errors += c.errors;
    totals.unembedded += c.unembedded;
    totals.seconds.conversion += c.seconds.conversion;
    totals.seconds.database += c.seconds.database;
    totals.seconds.remote += c.seconds.remote;
  }
  const double total = seconds_since(start);
  const double cpu = cpu_seconds() - cpu_start;

  const StageSeconds& s = totals.seconds;
  const double local = s.conversion + s.database + folders;
  std::printf("documents: %d indexed, %d errors, %d unembedded (of %zu files)\n", totals.indexed,
              totals.errors, totals.unembedded, records.size());
  std::printf("index run: %.2f s, %.1f documents/s (process CPU %.2f s)\n", total,
              records.size() / total, cpu);
  std::printf("  conversion %.2f s, database %.2f s (folders %.3f s), remote calls %.2f s\n",
              s.conversion, s.database + folders, folders, s.remote);
  std::printf("conversion + database: %.1f documents/s (target >= 100)\n", records.size() / local);
  std::printf("baseline, bare conversion: %.2f s, %.1f documents/s\n", bare_conversion,
              records.size() / bare_conversion);
  std::printf("ratio (conversion + database) / bare conversion: %.2f\n", local / bare_conversion);
  std::error_code ec;
  fs::remove_all(work, ec);
  return totals.errors == 0 ? 0 : 1;
}
