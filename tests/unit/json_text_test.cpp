#include "ombrel/core/json_text.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(JsonLineTest, WritesSpacedSeparatorsAndAsciiEscapes) {
  Json event = Json::object();
  event["type"] = "status";
  // The emoji lies beyond the basic plane, so it is written as a surrogate pair.
  event["message"] = "\xe0\xa6\x86\xe0\xa6\xae\xe0\xa6\xbe\xe0\xa6\xb0 \xf0\x9f\x98\x80";  // আমার 😀
  event["n"] = Json::array({1, 2});
  EXPECT_EQ("{\"type\": \"status\", \"message\": \"\\u0986\\u09ae\\u09be\\u09b0 \\ud83d\\ude00\", "
            "\"n\": [1, 2]}\n",
            json_line(event));
}

TEST(JsonLineTest, ReplacesInvalidUtf8) {
  Json event = Json::object();
  event["type"] = "error";
  event["message"] = std::string("a\xff", 2);
  EXPECT_EQ("{\"type\": \"error\", \"message\": \"a\\ufffd\"}\n", json_line(event));
}

TEST(JsonTextTest, KeepsUtf8InReplies) {
  Json body = Json::object();
  body["title"] = "\xe0\xa4\xa7";  // ध
  EXPECT_EQ("{\"title\": \"\xe0\xa4\xa7\"}", json_text(body));
}

}  // namespace
}  // namespace ombrel

namespace ombrel {
namespace {

// The writer's own string escaping agrees with the JSON library's.
TEST(JsonTextTest, EscapingMatchesTheLibrary) {
  const std::string cases[] = {
      "plain", "quote \" and \\ backslash", "tab\tnew\nline\r\x01\x1f\x7f",
      "caf\xc3\xa9 \xe0\xa4\xa7\xe0\xa4\xb0\xe0\xa5\x8d\xe0\xa4\xae \xf0\x9f\x98\x80", "/slash",
      std::string("nul\0in", 6)};
  for (const std::string& s : cases) {
    Json v = s;
    // dump(-1, ' ', true) is the library's compact, ASCII-only output, which json_line must
    // reproduce inside its object.
    EXPECT_EQ("{\"type\": " + v.dump(-1, ' ', true) + "}\n", json_line(Json{{"type", s}})) << s;
    EXPECT_EQ(v.dump(), json_text(v)) << s;
  }
  // Floats, negatives, the largest unsigned 64-bit value, booleans, null and empty objects must
  // keep their library spelling.
  EXPECT_EQ("[1.5, -2, 18446744073709551615, true, null, {}]",
            json_text(Json::parse("[1.5, -2, 18446744073709551615, true, null, {}]")));
}

TEST(JsonTextTest, InvalidUtf8BecomesReplacementCharacter) {
  // Each input is ill-formed UTF-8 in a different way.
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf8", "a\xe0\xa4"}) {
    std::string text = json_text(Json(std::string(bad)));
    EXPECT_NE(std::string::npos, text.find("\xEF\xBF\xBD")) << text;
    // Parsing with exceptions off marks bad input as discarded, so this checks that the output is
    // still valid JSON.
    EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded());
  }
}

}  // namespace
}  // namespace ombrel
