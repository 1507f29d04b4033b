// POST /api/research/search end to end: the in-process service over a
// fixture library, with the loopback worker (embeddings, vector index,
// rerank) and the loopback language model (analysis and streamed answer).

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ombrel/core/config.h"
#include "ombrel/embedding/cohere.h"
#include "ombrel/storage/qdrant.h"
#include "service/db/schema.h"
#include "tests/support/api_harness.h"
#include "tests/support/model_peer.h"
#include "tests/support/worker_peer.h"

namespace ombrel {
namespace {

using testing::ApiHarness;
using testing::ModelPeer;

// The same key is put into the config and given to the model peer, so requests from the service
// carry the key that the peer was built with.
constexpr char kKey[] = "test-model-key";
constexpr char kQuestion[] = "What does the Gita teach about dharma?";

// gita (context) and the concept dharma: two groups, one entity.
const char kAnalysis[] =
    R"({"entities": {"gita": {"variants": ["gita", "bhagavadgita", "bg"], "concepts": [],)"
    R"( "role": "context"}}, "standalone_concepts": ["dharma"], "answer_terms": ["dharma", "duty"]})";

// Devanagari "dharma" and Bengali "gita".
const std::string kDharmaDeva = "\u0927\u0930\u094d\u092e";
const std::string kGitaBeng = "\u0997\u09c0\u09a4\u09be";

// A Passage gives one chunk row together with the document and language stored with its vector.
struct Passage {
  std::int64_t id;
  std::int64_t doc_id;
  std::string text;
  std::string language;
};

class ResearchStreamTest : public ::testing::Test {
 protected:
  // The config is saved before anything changes it. The worker is started, and the model URL is
  // set in the environment, before the harness is built. TearDown undoes these steps in reverse.
  void SetUp() override {
    saved_ = *config().snapshot();
    worker_ = std::make_unique<test::WorkerPeer>(worker_options());
    ASSERT_TRUE(worker_->started());
    ConfigValues v = *config().snapshot();
    v.anthropic_api_key = kKey;
    config().replace_for_testing(v);
    model_ = std::make_unique<ModelPeer>(kKey);
    setenv("ANTHROPIC_BASE_URL", model_->base_url().c_str(), 1);
    api_ = std::make_unique<ApiHarness>();
    seed();
  }

  void TearDown() override {
    api_.reset();
    model_.reset();
    worker_.reset();
    unsetenv("ANTHROPIC_BASE_URL");
    config().replace_for_testing(saved_);
  }

  // This hook is called from SetUp, not from the constructor, so the override in FailingRerankTest
  // takes effect.
  virtual test::WorkerPeerOptions worker_options() const { return {}; }

  // The library holds three works, each with one document. Document 3 is by the second author and
  // the other two by the first. Each document gets one passage, with ids 11, 21 and 31.
  void seed() {
    api_->exec(
        "INSERT INTO authors (id, name) VALUES (1, 'Madhva Acharya'), (2, 'Chandidas');"
        "INSERT INTO works (id, title, literary_type, subject, category) VALUES"
        " (1, 'Gita Bhasya', 'commentary', 'gita', 'scriptural'),"
        " (2, 'Gita Notes', 'notes', NULL, NULL),"
        " (3, 'Songs', 'poetry', NULL, NULL);"
        "INSERT INTO work_authors (work_id, author_id, role) VALUES"
        " (1, 1, 'author'), (2, 1, 'author'), (3, 2, 'author');"
        "INSERT INTO docs (id, folder_path, title, body, rel_path, language, category, work_id,"
        " relative_path) VALUES"
        " (1, 'gita', 'Gita Bhasya', '<p>The Gita teaches dharma: duty done without desire.</p>',"
        "  'gita/bhasya.html', 'sa', 'scriptural', 1, 'bhasya.html'),"
        " (2, 'gita', 'Gita Notes', '<p>Notes on the Gita and dharma, the duty of each.</p>',"
        "  'gita/notes.html', 'en', 'general', 2, 'notes.html'),"
        " (3, 'songs', 'Gita Songs', '<p>Songs of the Gita about dharma and love.</p>',"
        "  'songs/gita.html', 'bn', 'authoritative', 3, 'gita.html');");
    const std::vector<Passage> passages = {
        {11, 1, "The Gita teaches dharma: duty done without desire. " + kDharmaDeva, "sa"},
        {21, 2, "Notes on the Gita and dharma, the duty of each.", "en"},
        {31, 3, "Songs of the Gita about dharma and love. " + kGitaBeng, "bn"},
    };
    std::vector<std::string> texts;
    for (const Passage& p : passages) {
      api_->exec("INSERT INTO doc_chunks (id, doc_id, chunk_index, chunk_text, language) VALUES (" +
                 std::to_string(p.id) + ", " + std::to_string(p.doc_id) + ", 0, '" + p.text +
                 "', '" + p.language + "')");
      texts.push_back(p.text);
    }
    // Vectors come back in the order of texts, so vectors[i] belongs to passages[i].
    const std::vector<Embedding> vectors = embed_texts(texts);
    std::vector<ChunkPoint> points;
    for (std::size_t i = 0; i < passages.size(); ++i) {
      points.push_back({passages[i].id, vectors[i], passages[i].doc_id, 0, passages[i].language});
    }
    upsert_chunks(points);
  }

  // The answer's scripted pieces, after the analysis reply.
  void script(const Json& answer) {
    // The first queued reply answers the non-streamed analysis request. The second answers the
    // streamed request and carries whatever pieces the test passes in.
    model_->queue({{"match", {{"stream", false}}}, {"text", kAnalysis}});
    Json reply = answer;
    reply["match"] = {{"stream", true}};
    model_->queue(reply);
  }

  // The stream's lines, each checked to be plain ASCII in the one-line form.
  std::vector<std::string> post(const std::string& question = kQuestion) {
    auto res = api_->client().Post("/api/research/search", json_text(Json{{"question", question}}),
                                   "application/json");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(200, res->status);
    EXPECT_EQ("application/x-ndjson", res->get_header_value("Content-Type"));
    std::vector<std::string> lines;
    std::size_t start = 0;
    const std::string& body = res->body;
    // The body is split at each '\n'. A final piece with no newline fails the test and is dropped.
    while (start < body.size()) {
      const std::size_t end = body.find('\n', start);
      EXPECT_NE(std::string::npos, end) << "a line without its end";
      if (end == std::string::npos) break;
      lines.push_back(body.substr(start, end - start));
      start = end + 1;
    }
    for (const std::string& line : lines) {
      for (unsigned char c : line) EXPECT_LT(c, 0x80) << line;
      const Json parsed = Json::parse(line);
      // Each line is parsed and written out again with json_line, and the result must be the same
      // text plus the newline. That shows the stream is already in that one-line form, with "type"
      // as its first key.
      EXPECT_EQ(line + "\n", json_line(parsed));
      EXPECT_EQ("type", parsed.begin().key());
    }
    return lines;
  }

  static Json parse(const std::string& line) { return Json::parse(line); }

  // The user message of the streamed answer request.
  std::string answer_prompt() {
    for (const Json& r : model_->requests()) {
      if (r["stream"] == true) return r["body"]["messages"][0]["content"].get<std::string>();
    }
    return std::string();
  }

  ConfigValues saved_;
  std::unique_ptr<test::WorkerPeer> worker_;
  std::unique_ptr<ModelPeer> model_;
  std::unique_ptr<ApiHarness> api_;
};

TEST_F(ResearchStreamTest, WholeStreamLineByLine) {
  script({{"chunks", Json::array({"The Gita ", "says " + kDharmaDeva + " [1]", " is duty."})}});
  const std::vector<std::string> lines = post();
  // The seven lines are: a status, the citations, a second status, the three answer pieces, and
  // done.
  ASSERT_EQ(7u, lines.size());
  EXPECT_EQ(R"({"type": "status", "message": "Searching archive..."})", lines[0]);

  const Json citations = parse(lines[1]);
  EXPECT_EQ("citations", citations["type"]);
  const Json& data = citations["data"];
  ASSERT_EQ(3u, data.size());
  // Groups are numbered from 1 in the order they are listed.
  for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(int(i) + 1, data[i]["group_index"]);
  EXPECT_EQ((Json{{"gita", "context"}}), citations["query_roles"]);  // concept left out
  // Non-ASCII text travels as \u escapes.
  EXPECT_NE(std::string::npos, lines[1].find("\\u0997\\u09c0\\u09a4\\u09be"));
  EXPECT_NE(std::string::npos, lines[1].find("\\u0927\\u0930\\u094d\\u092e"));
  for (const Json& g : data) {
    // Document 3 belongs to the second author; the other two share the first author.
    EXPECT_EQ(g["doc_id"] == 3 ? "Chandidas (author)" : "Madhva Acharya (author)", g["authors"]);
    EXPECT_EQ(1, g["entity_total"]);
    EXPECT_EQ(2, g["concept_total"]);
    EXPECT_TRUE(g["best_chunk"]["rerank_score"].is_number());
    EXPECT_TRUE(g["best_chunk"]["chunk_id"].is_number());
  }

  EXPECT_EQ(R"({"type": "status", "message": "Generating answer..."})", lines[2]);
  EXPECT_EQ(R"({"type": "chunk", "text": "The Gita "})", lines[3]);
  EXPECT_EQ(R"({"type": "chunk", "text": "says \u0927\u0930\u094d\u092e [1]"})", lines[4]);
  EXPECT_EQ(R"({"type": "chunk", "text": " is duty."})", lines[5]);
  EXPECT_EQ(R"({"type": "done"})", lines[6]);

  // One entity and a concept: every source matches, and the model is given
  // whole documents (plain bodies) under the "Sources:" layout.
  const std::string prompt = answer_prompt();
  // The prompt must begin with the sources, with the first entry starting straight after the blank
  // line.
  EXPECT_EQ(0u, prompt.find("Sources:\n\n[")) << prompt;
  EXPECT_NE(std::string::npos, prompt.find("\n\nQuestion: What does the Gita teach about dharma?"));
  EXPECT_NE(std::string::npos, prompt.find("\nThe Gita teaches dharma: duty done without desire.\n"))
      << prompt;
  EXPECT_NE(std::string::npos,
            prompt.find("Gita Bhasya \u2014 Madhva Acharya (author) [gita | commentary | "
                        "scriptural] (sa, bhasya.html):"))
      << prompt;
}

TEST_F(ResearchStreamTest, AnswerNumberOpensTheCitationGroupItNames) {
  script({{"text", "Both agree [2].\n<locators>\n2: the duty of each\n</locators>"}});
  const std::vector<std::string> lines = post();
  ASSERT_GE(lines.size(), 4u);
  const Json data = parse(lines[1])["data"];
  ASSERT_EQ(3u, data.size());

  // Two sources by one author and one by another: the context takes the
  // authors in turns, so its entry order differs from the group order
  // unless the other author's document ranks first or second.
  const std::string prompt = answer_prompt();
  std::vector<int> numbers;
  // Every "\n[" followed by a digit records that one digit. Single digits are enough here, since
  // there are only three groups.
  for (std::size_t at = prompt.find("\n["); at != std::string::npos; at = prompt.find("\n[", at + 1)) {
    if (at + 2 < prompt.size() && std::isdigit(static_cast<unsigned char>(prompt[at + 2]))) {
      numbers.push_back(prompt[at + 2] - '0');
    }
  }
  ASSERT_EQ(3u, numbers.size()) << prompt;
  EXPECT_NE((std::vector<int>{1, 2, 3}), numbers) << "the fixture no longer reorders\n" << prompt;
  // Every entry's number is its document's group_index.
  for (const Json& g : data) {
    const std::string header =
        "[" + std::to_string(g["group_index"].get<int>()) + "] " + g["title"].get<std::string>();
    EXPECT_NE(std::string::npos, prompt.find(header)) << header << "\n" << prompt;
  }
  // [2] in the answer is group 2's document, passage and all.
  const Json& second = data[1];
  const std::size_t entry = prompt.find("[2] " + second["title"].get<std::string>());
  ASSERT_NE(std::string::npos, entry);
  // The entry runs from its header to the next blank line. It must contain the first 20 characters
  // of group 2's best passage.
  const std::string body = prompt.substr(entry, prompt.find("\n\n", entry) - entry);
  const std::string passage_start = second["best_chunk"]["chunk_text"].get<std::string>().substr(0, 20);
  EXPECT_NE(std::string::npos, body.find(passage_start)) << body;
}

class FailingRerankTest : public ResearchStreamTest {
 protected:
  test::WorkerPeerOptions worker_options() const override {
    test::WorkerPeerOptions options;
    // The worker peer is started with an option that makes /rerank answer 500.
    options.extra_args = {"--fail", "/rerank:500"};
    return options;
  }
};

TEST_F(FailingRerankTest, FusedOrderKept) {
  script({{"text", "ok"}});
  const std::vector<std::string> lines = post();
  // With the rerank failing, the stream still has five lines: status, citations, status, the
  // single "ok" piece, and done.
  ASSERT_EQ(5u, lines.size());
  const Json data = parse(lines[1])["data"];
  ASSERT_EQ(3u, data.size());
  // previous starts far above any score, so the first group passes. After that, each boosted score
  // must be positive and no higher than the one before it.
  double previous = 1e9;
  for (const Json& g : data) {
    EXPECT_TRUE(g["best_chunk"]["rerank_score"].is_null());
    const double boosted = g["best_chunk"]["boosted_score"].get<double>();
    EXPECT_GT(boosted, 0.0);
    EXPECT_LE(boosted, previous);
    previous = boosted;
  }
  EXPECT_EQ(R"({"type": "chunk", "text": "ok"})", lines[3]);
  EXPECT_EQ(R"({"type": "done"})", lines[4]);
}

TEST_F(ResearchStreamTest, FailedAnswerGivesSynthesisErrorThenDone) {
  // The answer stream fails after three pieces. The eight lines are: status, citations, status,
  // three pieces, synthesis_error, and done.
  script({{"chunks", Json::array({"one", "two", "three", "four"})}, {"stream_error_after", 3}});
  const std::vector<std::string> lines = post();
  ASSERT_EQ(8u, lines.size());
  EXPECT_EQ(R"({"type": "chunk", "text": "one"})", lines[3]);
  EXPECT_EQ(R"({"type": "chunk", "text": "three"})", lines[5]);
  const Json failure = parse(lines[6]);
  EXPECT_EQ("synthesis_error", failure["type"]);
  EXPECT_FALSE(failure["message"].get<std::string>().empty());
  EXPECT_EQ(R"({"type": "done"})", lines[7]);
}

TEST_F(ResearchStreamTest, MissingKeyFailsOnlyTheAnswer) {
  // The key is cleared after SetUp. Citations are still produced, only the answer fails, and the
  // model peer receives no request at all.
  ConfigValues v = *config().snapshot();
  v.anthropic_api_key.clear();
  config().replace_for_testing(v);
  const std::vector<std::string> lines = post();
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("citations", parse(lines[1])["type"]);
  EXPECT_EQ(3u, parse(lines[1])["data"].size());
  EXPECT_EQ(R"({"type": "status", "message": "Generating answer..."})", lines[2]);
  EXPECT_EQ(
      R"({"type": "synthesis_error", "message": "ANTHROPIC_API_KEY is not set. Add it to your .env file."})",
      lines[3]);
  EXPECT_EQ(R"({"type": "done"})", lines[4]);
  EXPECT_TRUE(model_->requests().empty());
}

TEST_F(ResearchStreamTest, DatabaseErrorAfterCitationsEndsWithErrorAndNoDone) {
  // A library whose works table has lost a column the attribution reads:
  // scoring and the citations still work, the context's attribution fails.
  {
    // The op-log triggers are dropped first, then the focus column. The stream ends after the
    // citations with an error that names the column, and with no done line.
    Database db = api_->db();
    service::drop_op_log_triggers(db);
    db.exec("ALTER TABLE works DROP COLUMN focus");
  }
  script({{"text", "never sent"}});
  const std::vector<std::string> lines = post();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("citations", parse(lines[1])["type"]);
  EXPECT_EQ(3u, parse(lines[1])["data"].size());
  const Json error = parse(lines[2]);
  EXPECT_EQ("error", error["type"]);
  EXPECT_NE(std::string::npos, error["message"].get<std::string>().find("focus"));
}

TEST_F(ResearchStreamTest, FailedEmbeddingEndsWithError) {
  ConfigValues v = *config().snapshot();
  // With no worker URL the question cannot be embedded, so the stream is just the first status
  // line and the error.
  v.worker_url.clear();
  config().replace_for_testing(v);
  const std::vector<std::string> lines = post();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(R"({"type": "error", "message": "OMBREL_WORKER_URL must be set to use embeddings."})",
            lines[1]);
}

TEST_F(ResearchStreamTest, NoCandidatesGivesEmptyCitationsThenDone) {
  // The library is emptied, and only an analysis reply is queued because no answer is expected.
  // The citations list is empty and is followed straight by done.
  api_->exec("DELETE FROM doc_chunks; DELETE FROM docs;");
  model_->queue({{"match", {{"stream", false}}}, {"text", R"({"entities": {}})"}});
  const std::vector<std::string> lines = post("zzqx");
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(R"({"type": "citations", "data": []})", lines[1]);
  EXPECT_EQ(R"({"type": "done"})", lines[2]);
}

TEST_F(ResearchStreamTest, UncategorisedGroupsLeftOutWhenAsked) {
  // Every document loses its category, and the setting excludes uncategorised ones. No group is
  // left, yet query_roles is still reported, and no answer status appears.
  api_->exec("UPDATE docs SET category = NULL;"
             "INSERT INTO settings (key, value) VALUES ('research_include_uncategorized', '0')");
  script({{"text", "never sent"}});
  const std::vector<std::string> lines = post();
  ASSERT_EQ(3u, lines.size());
  const Json citations = parse(lines[1]);
  EXPECT_EQ(Json::array(), citations["data"]);
  EXPECT_EQ((Json{{"gita", "context"}}), citations["query_roles"]);
  EXPECT_EQ(R"({"type": "done"})", lines[2]);
}

TEST_F(ResearchStreamTest, BlankOrMissingQuestionIsRefused) {
  // A question of only whitespace gives 400 with a detail message. A body with no question at all
  // gives 422.
  auto blank = api_->client().Post("/api/research/search", R"({"question": "  \t "})",
                                   "application/json");
  ASSERT_TRUE(blank);
  EXPECT_EQ(400, blank->status);
  EXPECT_EQ((Json{{"detail", "Question must not be empty"}}), testing::body_json(blank));
  auto missing = api_->client().Post("/api/research/search", "{}", "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(422, missing->status);
}

}  // namespace
}  // namespace ombrel
