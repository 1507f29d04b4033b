/*
 * Tests for the content security policy helpers. They cover pulling inline script bodies out of
 * HTML, hashing a body into a sha256 source, swapping each style nonce placeholder for a fresh
 * number, and building the page policy from those hashes and nonces.
 */
#include "shell/src/csp.h"

#include <gtest/gtest.h>

namespace ombrel::shell {
namespace {

// Only scripts without a src attribute count, and the tag matches case-insensitively. data-src is
// not src, <scripts> is not a script tag, and a script with no closing tag yields nothing.
TEST(InlineScriptsTest, KnownPages) {
  struct Case {
    const char* html;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"<script>a()</script>", {"a()"}},
      {"<SCRIPT type=\"module\">\n b();\n</SCRIPT>", {"\n b();\n"}},
      {"<script src=\"x.js\"></script><script>c</script>", {"c"}},
      {"<script defer src='y.js'></script>", {}},
      {"<script data-src=\"n\">d</script>", {"d"}},
      {"<scripts>no</scripts><script>e</script>", {"e"}},
      {"<script>unterminated", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, inline_scripts(c.html)) << "html: " << c.html;
  }
}

TEST(ScriptHashSourceTest, KnownAnswers) {
  // SHA-256 of the empty text and of "alert(1)".
  EXPECT_EQ("'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='", script_hash_source(""));
  EXPECT_EQ("'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='", script_hash_source("alert(1)"));
  // 53 characters: 44 base64 characters for the 32 digest bytes, plus the 7-character sha256-
  // prefix and the two quotes.
  EXPECT_EQ(53u, script_hash_source("x").size());
}

// The placeholders are replaced in order, and their numbers come back in the same order, so the
// first style tag carries nonces[0]. Every nonce is made of decimal digits only.
TEST(FillStyleNoncesTest, EachPlaceholderGetsItsOwnNumber) {
  std::string html = std::string("<style nonce=\"") + kStyleNoncePlaceholder + "\"></style><style nonce=\"" +
                     kStyleNoncePlaceholder + "\"></style>";
  std::vector<std::string> nonces;
  fill_style_nonces(&html, &nonces);
  ASSERT_EQ(2u, nonces.size());
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_EQ(std::string::npos, html.find(kStyleNoncePlaceholder));
  EXPECT_NE(std::string::npos, html.find("nonce=\"" + nonces[0] + "\""));
  for (const std::string& n : nonces) EXPECT_EQ(std::string::npos, n.find_first_not_of("0123456789")) << n;
}

// Hashes are appended to script-src and nonces, with the nonce- prefix, to style-src. The remote
// host is added to img-src and frame-src.
TEST(PagePolicyTest, AddsHashesAndNoncesInDirectiveOrder) {
  EXPECT_EQ(
      "default-src 'self'; img-src 'self' data: https://api.example; style-src 'self' 'unsafe-inline' 'nonce-7'; "
      "script-src 'self' 'unsafe-inline' 'sha256-A' 'sha256-B'; "
      "connect-src 'self' http://127.0.0.1:8000 http://localhost:8000; "
      "frame-src 'self' http://127.0.0.1:8000 http://localhost:8000 https://api.example",
      page_policy("https://api.example", {"'sha256-A'", "'sha256-B'"}, {"7"}));
  // Without a remote host the directives carry no empty source.
  EXPECT_EQ(std::string::npos, page_policy("", {}, {}).find("  "));
}

}  // namespace
}  // namespace ombrel::shell
