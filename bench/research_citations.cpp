// Research search up to the citations event on a 20,000-document library,
// with in-process loopback stand-ins of the worker (embed, vector search,
// rerank) and the language model that answer at once, so what is measured
// is the service's own work plus loopback HTTP. Stages:
//   BM_RequestToCitations  POST /api/research/search until the citations line
//   BM_Retrieval           retrieve_candidates (analysis, embedding, vector
//                          search join, full-text queries, fusion, refills)
//   BM_Scoring             rerank_and_score over the retrieval state
//   BM_GroupAndCitations   grouping, citation records and the event line
//   BM_StubRoundTrips      the three stub calls alone (the remote baseline)
// At the end it prints the local share: request time minus stub time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include <httplib.h>

#include "bench/loopback_client.h"

#include "ombrel/core/config.h"
#include "ombrel/core/json_text.h"
#include "ombrel/embedding/cohere.h"
#include "ombrel/rag/citations.h"
#include "ombrel/rag/rerank.h"
#include "ombrel/storage/qdrant.h"
#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "service/db/schema.h"
#include "service/http/app.h"
#include "service/research/research.h"
#include "service/research/retrieval.h"
#include "service/research/scoring.h"
#include "service/routes.h"

namespace {

using namespace ombrel;
using namespace ombrel::service;

// Each document gets two passages, stored as chunks with ids 2i and 2i+1, so document 1 owns
// chunks 2 and 3.
constexpr int kDocs = 20000;
// The same question goes to the HTTP route and to the direct calls of the stage benchmarks, so the
// stages measure the work the request does.
constexpr char kQuestion[] = "What does Madhva teach about dharma and duty in the Gita?";
constexpr char kAnalysis[] =
    R"({"entities": {"madhva": {"variants": ["madhva", "madhvacharya", "anandatirtha"], "concepts": [],)"
    R"( "role": "subject"}, "gita": {"variants": ["gita", "bhagavadgita", "bg"], "concepts": [],)"
    R"( "role": "context"}}, "standalone_concepts": ["dharma"], "answer_terms": ["svadharma", "duty"]})";

// Words that are sometimes mixed into passages in place of vocabulary words; several are terms of
// the question, which gives the full-text queries something to match.
const char* const kWords[] = {"dharma", "duty", "gita", "krishna", "arjuna", "devotion", "karma",
                              "yoga", "knowledge", "self", "action", "desire", "teacher", "path",
                              "river", "song", "village", "verse", "commentary", "madhva",
                              "grace", "truth", "mind", "sense", "world", "peace"};

// The stand-ins of the worker and the model, answering at once.
struct Stubs {
  httplib::Server worker;
  httplib::Server model;
  std::thread worker_thread, model_thread;
  int worker_port = 0, model_port = 0;

  Stubs() {
    // One two-number vector per input text, whatever the text says.
    worker.Post("/embed", [](const httplib::Request& req, httplib::Response& res) {
      const Json body = Json::parse(req.body);
      Json vectors = Json::array();
      for (std::size_t i = 0; i < body["texts"].size(); ++i) vectors.push_back(Json::array({0.1, 0.2}));
      res.set_content(json_text(Json{{"embeddings", vectors}}), "application/json");
    });
    worker.Post("/qdrant/search", [](const httplib::Request& req, httplib::Response& res) {
      const Json body = Json::parse(req.body);
      const int limit = body["limit"].get<int>();
      Json results = Json::array();
      // With limit 50, the hits have scores from 0.9 down to 0.41 and point to documents 1, 398,
      // 795, … (1 + 397i mod 20,000); each id is doc*2, which is that document's first chunk.
      for (int i = 0; i < limit; ++i) {
        // Two passages per document; spread the hits over the library.
        const int doc = 1 + (i * 397) % kDocs;
        results.push_back({{"id", doc * 2}, {"score", 0.9 - i * 0.01}});
      }
      res.set_content(json_text(Json{{"results", results}}), "application/json");
    });
    worker.Post("/rerank", [](const httplib::Request& req, httplib::Response& res) {
      const Json body = Json::parse(req.body);
      Json results = Json::array();
      for (std::size_t i = 0; i < body["documents"].size(); ++i) {
        // The scores depend only on position: indexes 0, 1 and 2 score 1.0, 1/8 and 1/2, so the
        // order after rerank differs from the order sent.
        results.push_back({{"index", i}, {"relevance_score", 1.0 / (1 + (i * 7) % 13)}});
      }
      res.set_content(json_text(Json{{"results", results}}), "application/json");
    });
    model.Post("/v1/messages", [](const httplib::Request& req, httplib::Response& res) {
      const Json body = Json::parse(req.body);
      // Streaming calls get a fixed answer of message events ending in end_turn, and all other
      // calls get the analysis JSON.
      if (body.value("stream", false)) {
        std::string sse =
            "event: message_start\ndata: {\"type\": \"message_start\", \"message\": {\"id\": \"m\"}}\n\n"
            "event: content_block_delta\ndata: {\"type\": \"content_block_delta\", \"index\": 0,"
            " \"delta\": {\"type\": \"text_delta\", \"text\": \"Answer [1].\"}}\n\n"
            "event: message_delta\ndata: {\"type\": \"message_delta\", \"delta\": {\"stop_reason\":"
            " \"end_turn\"}}\n\n"
            "event: message_stop\ndata: {\"type\": \"message_stop\"}\n\n";
        res.set_content(sse, "text/event-stream");
        return;
      }
      Json reply = {{"id", "m"}, {"type", "message"}, {"role", "assistant"},
                    {"content", Json::array({{{"type", "text"}, {"text", kAnalysis}}})},
                    {"stop_reason", "end_turn"}};
      res.set_content(json_text(reply), "application/json");
    });
    // Port 0 lets the system choose free ports, so several runs on one machine do not collide.
    worker_port = worker.bind_to_any_port("127.0.0.1");
    model_port = model.bind_to_any_port("127.0.0.1");
    worker_thread = std::thread([this] { worker.listen_after_bind(); });
    model_thread = std::thread([this] { model.listen_after_bind(); });
    // The constructor waits until both servers are listening, so the first request cannot arrive
    // before a server is ready.
    while (!worker.is_running() || !model.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Stubs() {
    worker.stop();
    model.stop();
    worker_thread.join();
    model_thread.join();
  }
};

struct Library {
  std::string dir;
  std::string db_path;
  Library() {
    dir = (std::filesystem::temp_directory_path() / "ombrel-bench-research").string();
    // The directory name is fixed, so a previous run's leftovers are cleared before the library is
    // built.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db_path = dir + "/ombrel.db";
    _migrate_db(db_path, nullptr);
    Database db = get_db(db_path);
    // The benchmark only reads the library, so the change-log triggers are dropped and the inserts
    // below leave no change log behind.
    drop_op_log_triggers(db);  // no change log needed for a read-only benchmark
    // A vocabulary of 3,000 made-up words; the question's terms appear in
    // about one passage in forty, as names and topics do in a real library.
    std::mt19937 rng(7);
    const char* const syllables[] = {"ka", "ra", "ma", "ti", "su", "no", "de", "vi", "pa", "lo",
                                     "sha", "gu", "na", "ye", "bo", "chi"};
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      // Word i has 2 + i%3 syllables and ends in the digit i%10: word 0 is "kaye0" (syllables 0
      // and 13), and word 1 is "visura1" (syllables 7, 4 and 1).
      for (int k = 0, n = 2 + i % 3; k < n; ++k) w += syllables[(i * 7 + k * 13 + i / 16) % 16];
      vocabulary.push_back(w + std::to_string(i % 10));
    }
    auto words = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        // Each word has a 4-in-4,000 chance of being drawn from kWords, so a 120-word passage
        // holds about 0.12 such words on average.
        if (rng() % 4000 < 4) {
          s += kWords[rng() % (sizeof kWords / sizeof *kWords)];
        } else {
          s += vocabulary[rng() % vocabulary.size()];
        }
      }
      return s;
    };
    {
      Statement a = db.prepare("INSERT INTO authors (id, name) VALUES (?1, ?2)");
      for (int i = 1; i <= 200; ++i) {
        // The statement is reset before each bind, so the prepared statement can be run again for
        // the next row.
        a.reset();
        // Author 1 carries the subject's name; the other authors are numbered fillers.
        a.bind(1, i).bind(2, i == 1 ? std::string("Madhva Acharya") : "Author " + std::to_string(i));
        a.run();
      }
      Statement w = db.prepare(
          "INSERT INTO works (id, title, literary_type, subtype, category) VALUES (?1, ?2, 'commentary',"
          " 'bhasya', 'scriptural')");
      Statement wa =
          db.prepare("INSERT INTO work_authors (work_id, author_id, role) VALUES (?1, ?2, 'author')");
      for (int i = 1; i <= 2000; ++i) {
        w.reset();
        w.bind(1, i).bind(2, "Work " + std::to_string(i));
        w.run();
        wa.reset();
        // Work i is assigned author 1 + i%200, so only works 200, 400, …, 2000 (ten works) belong
        // to author 1.
        wa.bind(1, i).bind(2, 1 + i % 200);
        wa.run();
      }
    }
    Statement d = db.prepare(
        "INSERT INTO docs (id, folder_path, title, body, rel_path, language, category, work_id)"
        " VALUES (?1, ?2, ?3, ?4, ?5, 'en', ?6, ?7)");
    Statement c = db.prepare(
        "INSERT INTO doc_chunks (id, doc_id, chunk_index, chunk_text, language) VALUES (?1, ?2, ?3, ?4, 'en')");
    for (int i = 1; i <= kDocs; ++i) {
      const std::string p1 = words(120);
      const std::string p2 = words(120);
      d.reset();
      d.bind(1, i).bind(2, "folder" + std::to_string(i % 50));
      // Every 997th document gets a different title form ("SB 1.2.997" for i = 997), and all the
      // others are "Document i".
      d.bind(3, (i % 997 == 0 ? "SB 1.2." : "Document ") + std::to_string(i));
      // The body is the two passages as paragraphs, and the chunks below repeat them one per
      // chunk.
      d.bind(4, "<p>" + p1 + "</p><p>" + p2 + "</p>");
      d.bind(5, "folder" + std::to_string(i % 50) + "/d" + std::to_string(i) + ".html");
      // Two of every three documents get the category "general"; the category of every multiple of
      // 3 is left null.
      if (i % 3) d.bind(6, "general"); else d.bind_null(6);
      // Works follow 1 + i%2000, so the documents with i%2000 in {199, 399, …, 1999} (100 of them)
      // belong to author 1's works.
      d.bind(7, 1 + i % 2000);
      d.run();
      for (int k = 0; k < 2; ++k) {
        c.reset();
        c.bind(1, i * 2 + k).bind(2, i).bind(3, k).bind(4, k ? p2 : p1);
        c.run();
      }
    }
    // All the rows are committed in one transaction at the end.
    db.commit();
  }
  ~Library() { std::filesystem::remove_all(dir); }
};

struct World {
  Stubs stubs;
  Library library;
  std::unique_ptr<App> app;
  std::thread app_thread;
  int port = 0;

  World() {
    // The model address must be in the environment before the app makes its first model call.
    setenv("ANTHROPIC_BASE_URL", ("http://127.0.0.1:" + std::to_string(stubs.model_port)).c_str(), 1);
    ConfigValues v = *config().snapshot();
    v.worker_url = "http://127.0.0.1:" + std::to_string(stubs.worker_port);
    v.anthropic_api_key = "bench-key";
    config().replace_for_testing(v);
    ServiceContext ctx;
    ctx.db_path = library.db_path;
    app = std::make_unique<App>(ctx);
    register_api_routes(*app);
    // Port 0 again, and the chosen port is the one the loopback client connects to.
    port = app->bind("127.0.0.1", 0);
    app_thread = std::thread([this] { app->listen_after_bind(); });
  }
  ~World() {
    app->stop();
    app_thread.join();
  }
};

// The world is built once, on its first call; main calls this before timing so that building the
// library is not measured.
World& world() {
  static World w;
  return w;
}

// These hold each run's adjusted real time per iteration, in the millisecond unit the benchmarks
// use, as the reporter in main sets it.
double g_request_ns = 0, g_stub_ns = 0;

void BM_RequestToCitations(benchmark::State& state) {
  World& w = world();
  // One client is kept for all iterations, so each request reuses the client's settings.
  auto client = ombrel::bench::loopback_client(w.port, 60);
  const std::string body = json_text(Json{{"question", kQuestion}});
  for (auto _ : state) {
    std::string buffer;
    bool saw = false;
    httplib::Request req;
    req.method = "POST";
    req.path = "/api/research/search";
    req.body = body;
    req.set_header("Content-Type", "application/json");
    // The stream is read as it arrives and matched on the citations object; only after a newline
    // follows it is the event line complete.
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      buffer.append(data, n);
      const std::size_t at = buffer.find("{\"type\": \"citations\"");
      if (at != std::string::npos && buffer.find('\n', at) != std::string::npos) {
        saw = true;
        // Returning false cancels the transfer, so the send reports an error; that error is
        // ignored, and success is judged only by whether the citations line was seen.
        return false;  // stop reading: the citations have arrived
      }
      return true;
    };
    httplib::Response res;
    httplib::Error error;
    client->send(req, res, error);
    if (!saw) state.SkipWithError("no citations event");
  }
  g_request_ns = 0;
}
BENCHMARK(BM_RequestToCitations)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Retrieval(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    RetrievalState s = retrieve_candidates(w.library.db_path, kQuestion);
    benchmark::DoNotOptimize(s.candidates.data());
  }
}
BENCHMARK(BM_Retrieval)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Scoring(benchmark::State& state) {
  World& w = world();
  // Retrieval runs once outside the loop, so only rerank and scoring are timed.
  const RetrievalState s = retrieve_candidates(w.library.db_path, kQuestion);
  for (auto _ : state) {
    ScoredCandidates scored =
        rerank_and_score(w.library.db_path, kQuestion, s.analysis, s.candidates, s.snippets);
    benchmark::DoNotOptimize(scored.candidates.data());
  }
  state.counters["candidates"] = static_cast<double>(s.candidates.size());
}
BENCHMARK(BM_Scoring)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_GroupAndCitations(benchmark::State& state) {
  World& w = world();
  const RetrievalState s = retrieve_candidates(w.library.db_path, kQuestion);
  // Retrieval and scoring are done once beforehand, so the loop times only grouping and building
  // the event line.
  const ScoredCandidates scored =
      rerank_and_score(w.library.db_path, kQuestion, s.analysis, s.candidates, s.snippets);
  for (auto _ : state) {
    const auto groups = group_by_document(scored.candidates, scored.metadata);
    Json e = Json::object();
    json_put(e, "type", "citations");
    json_put(e, "data", rag::citation_groups_json(rag::format_grouped_citations(groups)));
    // Serializing the line and passing it to DoNotOptimize keeps the compiler from dropping the
    // work.
    benchmark::DoNotOptimize(json_line(e));
  }
}
BENCHMARK(BM_GroupAndCitations)->Unit(benchmark::kMillisecond)->Iterations(50);

// The remote calls before the citations, alone: analysis, embedding, vector
// search and rerank against the stand-ins.
void BM_StubRoundTrips(benchmark::State& state) {
  World& w = world();
  const RetrievalState s = retrieve_candidates(w.library.db_path, kQuestion);
  for (auto _ : state) {
    _extract_fts_name_variants(kQuestion);
    const auto v = embed_texts({kQuestion}, "search_query");
    search_chunks(v.front(), 50);
    // The rerank sends the candidates from the single retrieval done before the loop.
    rag::rerank_chunks(kQuestion, s.candidates);
  }
}
BENCHMARK(BM_StubRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();  // build the library before timing
  struct Reporter : benchmark::ConsoleReporter {
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const Run& r : runs) {
        const double ms = r.GetAdjustedRealTime();
        // A prefix match also catches names that carry suffixes from the benchmark library.
        if (r.benchmark_name().find("BM_RequestToCitations") == 0) g_request_ns = ms;
        if (r.benchmark_name().find("BM_StubRoundTrips") == 0) g_stub_ns = ms;
      }
      // The runs are still printed as the console reporter would print them.
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_request_ns > 0 && g_stub_ns > 0) {
    std::cout << "local work to citations (request - stub round trips): "
              << (g_request_ns - g_stub_ns) << " ms\n";
  }
  benchmark::Shutdown();
  return 0;
}
