// Reranking replies and the answer request.

#include <gtest/gtest.h>

#include <string>

#include "ombrel/core/config.h"
#include "ombrel/rag/claude.h"
#include "ombrel/rag/rerank.h"

namespace ombrel::rag {
namespace {

using search::FusedHit;

// Three hits with doc_id 1 to 3 in list order, so an index i in a rerank reply names doc_id i + 1.
// Titles T0 to T2 and passages P0 to P2 differ per hit.
std::vector<FusedHit> three() {
  std::vector<FusedHit> hits(3);
  for (int i = 0; i < 3; ++i) {
    hits[i].doc_id = i + 1;
    hits[i].title = "T" + std::to_string(i);
    hits[i].chunk_text = "P" + std::to_string(i);
  }
  return hits;
}

// Without cohere_text, the document is the title, a colon and a newline, then the passage cut to
// its first 1000 characters (here, of 1500). An empty cohere_text counts as absent. A set one
// replaces the whole text, title included.
TEST(RerankTest, DocumentTextPrefersCohereText) {
  FusedHit h;
  h.title = "T";
  h.chunk_text = std::string(1500, 'p');
  EXPECT_EQ("T:\n" + std::string(1000, 'p'), rerank_document_text(h));
  h.cohere_text = "";
  EXPECT_EQ("T:\n" + std::string(1000, 'p'), rerank_document_text(h));
  h.cohere_text = "Author: A\nP";
  EXPECT_EQ("Author: A\nP", rerank_document_text(h));
}

// Index 0 scores 0.9, and indexes 2 and 1 tie at 0.4, so the order is doc 1, then 3, then 2. A
// reply that names one index yields just that hit, so hits the reply leaves out are dropped.
TEST(RerankTest, PartialResultsBestFirstEqualScoresInReplyOrder) {
  const std::vector<FusedHit> in = three();
  const Json reply = Json::parse(
      R"({"results": [{"index": 2, "relevance_score": 0.4}, {"index": 0, "relevance_score": 0.9},)"
      R"( {"index": 1, "relevance_score": 0.4}]})");
  const auto out = apply_rerank_results(reply, in);
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ(1, out[0].doc_id);
  EXPECT_EQ(3, out[1].doc_id);  // equal scores keep the service's order
  EXPECT_EQ(2, out[2].doc_id);
  EXPECT_EQ(0.9, *out[0].rerank_score);
  EXPECT_FALSE(in[0].rerank_score);  // the input is not modified

  const auto some = apply_rerank_results(
      Json::parse(R"({"results": [{"index": 1, "relevance_score": 0.2}]})"), in);
  ASSERT_EQ(1u, some.size());
  EXPECT_EQ(2, some[0].doc_id);
}

// Each reply breaks one rule: an index past the three hits, a negative index, an index given as a
// string, a missing relevance_score, no results key, or a top-level array.
TEST(RerankTest, MalformedRepliesAreFailures) {
  const char* replies[] = {
      R"({"results": [{"index": 3, "relevance_score": 0.1}]})",
      R"({"results": [{"index": -1, "relevance_score": 0.1}]})",
      R"({"results": [{"index": "0", "relevance_score": 0.1}]})",
      R"({"results": [{"index": 0}]})",
      R"({"other": []})",
      R"([])",
  };
  for (const char* r : replies) {
    EXPECT_THROW(apply_rerank_results(Json::parse(r), three()), std::runtime_error) << r;
  }
}

// Nothing answers at that port, so the call fails and the hits come back in input order without
// scores. The saved config is put back before any ASSERT can return early.
TEST(RerankTest, FailureGivesTheListUnchanged) {
  const ConfigValues saved = *config().snapshot();
  ConfigValues v = saved;
  v.worker_url = "http://127.0.0.1:1";  // nothing listens there
  config().replace_for_testing(v);
  const auto out = rerank_chunks("q", three());
  config().replace_for_testing(saved);
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ(1, out[0].doc_id);
  EXPECT_FALSE(out[0].rerank_score);
  EXPECT_TRUE(rerank_chunks("q", {}).empty());
}

// The user message is "Sources:", a blank line, the context, a blank line, then the question. The
// request has exactly one message, the user's.
TEST(AnswerRequestTest, MessageLayoutAndSettings) {
  EXPECT_EQ("Sources:\n\n[1] A (en):\ntext\n\nQuestion: Why?",
            answer_user_message("Why?", "[1] A (en):\ntext"));
  const ModelRequest r = answer_request("Why?", "ctx", "k");
  EXPECT_EQ("claude-haiku-4-5-20251001", r.model);
  EXPECT_EQ(2000, r.max_tokens);
  EXPECT_EQ(kAnswerSystemPrompt, r.system);
  ASSERT_EQ(1u, r.messages.size());
  EXPECT_EQ("user", r.messages[0].role);
  EXPECT_NE(std::string::npos, r.system.find("<locators>"));
}

// The key check must throw ModelError before any piece reaches the callback. ADD_FAILURE records
// the failure without returning, so the config restore below still runs.
TEST(AnswerRequestTest, MissingKeyFailsBeforeAnyRequest) {
  const ConfigValues saved = *config().snapshot();
  ConfigValues v = saved;
  v.anthropic_api_key.clear();
  config().replace_for_testing(v);
  int pieces = 0;
  try {
    stream_research_answer("q", "ctx", [&](std::string_view) { ++pieces; });
    ADD_FAILURE() << "no failure";
  } catch (const ModelError& e) {
    EXPECT_STREQ("ANTHROPIC_API_KEY is not set. Add it to your .env file.", e.what());
  }
  config().replace_for_testing(saved);
  EXPECT_EQ(0, pieces);
}

}  // namespace
}  // namespace ombrel::rag
