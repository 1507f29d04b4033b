// Signed fetch links: HMAC known answers (computed with openssl dgst
// -hmac), the form encoding of the query and the order of its parameters.

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "ombrel/core/config.h"
#include "ombrel/storage/r2.h"

namespace ombrel {
namespace {

TEST(FetchSignatureTest, KnownAnswers) {
  // printf 'documents/12.html:1700000000' | openssl dgst -sha256 -hmac app-token
  EXPECT_EQ("0ddd42445ccbd3caa555a9393275b13f7075dd9a746abfc3ca0c337047935090",
            fetch_signature("app-token", "documents/12.html", 1700000000));
  // An empty app token still signs, keyed with the empty key.
  EXPECT_EQ("5b18c21c4d71574845eaafa03e11f2aab7d652e69ca8b7e9702fef360c5ac897",
            fetch_signature("", "documents/12.html", 1700000000));
}

TEST(FormEncodeTest, KnownInputs) {
  struct Case { const char* input; const char* want; };
  const Case cases[] = {
      {"documents/12.html", "documents%2F12.html"},
      {"a b", "a+b"},
      {"AZaz09_.-~", "AZaz09_.-~"},
      {"*+&=%?#", "%2A%2B%26%3D%25%3F%23"},
      {"\xc3\xa9", "%C3%A9"},  // é as UTF-8 bytes
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, form_encode(c.input)) << "input: " << c.input;
  }
}

TEST(SignedFetchLinkTest, ParametersInOrder) {
  std::string link = signed_fetch_link("https://w.example", "app-token", "documents/12.html",
                                       1700000000);
  EXPECT_EQ("https://w.example/r2/fetch?key=documents%2F12.html&expires=1700000000&sig="
            "0ddd42445ccbd3caa555a9393275b13f7075dd9a746abfc3ca0c337047935090",
            link);
}

TEST(SignedFetchLinkTest, PresignedUrlUsesConfigAndLifetime) {
  ConfigValues saved = *config().snapshot();
  ConfigValues values = saved;
  values.worker_url = "https://w.example";
  values.app_token = "app-token";
  config().replace_for_testing(values);
  std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  std::string link = generate_presigned_url("documents/12.html", 60);
  std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  config().replace_for_testing(saved);

  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      link, m,
      std::regex(R"(https://w\.example/r2/fetch\?key=documents%2F12\.html&expires=(\d+)&sig=([0-9a-f]{64}))")))
      << link;
  std::int64_t expires = std::stoll(m[1].str());
  EXPECT_GE(expires, before + 60);
  EXPECT_LE(expires, after + 60);
  EXPECT_EQ(fetch_signature("app-token", "documents/12.html", expires), m[2].str());
}

}  // namespace
}  // namespace ombrel
