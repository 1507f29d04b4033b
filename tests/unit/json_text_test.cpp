#include "ombrel/core/json_text.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(JsonLineTest, WritesSpacedSeparatorsAndAsciiEscapes) {
  Json event = Json::object();
  event["type"] = "status";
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
