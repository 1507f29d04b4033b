// The language-model client against the loopback model peer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ombrel/rag/model_client.h"
#include "tests/support/model_peer.h"

namespace ombrel::rag {
namespace {

using testing::ModelPeer;

class ModelClientTest : public ::testing::Test {
 protected:
  // SetUp runs after model_ is built, so base_url() is ready; the trailing slash is stripped again
  // by the client (see ModelBaseUrlTest), and the overwrite flag replaces any value another test
  // left behind.
  void SetUp() override { setenv("ANTHROPIC_BASE_URL", (model_.base_url() + "/").c_str(), 1); }
  // Unsetting here keeps later tests, ModelBaseUrlTest among them, from starting with the loopback
  // URL.
  void TearDown() override { unsetenv("ANTHROPIC_BASE_URL"); }

  // A request that passes: its key is the one model_ was built with, it carries one user message,
  // and its timeout is long enough for every test except SlowServiceTimesOut, which shortens it.
  ModelRequest request(const std::string& prompt) const {
    ModelRequest r;
    r.api_key = "test-model-key";
    r.max_tokens = 512;
    r.messages = {{"user", prompt}};
    r.timeout_seconds = 60;
    return r;
  }

  // The peer answers a request with this key as authorised and any other key with 401, which
  // RefusedKeyFailsWithoutShowingIt relies on.
  ModelPeer model_{"test-model-key"};
};

TEST_F(ModelClientTest, BlockingCallSendsTheMessagesRequest) {
  // Each queue call sets the peer's next reply. The spaces around the text show that first_text
  // returns the text untouched, not trimmed.
  model_.queue({{"text", "  {\"entities\": {}}  "}, {"stop_reason", "end_turn"}});
  ModelReply reply = create_message(request("Question: who?"));
  EXPECT_EQ("  {\"entities\": {}}  ", reply.first_text());
  EXPECT_EQ("end_turn", reply.stop_reason);

  // requests() holds one entry per HTTP request the peer received, with its path, a summary of its
  // headers and its parsed body.
  Json log = model_.requests();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ("/v1/messages", log[0]["path"]);
  EXPECT_EQ(true, log[0]["authorized"]);
  EXPECT_EQ("2023-06-01", log[0]["anthropic_version"]);
  EXPECT_EQ("application/json", log[0]["content_type"]);
  EXPECT_EQ(false, log[0]["stream"]);
  // The body is compared whole, so any extra member in a blocking request fails the test; "stream"
  // is checked only as a header-side field above.
  const Json want = {{"model", "claude-haiku-4-5-20251001"},
                     {"max_tokens", 512},
                     {"messages", Json::array({{{"role", "user"}, {"content", "Question: who?"}}})}};
  EXPECT_EQ(want, log[0]["body"]);
}

TEST_F(ModelClientTest, StreamHandsOnPiecesInOrder) {
  // "chunks" makes the peer stream the text in these pieces. The callback must get each piece as
  // its own call, in order, and stream_message returns the stop reason.
  model_.queue({{"chunks", Json::array({"Krishna ", "is [1]", ".\n"})}, {"stop_reason", "end_turn"}});
  ModelRequest r = request("Sources: ...");
  r.system = "You are a research assistant.";
  r.max_tokens = 2000;
  std::vector<std::string> pieces;
  const std::string stop = stream_message(r, [&](std::string_view p) { pieces.emplace_back(p); });
  EXPECT_EQ((std::vector<std::string>{"Krishna ", "is [1]", ".\n"}), pieces);
  EXPECT_EQ("end_turn", stop);

  Json log = model_.requests();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(true, log[0]["body"]["stream"]);
  EXPECT_EQ("You are a research assistant.", log[0]["body"]["system"]);
  EXPECT_EQ(2000, log[0]["body"]["max_tokens"]);
}

TEST_F(ModelClientTest, ErrorStatusNamesTheServiceError) {
  // The peer answers 529 with an error body; the exception keeps the status and the error type and
  // builds its message from code, type and message.
  model_.queue({{"status", 529}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
  try {
    create_message(request("q"));
    FAIL() << "no error";
  } catch (const ModelError& e) {
    EXPECT_EQ(529, e.status());
    EXPECT_EQ("overloaded_error", e.error_type());
    EXPECT_STREQ("Error code: 529 - overloaded_error: Overloaded", e.what());
  }
}

TEST_F(ModelClientTest, RefusedKeyFailsWithoutShowingIt) {
  ModelRequest r = request("q");
  r.api_key = "sk-wrong-secret";
  // The same refusal is checked on the blocking path and on the streaming path; neither message
  // may contain the key.
  for (bool stream : {false, true}) {
    try {
      if (stream) {
        stream_message(r, [](std::string_view) {});
      } else {
        create_message(r);
      }
      FAIL() << "no error";
    } catch (const ModelError& e) {
      EXPECT_EQ(401, e.status());
      EXPECT_EQ(std::string::npos, std::string(e.what()).find("sk-wrong-secret"));
      EXPECT_EQ("authentication_error", e.error_type());
    }
  }
}

TEST_F(ModelClientTest, MissingKeyFailsBeforeAnyRequest) {
  ModelRequest r = request("q");
  r.api_key.clear();
  try {
    stream_message(r, [](std::string_view) {});
    FAIL() << "no error";
  } catch (const ModelError& e) {
    EXPECT_STREQ("ANTHROPIC_API_KEY is not set. Add it to your .env file.", e.what());
  }
  EXPECT_THROW(create_message(r), ModelError);
  // The empty request log proves that both entry points throw before opening any connection.
  EXPECT_TRUE(model_.requests().empty());
}

TEST_F(ModelClientTest, ErrorEventMidStreamKeepsEarlierPieces) {
  // "stream_error_after" 2 sends an error event after the second piece, so "three" is never
  // delivered, but the two pieces handed on before the error stay handed on.
  model_.queue({{"chunks", Json::array({"one ", "two ", "three"})},
                {"stream_error_after", 2},
                {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
  std::vector<std::string> pieces;
  try {
    stream_message(request("q"), [&](std::string_view p) { pieces.emplace_back(p); });
    FAIL() << "no error";
  } catch (const ModelError& e) {
    EXPECT_STREQ("Model stream failed: overloaded_error: Overloaded", e.what());
  }
  EXPECT_EQ((std::vector<std::string>{"one ", "two "}), pieces);
}

TEST_F(ModelClientTest, StreamCutShortIsAFailure) {
  // The peer closes the connection after one piece with no end of stream, and the client must
  // raise ModelError rather than return as if the stream had finished.
  model_.queue({{"chunks", Json::array({"one ", "two "})}, {"disconnect_after", 1}});
  std::vector<std::string> pieces;
  EXPECT_THROW(stream_message(request("q"), [&](std::string_view p) { pieces.emplace_back(p); }),
               ModelError);
  EXPECT_EQ((std::vector<std::string>{"one "}), pieces);
}

TEST_F(ModelClientTest, SlowServiceTimesOut) {
  // The reply is held past the wait, and only then let go.
  model_.queue({{"text", "late"}, {"hold", "late"}});
  ModelRequest r = request("q");
  r.timeout_seconds = 1;
  EXPECT_THROW(create_message(r), ModelError);
  // The held reply is let go only after the client has already given up, so the peer is not left
  // holding it.
  model_.release("late");
}

TEST_F(ModelClientTest, ReplyThatIsNoMessageFails) {
  // A body that is HTML, not a JSON message, must raise ModelError rather than yield an empty
  // reply.
  model_.queue({{"raw_body", "<html>gateway</html>"}, {"content_type", "text/html"}});
  EXPECT_THROW(create_message(request("q")), ModelError);
}

TEST_F(ModelClientTest, ReplyWithoutContentHasNoText) {
  // An empty content array is no error: first_text gives "" and stop_reason is still read.
  model_.queue({{"content", Json::array()}, {"stop_reason", "max_tokens"}});
  ModelReply reply = create_message(request("q"));
  EXPECT_EQ("", reply.first_text());
  EXPECT_EQ("max_tokens", reply.stop_reason);
}

TEST_F(ModelClientTest, ConsumerFailureStopsTheStream) {
  model_.queue({{"chunks", Json::array({"a", "b", "c"})}});
  int seen = 0;
  // The consumer's own exception type comes through unwrapped, and the stream stops at once: seen
  // stays at 2 of the 3 pieces.
  EXPECT_THROW(stream_message(request("q"),
                              [&](std::string_view) {
                                if (++seen == 2) throw std::logic_error("reader went away");
                              }),
               std::logic_error);
  EXPECT_EQ(2, seen);
}

TEST(ModelBaseUrlTest, DefaultsToThePublicEndpoint) {
  // Not a fixture test, so it sets and clears the variable itself; both trailing slashes of the
  // second value are removed.
  unsetenv("ANTHROPIC_BASE_URL");
  EXPECT_EQ("https://api.anthropic.com", model_base_url());
  setenv("ANTHROPIC_BASE_URL", "http://127.0.0.1:9//", 1);
  EXPECT_EQ("http://127.0.0.1:9", model_base_url());
  unsetenv("ANTHROPIC_BASE_URL");
}

// SSE parsing must not depend on where the input is cut: it is fed in slices of 1, 2, 5 and 1000
// bytes, splitting even "\r\n". Comment lines are dropped, CRLF and LF both end a line, data lines
// of one event are joined with "\n", an event without an "event:" line has an empty name, and the
// last event, which has no blank line after it, comes out only at finish().
TEST(SseReaderTest, EventsAcrossArbitraryPieces) {
  const std::string stream =
      ": comment\r\nevent: a\r\ndata: {\"x\":1}\r\n\r\nevent: b\ndata: line1\ndata: line2\n\n"
      "data: last";
  for (std::size_t step : {1u, 2u, 5u, 1000u}) {
    std::vector<std::pair<std::string, std::string>> got;
    SseReader reader([&](const std::string& e, const std::string& d) { got.emplace_back(e, d); });
    for (std::size_t i = 0; i < stream.size(); i += step) reader.feed(stream.substr(i, step));
    reader.finish();
    const std::vector<std::pair<std::string, std::string>> want = {
        {"a", "{\"x\":1}"}, {"b", "line1\nline2"}, {"", "last"}};
    EXPECT_EQ(want, got) << "step " << step;
  }
}

}  // namespace
}  // namespace ombrel::rag
