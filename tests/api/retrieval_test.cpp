// Research retrieval over a fixture library with the loopback worker and
// model peers: the requests they record, the candidates and their order.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/core/config.h"
#include "ombrel/core/outside_call.h"
#include "ombrel/embedding/cohere.h"
#include "ombrel/search/vector.h"
#include "ombrel/storage/qdrant.h"
#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "service/research/retrieval.h"
#include "tests/support/child_process.h"
#include "tests/support/model_peer.h"
#include "tests/support/wait_until.h"
#include "tests/support/temp_dir.h"

namespace ombrel::service {
namespace {

using search::FusedHit;
using testing::ModelPeer;

constexpr char kKey[] = "test-model-key";
constexpr char kQuestion[] = "What does Prabhupada say about Krishna?";
constexpr char kSubjectTerms[] = "prabhupada bhaktivedanta";

const char kEmptyAnalysis[] = R"({"entities": {}, "standalone_concepts": [], "answer_terms": []})";
const char kSubjectAnalysis[] =
    R"({"entities": {"prabhupada": {"variants": ["prabhupada", "bhaktivedanta"], "concepts": [], "role": "subject"},)"
    R"( "krishna": {"variants": ["krishna", "krsna"], "concepts": [], "role": "topic"}},)"
    R"( "standalone_concepts": ["dharma"], "answer_terms": ["duty"]})";

// The worker peer on a free port, plain HTTP, with a request log.
class WorkerPeer {
 public:
  WorkerPeer(const std::string& dir, std::vector<std::string> extra = {}) : log_(dir + "/worker.log") {
    port_ = test::free_loopback_port();
    std::vector<std::string> argv = {test::built_program("ombrel-peer-worker"), "--port",
                                     std::to_string(port_), "--data-dir", dir + "/objects",
                                     "--request-log", log_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!process_.start(argv) || !process_.wait_for_port(port_)) {
      throw std::runtime_error("ombrel-peer-worker did not start");
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The logged requests, in order.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

 private:
  std::string log_;
  test::ChildProcess process_;
  int port_ = 0;
};

Embedding unit(Embedding v) {
  double n = 0;
  for (double x : v) n += x * x;
  n = std::sqrt(n);
  for (double& x : v) x /= n;
  return v;
}

double dot(const Embedding& a, const Embedding& b) {
  double d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d += a[i] * b[i];
  return d;
}

// a * q + b * p for unit vectors q and p.
Embedding mix(double a, const Embedding& q, double b, const Embedding& p) {
  Embedding v(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) v[i] = a * q[i] + b * p[i];
  return v;
}

class RetrievalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.file("ombrel.db");
    _migrate_db(db_path_, nullptr);
    seed_library();
    saved_ = *config().snapshot();
    worker_ = std::make_unique<WorkerPeer>(dir_.path());
    use_config(worker_->url(), kKey);
    setenv("ANTHROPIC_BASE_URL", model_.base_url().c_str(), 1);
    index_points();
    worker_calls_before_ = worker_->requests().size();
  }

  void TearDown() override {
    config().replace_for_testing(saved_);
    unsetenv("ANTHROPIC_BASE_URL");
    unsetenv("OMBREL_DB_PATH");
  }

  void use_config(const std::string& worker_url, const std::string& key) {
    ConfigValues v = saved_;
    v.worker_url = worker_url;
    v.anthropic_api_key = key;
    config().replace_for_testing(v);
  }

  void exec(const std::string& sql) {
    Database db = get_db(db_path_);
    db.exec(sql);
    db.commit();
  }

  // Documents 1 to 9. Passages 11, 12 (doc 1), 21, 31, 41, 42, 71, 81, 91;
  // document 5 has none and document 6's passage row is gone.
  void seed_library() {
    exec(R"SQL(
      INSERT INTO docs (id, folder_path, title, body, rel_path, language) VALUES
        (1, 'gita', 'Gita Commentary', 'Arjuna asks about dharma and duty in battle.', 'gita/commentary.html', 'en'),
        (2, 'lila', 'Teachings of Krishna', 'Krishna teaches Arjuna the path of devotion.', 'lila/teachings.html', 'en'),
        (3, 'grammar', 'Sanskrit Grammar', 'Panini describes the rules of sandhi.', 'grammar/panini.html', 'en'),
        (4, 'lectures', 'Lectures', 'Krishna krishna krishna. Lectures on krishna.', 'lectures/l.html', 'en'),
        (5, 'notes', 'Village Notes', 'Notes from the village fair, the river, the market and, once, a song of krishna by the river at dusk.', 'notes/village.html', 'en'),
        (6, 'gone', 'Gone Passage', 'Nothing here.', 'gone/g.html', 'en'),
        (7, 'lila', 'Krishna Stories', '', 'lila/stories.html', 'en'),
        (8, 'purports', 'Bhaktivedanta Purports', 'Purports on the verses.', 'purports/p.html', 'en'),
        (9, 'misc', 'Suta at Naimisha', 'Suta spoke to the sages at naimisharanya.', 'misc/suta.html', 'en');
      INSERT INTO doc_chunks (id, doc_id, chunk_index, chunk_text, language) VALUES
        (11, 1, 0, 'Arjuna asks about dharma.', 'en'),
        (12, 1, 1, 'Duty in battle.', 'en'),
        (21, 2, 0, 'Krishna teaches Arjuna the path of devotion.', 'en'),
        (31, 3, 0, 'Panini describes the rules of sandhi.', 'en'),
        (42, 4, 1, 'Prabhupada speaks of Krishna and dharma.', 'en'),
        (41, 4, 0, 'Introduction to the lectures.', 'en'),
        (71, 7, 0, 'Stories of the cowherd boy.', 'en'),
        (81, 8, 0, 'Purports on the verses.', 'en'),
        (91, 9, 0, 'Suta spoke to the sages.', 'en');
    )SQL");
  }

  // Vectors with known closeness: q is the question's embedding, p a unit
  // direction orthogonal to it inside the plane of q and the subject terms'
  // embedding s. Point q + t p gets a score falling with t; point 81 points
  // away from q but towards s, so only the subject pass finds it.
  void index_points() {
    const Embedding q = unit(embed_texts({kQuestion}, "search_query").at(0));
    const Embedding s = unit(embed_texts({kSubjectTerms}, "search_query").at(0));
    const double sq = dot(s, q);
    const Embedding p = unit(mix(1.0, s, -sq, q));
    auto point = [&](std::int64_t id, std::int64_t doc, std::int64_t index, Embedding v) {
      ChunkPoint cp;
      cp.id = id;
      cp.vector = std::move(v);
      cp.doc_id = doc;
      cp.chunk_index = index;
      cp.language = "en";
      return cp;
    };
    upsert_chunks({point(21, 2, 0, q), point(61, 6, 0, mix(1, q, 0.2, p)),
                   point(11, 1, 0, mix(1, q, 0.5, p)), point(31, 3, 0, mix(1, q, 1.0, p)),
                   point(12, 1, 1, mix(1, q, 2.0, p)), point(81, 8, 0, mix(-0.5, q, 1.0, p))});
  }

  std::vector<Json> worker_calls(const std::string& path) const {
    std::vector<Json> out;
    auto all = worker_->requests();
    for (std::size_t i = worker_calls_before_; i < all.size(); ++i) {
      if (all[i]["path"] == path) out.push_back(all[i]);
    }
    return out;
  }

  static std::vector<std::int64_t> docs_of(const std::vector<FusedHit>& c) {
    std::vector<std::int64_t> out;
    for (const FusedHit& f : c) out.push_back(f.doc_id);
    return out;
  }

  static const FusedHit& candidate(const RetrievalState& st, std::int64_t doc) {
    for (const FusedHit& f : st.candidates) {
      if (f.doc_id == doc) return f;
    }
    throw std::runtime_error("no candidate for document " + std::to_string(doc));
  }

  testing::TempDir dir_;
  std::string db_path_;
  ConfigValues saved_;
  ModelPeer model_{kKey};
  std::unique_ptr<WorkerPeer> worker_;
  std::size_t worker_calls_before_ = 0;
};

TEST_F(RetrievalTest, QuestionWordsOnlyWithVectorHeavyBalance) {
  exec("INSERT INTO settings (key, value) VALUES ('research_search_balance', '100')");
  model_.queue({{"text", kEmptyAnalysis}});
  RetrievalState st = retrieve_candidates(db_path_, kQuestion);

  // The model request.
  Json log = model_.requests();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(true, log[0]["authorized"]);
  EXPECT_EQ("claude-haiku-4-5-20251001", log[0]["body"]["model"]);
  EXPECT_EQ(512, log[0]["body"]["max_tokens"]);
  EXPECT_FALSE(log[0]["body"].contains("system"));
  EXPECT_FALSE(log[0]["body"].contains("stream"));
  EXPECT_FALSE(log[0]["body"].contains("temperature"));
  ASSERT_EQ(1u, log[0]["body"]["messages"].size());
  EXPECT_EQ("user", log[0]["body"]["messages"][0]["role"]);
  EXPECT_EQ(build_analysis_prompt(kQuestion), log[0]["body"]["messages"][0]["content"]);

  // One embedding of the question and one vector search with limit 50.
  auto embeds = worker_calls("/embed");
  ASSERT_EQ(1u, embeds.size());
  EXPECT_EQ("search_query", embeds[0]["input_type"]);
  EXPECT_EQ(1, embeds[0]["texts"]);
  auto searches = worker_calls("/qdrant/search");
  ASSERT_EQ(1u, searches.size());
  EXPECT_EQ(50, searches[0]["limit"]);

  EXPECT_EQ(100, st.search_balance);
  EXPECT_EQ(60, st.k_fts);
  EXPECT_EQ(10, st.k_vec);
  EXPECT_TRUE(st.include_uncategorized);
  EXPECT_EQ(0u, st.supplementary_count);

  // Vector hits by score; the point whose passage row is gone is left out.
  std::vector<std::int64_t> vec_chunks;
  for (const auto& h : st.vector_hits) vec_chunks.push_back(h.chunk_id.value_or(-1));
  EXPECT_EQ((std::vector<std::int64_t>{21, 11, 31, 12}), vec_chunks);

  // Full-text hits: documents naming krishna or "teach*".
  std::vector<std::int64_t> fts_docs;
  for (const auto& h : st.fts_hits) fts_docs.push_back(h.doc_id);
  EXPECT_EQ((std::set<std::int64_t>{2, 4, 5, 7}), std::set<std::int64_t>(fts_docs.begin(), fts_docs.end()));

  // With k_vec 10 the vector list leads; the full-text-only documents
  // follow in full-text order; document 1 appears once, with its best passage.
  std::vector<std::int64_t> want = {2, 1, 3};
  for (std::int64_t d : fts_docs) {
    if (d != 2) want.push_back(d);
  }
  EXPECT_EQ(want, docs_of(st.candidates));
  EXPECT_EQ("both", candidate(st, 2).retrieval_source.value_or(""));
  EXPECT_EQ(21, candidate(st, 2).chunk_id.value_or(-1));
  EXPECT_NEAR(1.0 / 11 + 1.0 / (61 + (std::find(fts_docs.begin(), fts_docs.end(), 2) - fts_docs.begin())),
              candidate(st, 2).rrf_score.value_or(0), 1e-12);
  EXPECT_EQ("vec", candidate(st, 1).retrieval_source.value_or(""));
  EXPECT_EQ(11, candidate(st, 1).chunk_id.value_or(-1));
  EXPECT_EQ("fts", candidate(st, 4).retrieval_source.value_or(""));

  // A full-text-only document without passages keeps its snippet.
  const FusedHit& village = candidate(st, 5);
  EXPECT_FALSE(village.chunk_id.has_value());
  EXPECT_NE(std::string::npos, village.chunk_text.find("<b>krishna</b>"));
  EXPECT_EQ(village.chunk_text, st.snippets.at(5));
  // A title-only match has an empty snippet and takes its first passage.
  const FusedHit& stories = candidate(st, 7);
  EXPECT_EQ(71, stories.chunk_id.value_or(-1));
  EXPECT_EQ("Stories of the cowherd boy.", stories.chunk_text);
  // Without target terms a snippet candidate keeps its snippet.
  EXPECT_FALSE(candidate(st, 4).chunk_id.has_value());
}

TEST_F(RetrievalTest, KeywordHeavyBalancePutsFullTextFirst) {
  exec("INSERT INTO settings (key, value) VALUES ('research_search_balance', '0'),"
       " ('research_include_uncategorized', '0')");
  model_.queue({{"text", kEmptyAnalysis}});
  RetrievalState st = retrieve_candidates(db_path_, kQuestion);
  EXPECT_EQ(10, st.k_fts);
  EXPECT_EQ(60, st.k_vec);
  EXPECT_FALSE(st.include_uncategorized);
  const auto docs = docs_of(st.candidates);
  ASSERT_EQ(6u, docs.size());
  EXPECT_EQ((std::set<std::int64_t>{2, 4, 5, 7}), std::set<std::int64_t>(docs.begin(), docs.begin() + 4));
  EXPECT_EQ((std::vector<std::int64_t>{1, 3}), std::vector<std::int64_t>(docs.begin() + 4, docs.end()));
}

TEST_F(RetrievalTest, PrimarySubjectPassAndBestPassage) {
  model_.queue({{"text", std::string("```json\n") + kSubjectAnalysis + "\n```"}});
  RetrievalState st = retrieve_candidates(db_path_, kQuestion);

  EXPECT_EQ("prabhupada", st.analysis.primary_subject.value_or(""));
  // name_terms widened by the b/v swaps.
  EXPECT_EQ((std::vector<std::string>{"prabhupada", "bhaktivedanta", "krishna", "krsna", "dharma",
                                      "pravhupada", "bhaktibedanta", "vhaktivedanta"}),
            st.analysis.name_terms);

  // A second embedding (the subject's terms) and a vector search with limit 10.
  auto embeds = worker_calls("/embed");
  ASSERT_EQ(2u, embeds.size());
  EXPECT_EQ("search_query", embeds[1]["input_type"]);
  auto searches = worker_calls("/qdrant/search");
  ASSERT_EQ(2u, searches.size());
  EXPECT_EQ(50, searches[0]["limit"]);
  EXPECT_EQ(10, searches[1]["limit"]);

  // Passage 81 is found only by the subject pass and enters once, last.
  ASSERT_FALSE(st.vector_hits.empty());
  EXPECT_EQ(81, st.vector_hits.back().chunk_id.value_or(-1));
  std::size_t doc8 = 0;
  for (const auto& h : st.vector_hits) doc8 += h.doc_id == 8;
  EXPECT_EQ(1u, doc8);
  EXPECT_EQ("both", candidate(st, 8).retrieval_source.value_or(""));

  // Three groups: supplementary searches ran but found nothing new.
  EXPECT_EQ(0u, st.supplementary_count);

  // The full-text-only document 4 takes its passage naming the subject.
  const FusedHit& lectures = candidate(st, 4);
  EXPECT_EQ("fts", lectures.retrieval_source.value_or(""));
  EXPECT_EQ(42, lectures.chunk_id.value_or(-1));
  EXPECT_EQ(1, lectures.chunk_index);
  EXPECT_EQ("Prabhupada speaks of Krishna and dharma.", lectures.chunk_text);
  // A document found both ways keeps its vector passage.
  EXPECT_EQ(21, candidate(st, 2).chunk_id.value_or(-1));
}

TEST_F(RetrievalTest, SupplementaryGroupSearchesAddUnseenDocumentsOnce) {
  // The first group's 30 variants fill the main query's name terms, so the
  // later groups reach document 9 only through their own searches.
  Json variants = Json::array({"vyasa"});
  for (int i = 1; i < 30; ++i) variants.push_back("vyasadeva" + std::to_string(i));
  Json reply = {{"entities", {{"vyasa", {{"variants", variants}, {"role", "subject"}}},
                              {"suta", {{"variants", {"suta"}}, {"concepts", {"naimisharanya"}}, {"role", "topic"}}}}},
                {"standalone_concepts", {"naimisharanya"}},
                {"answer_terms", Json::array()}};
  model_.queue({{"text", json_text(reply)}});
  RetrievalState st = retrieve_candidates(db_path_, "What did Vyasa hear?");
  ASSERT_EQ(1u, st.supplementary_count);
  EXPECT_EQ(9, st.fts_hits.back().doc_id);
  std::size_t doc9 = 0;
  for (const auto& h : st.fts_hits) doc9 += h.doc_id == 9;
  EXPECT_EQ(1u, doc9);
  EXPECT_EQ("fts", candidate(st, 9).retrieval_source.value_or(""));
}

TEST_F(RetrievalTest, FailedEmbeddingEndsWithoutWaitingForTheAnalysis) {
  WorkerPeer failing(dir_.file("failing"), {"--fail", "/embed:500"});
  use_config(failing.url(), kKey);
  model_.queue({{"text", kEmptyAnalysis}, {"hold", "analysis"}});
  EXPECT_THROW(retrieve_candidates(db_path_, kQuestion), OutsideCallError);
  // The analysis is still held by the peer: retrieval did not wait for it.
  Json held;
  EXPECT_TRUE(test::wait_until([&] {
    held = model_.held();
    return !held.empty();
  }));
  EXPECT_EQ(Json::array({"analysis"}), held);
  model_.release("analysis");
}

TEST_F(RetrievalTest, MissingWorkerUrlFailsWithItsMessage) {
  use_config("", kKey);
  try {
    retrieve_candidates(db_path_, kQuestion);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ("OMBREL_WORKER_URL must be set to use embeddings.", e.what());
  }
}

TEST_F(RetrievalTest, FailedAnalysisFallsBackToTheQuestionWords) {
  model_.queue({{"status", 500}, {"error", {{"type", "api_error"}, {"message", "Internal server error"}}}});
  RetrievalState st = retrieve_candidates(db_path_, kQuestion);
  EXPECT_TRUE(st.analysis.empty());
  EXPECT_EQ(1u, worker_calls("/qdrant/search").size());
  EXPECT_EQ(1u, model_.requests().size());
  EXPECT_FALSE(st.candidates.empty());
  EXPECT_EQ(2, st.candidates.front().doc_id);
}

TEST_F(RetrievalTest, UnreadableReplyFallsBackToTheQuestionWords) {
  model_.queue({{"text", R"({"entities": {"gita": {"variants": "gita"}}})"}});
  RetrievalState st = retrieve_candidates(db_path_, kQuestion);
  EXPECT_TRUE(st.analysis.empty());
  EXPECT_FALSE(st.candidates.empty());
}

TEST_F(RetrievalTest, MissingKeyMakesNoModelRequest) {
  use_config(worker_->url(), "");
  RetrievalState st = retrieve_candidates(db_path_, kQuestion);
  EXPECT_TRUE(model_.requests().empty());
  EXPECT_TRUE(st.analysis.empty());
  EXPECT_FALSE(st.candidates.empty());

  // A .env beside the database without the key changes nothing.
  setenv("OMBREL_DB_PATH", db_path_.c_str(), 1);
  std::ofstream(dir_.file(".env")) << "OMBREL_WORKER_URL=http://127.0.0.1:1\n";
  retrieve_candidates(db_path_, kQuestion);
  EXPECT_TRUE(model_.requests().empty());
}

TEST_F(RetrievalTest, KeyFromTheEnvFileBesideTheDatabase) {
  use_config(worker_->url(), "");
  setenv("OMBREL_DB_PATH", db_path_.c_str(), 1);
  std::ofstream(dir_.file(".env")) << "# saved by the settings dialog\nANTHROPIC_API_KEY=" << kKey << "\n";
  model_.queue({{"text", kSubjectAnalysis}});
  RetrievalState st = retrieve_candidates(db_path_, kQuestion);
  Json log = model_.requests();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(true, log[0]["authorized"]);
  EXPECT_EQ("prabhupada", st.analysis.primary_subject.value_or(""));
  // Config itself is left as it was.
  EXPECT_EQ("", config().anthropic_api_key());
}

TEST_F(RetrievalTest, StoredBalance) {
  struct Case { const char* value; int balance, k_fts, k_vec; };
  const Case cases[] = {{"250", 100, 60, 10}, {"-3", 0, 10, 60}, {" 30 ", 30, 25, 45}};
  for (const Case& c : cases) {
    exec(std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('research_search_balance', '") +
         c.value + "')");
    model_.queue({{"text", kEmptyAnalysis}});
    RetrievalState st = retrieve_candidates(db_path_, kQuestion);
    EXPECT_EQ(c.balance, st.search_balance) << c.value;
    EXPECT_EQ(c.k_fts, st.k_fts) << c.value;
    EXPECT_EQ(c.k_vec, st.k_vec) << c.value;
  }
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('research_search_balance', 'half')");
  model_.queue({{"text", kEmptyAnalysis}});
  EXPECT_THROW(retrieve_candidates(db_path_, kQuestion), std::runtime_error);
}

TEST_F(RetrievalTest, OperatorWordsOfTheQuestionAreSearchedAsWords) {
  // Only stop words, in capitals that FTS5 would read as operators (the
  // database used to reject the query): the any-word query quotes them, so
  // they are searched as the words they are, beside the vector hits.
  ChunkPoint near;
  near.id = 31;
  near.vector = embed_texts({"AND OR NOT"}, "search_query").at(0);
  near.doc_id = 3;
  upsert_chunks({near});
  model_.queue({{"text", kEmptyAnalysis}});
  RetrievalState st = retrieve_candidates(db_path_, "AND OR NOT");
  EXPECT_FALSE(st.fts_hits.empty());
  bool vector_doc = false;
  for (const FusedHit& c : st.candidates) {
    if (c.doc_id == 3) vector_doc = c.retrieval_source.value_or("") != "fts";
  }
  EXPECT_TRUE(vector_doc);
}

TEST_F(RetrievalTest, VectorSearchGivesNothingOnFailureOrNoPositiveScore) {
  Database db = get_db(db_path_);
  Embedding away = embed_texts({kQuestion}, "search_query").at(0);
  for (double& x : away) x = -x;
  delete_chunks({81});  // the only point on the far side of the question
  EXPECT_TRUE(search::vector_search(db, away, 50).empty());

  use_config("http://127.0.0.1:" + std::to_string(test::free_loopback_port()), kKey);
  EXPECT_TRUE(search::vector_search(db, away, 50).empty());
}

}  // namespace
}  // namespace ombrel::service
