// Memory of the service while it imports large HTML files: the peak
// resident memory above the figure at the start of each import, against
// the file's size.
//
// Each case runs the service's HTTP app in a fresh process of its own (this
// program started again with --serve) over a new library file, with the
// loopback worker peer (ombrel-peer-worker, plain HTTP) as its worker, and
// sends the same requests as the pages:
//   - POST /api/import-files with one Word-style HTML file of 10 MB, then
//     one of 40 MB;
//   - POST /api/index over a folder of 8 such files of 20 MB each.
// The files are made of the real lines in ../shared/testdata/real/txt (or
// $OMBREL_REAL_TESTDATA/txt), in Word's markup: paragraphs with classes and
// styles, spans, and list items behind downlevel-revealed markers.
//
// For each case it prints the resident memory when the request is sent,
// the peak during it (the kernel's high-water mark, reset just before the
// request), the peak above the start and its ratio to the size of one file,
// which is the baseline measured in the same run (target: at most 5).
//
//   build/bench/bench_import_memory [--mb-small 10] [--mb-large 40]
//                                   [--index-files 8] [--index-mb 20]

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_client.h"
#include "bench/service_child.h"
#include "ombrel/core/config.h"
#include "ombrel/core/json_text.h"
#include "ombrel/core/unicode.h"
#include "service/db/migrations.h"
#include "service/http/app.h"
#include "service/routes.h"
#include "tests/support/process_memory.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

std::vector<std::string> real_lines() {
  const char* env = std::getenv("OMBREL_REAL_TESTDATA");
  const fs::path root =
      (env != nullptr ? fs::path(env) : fs::path(OMBREL_SOURCE_DIR) / ".." / "shared" / "testdata" / "real") /
      "txt";
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      line = ombrel::to_valid_utf8(line);
      if (ombrel::is_blank(line)) continue;
      std::string escaped;
      for (char c : line) {
        if (c == '<') {
          escaped += "&lt;";
        } else if (c == '&') {
          escaped += "&amp;";
        } else {
          escaped += c;
        }
      }
      lines.push_back(escaped);
    }
  }
  if (lines.empty()) lines.push_back("The unborn, eternal, ancient self is not slain when the body is slain.");
  return lines;
}

// A Word "Web page" export of at least `bytes` bytes; `seed` shifts the
// lines so that no two files are alike.
void write_word_file(const fs::path& path, std::size_t bytes, const std::vector<std::string>& lines,
                     std::size_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk =
      "<html xmlns:o=\"urn:schemas-microsoft-com:office:office\">\n<head>\n"
      "<meta http-equiv=Content-Type content=\"text/html; charset=utf-8\">\n"
      "<title>Bench " + std::to_string(seed) + "</title>\n<!--[if gte mso 9]><xml><o:DocumentProperties>"
      "<o:Author>Bench</o:Author></o:DocumentProperties></xml><![endif]-->\n"
      "<style>p.MsoNormal {margin:0in; font-family:\"Times New Roman\"}</style>\n</head>\n"
      "<body lang=EN-US><div class=WordSection1>\n";
  std::size_t written = 0;
  for (std::size_t i = seed * 7919;; ++i) {
    const std::string& line = lines[i % lines.size()];
    if (i % 20 == 0) {
      chunk += "<p class=MsoListParagraph style='margin-left:.5in;text-indent:-.25in;mso-list:l0 level1 lfo1'>"
               "<![if !supportLists]><span style='font-family:Symbol'><span style='mso-list:Ignore'>&#183;"
               "<span style='font:7.0pt \"Times New Roman\"'>&nbsp;&nbsp; </span></span></span><![endif]>" +
               line + "</p>\n";
    } else if (i % 7 == 0) {
      chunk += "<p class=MsoNormal align=center style='text-align:center'><b><span lang=HI "
               "style='font-size:14.0pt;font-family:Mangal'>" + line + "<o:p></o:p></span></b></p>\n";
    } else {
      chunk += "<p class=MsoNormal style='margin-bottom:0in;line-height:normal'><span "
               "style='font-size:12.0pt'>" + line + "</span></p>\n";
    }
    if (chunk.size() >= 1 << 16) {
      out << chunk;
      written += chunk.size();
      chunk.clear();
      if (written >= bytes) break;
    }
  }
  out << chunk << "</div></body></html>\n";
}


// The service in this process, over `db_path`, with the worker at
// `worker_url`; prints its port.
int serve(const std::string& db_path, const std::string& worker_url) {
  ombrel::ConfigValues values;
  values.worker_url = worker_url;
  values.app_token = "bench-app";
  values.editor_token = "bench-editor";
  ombrel::config().replace_for_testing(values);
  ombrel::service::_migrate_db(db_path, nullptr);
  ombrel::service::ServiceContext ctx;
  ctx.db_path = db_path;
  ombrel::service::App app(ctx);
  ombrel::service::register_api_routes(app);
  return ombrel::bench::serve_printing_port(app);
}

using Child = ombrel::bench::ServiceChild;

// The worker peer prints nothing: it writes its port to a file.
void start_peer(const fs::path& dir, Child* c) {
  const std::string program = (fs::path(ombrel::running_program_dir()).parent_path() / "ombrel-peer-worker").string();
  const std::string port_file = (dir / "port").string();
  std::vector<std::string> args = {program, "--data-dir", (dir / "data").string(), "--port-file", port_file,
                                   "--app-token", "bench-app", "--editor-token", "bench-editor"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&c->pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    c->pid = -1;
    throw std::runtime_error("cannot start " + program);
  }
  for (int i = 0; i < 3000 && c->port == 0; ++i) {
    std::ifstream in(port_file);
    if (!(in >> c->port)) c->port = 0;
    if (c->port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (c->port == 0) throw std::runtime_error(program + " did not start");
}

struct Figures {
  double start_mb = 0;
  double peak_mb = 0;
  double seconds = 0;
  std::string outcome;
};

// Sends one request to a fresh service and measures it.
template <typename Send>
Figures measure(const char* self, const fs::path& work, const std::string& name, int peer_port, Send send) {
  Child service;
  // The library lives apart from the files: the service refuses files in
  // its own data folder.
  fs::create_directories(work / ("data-" + name));
  const std::string db_path = (work / ("data-" + name) / "ombrel.db").string();
  ombrel::bench::start_service_child({self, "--serve", db_path, "http://127.0.0.1:" + std::to_string(peer_port)}, &service);
  auto client = ombrel::bench::loopback_client(service.port, 3600);
  client->Get("/api/health");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settled, not measured
  Figures f;
  f.start_mb = ombrel::test::process_status_mb("VmRSS", service.pid);
  const bool reset = ombrel::test::reset_peak_resident(service.pid);
  // A sampler as well, for kernels that do not reset the mark.
  std::atomic<bool> done{false};
  double sampled = f.start_mb;
  std::thread sampler([&] {
    while (!done) {
      sampled = std::max(sampled, ombrel::test::process_status_mb("VmRSS", service.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto t0 = Clock::now();
  f.outcome = send(*client);
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  sampler.join();
  f.peak_mb = reset ? std::max(sampled, ombrel::test::process_status_mb("VmHWM", service.pid)) : sampled;
  return f;
}

void print(const std::string& name, const Figures& f, double file_mb) {
  const double above = f.peak_mb - f.start_mb;
  std::printf("%-28s start %7.1f MB  peak %7.1f MB  above start %7.1f MB  = %5.2f x file of %.1f MB"
              "  (target <= 5.00)  %.1f s  %s\n",
              name.c_str(), f.start_mb, f.peak_mb, above, above / file_mb, file_mb, f.seconds,
              f.outcome.c_str());
  std::fflush(stdout);
}

std::string import_file(httplib::Client& client, const fs::path& file) {
  ombrel::Json body = {{"file_paths", {file.string()}}};
  auto res = client.Post("/api/import-files", ombrel::json_text(body), "application/json");
  if (!res) return "no reply";
  if (res->status != 200) return "status " + std::to_string(res->status);
  const ombrel::Json reply = ombrel::Json::parse(res->body);
  std::string text = std::to_string(reply["imported"].size()) + " imported, " +
                     std::to_string(reply["errors"].size()) + " errors";
  for (const ombrel::Json& e : reply["errors"]) text += " (" + e.value("error", "") + ")";
  return text;
}

std::string index_folder(httplib::Client& client, const fs::path& folder) {
  ombrel::Json body = {{"path", folder.string()}};
  auto res = client.Post("/api/index", ombrel::json_text(body), "application/json");
  if (!res) return "no reply";
  if (res->status != 200) return "status " + std::to_string(res->status);
  std::string last;  // the last event
  for (std::size_t at = 0, nl; at < res->body.size(); at = nl + 1) {
    nl = res->body.find('\n', at);
    if (nl == std::string::npos) nl = res->body.size();
    if (nl > at) last = res->body.substr(at, nl - at);
  }
  const ombrel::Json event = ombrel::Json::parse(last);
  if (event.value("type", "") != "complete") return "ended with " + last;
  return std::to_string(event["docs_indexed"].get<int>()) + " indexed, " +
         std::to_string(event["docs_errors"].get<int>()) + " errors";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  double mb_small = 10, mb_large = 40, index_mb = 20;
  int index_files = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--mb-small") mb_small = std::atof(argv[i + 1]);
    if (a == "--mb-large") mb_large = std::atof(argv[i + 1]);
    if (a == "--index-mb") index_mb = std::atof(argv[i + 1]);
    if (a == "--index-files") index_files = std::atoi(argv[i + 1]);
  }
  const fs::path work = fs::temp_directory_path() / ("ombrel-bench-import-memory-" + std::to_string(getpid()));
  fs::create_directories(work / "peer");
  fs::create_directories(work / "Index");
  const std::vector<std::string> lines = real_lines();
  const fs::path small = work / "small.html";
  const fs::path large = work / "large.html";
  write_word_file(small, static_cast<std::size_t>(mb_small * kMiB), lines, 1);
  write_word_file(large, static_cast<std::size_t>(mb_large * kMiB), lines, 2);
  for (int i = 0; i < index_files; ++i) {
    write_word_file(work / "Index" / (std::to_string(i + 1) + "_Part.html"),
                    static_cast<std::size_t>(index_mb * kMiB), lines, static_cast<std::size_t>(10 + i));
  }
  int status = 0;
  try {
    Child peer;
    start_peer(work / "peer", &peer);
    const char* self = argv[0];
    std::printf("%zu real lines; files in %s\n", lines.size(), work.c_str());
    const double small_mb = static_cast<double>(fs::file_size(small)) / kMiB;
    print("import-files, one file", measure(self, work, "small", peer.port,
                                            [&](httplib::Client& c) { return import_file(c, small); }),
          small_mb);
    const double large_mb = static_cast<double>(fs::file_size(large)) / kMiB;
    print("import-files, one file", measure(self, work, "large", peer.port,
                                            [&](httplib::Client& c) { return import_file(c, large); }),
          large_mb);
    const double one_mb = static_cast<double>(fs::file_size(work / "Index" / "1_Part.html")) / kMiB;
    print("index, " + std::to_string(index_files) + " files",
          measure(self, work, "index", peer.port,
                  [&](httplib::Client& c) { return index_folder(c, work / "Index"); }),
          one_mb);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
