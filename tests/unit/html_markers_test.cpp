// Word's downlevel-revealed markers, through cleaning and extraction.

#include <gtest/gtest.h>

#include <string>

#include "ombrel/processing/html_clean.h"

namespace ombrel {
namespace {

// The whole cleaned document around `body`.
std::string clean_doc(const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>" + body + "</body></html>";
}

// Word's downlevel-revealed markers are comments to a browser: they go, and
// what stands between two of them stays. Markup that only looks like one
// (inside a comment, a script, an attribute value, or written as text) is
// what it was.
TEST(CleanHtmlTest, DownlevelRevealedMarkersAreComments) {
  struct Case {
    const char* name;
    const char* input;
    const char* want_body;
    const char* want_text;
  };
  const Case cases[] = {
      {"in a table row",
       "<table><tr><td>a</td><![if !supportMisalignedColumns]><td>b</td><![endif]></tr></table>", "ab",
       "a\n\n\nb"},
      {"in a list item", "<ul><li><![if !supportLists]><span>1.</span><![endif]>Listed point</li></ul>",
       "<ul><li>1.Listed point</li></ul>", "1.\nListed point"},
      {"inside a text", "<p>a<![if x]>b<![endif]>c</p>", "<p>abc</p>", "a\nb\nc"},
      {"in capitals", "<p><![IF !supportLists]>1.<![ENDIF]>x</p>", "<p>1.x</p>", "1.\nx"},
      {"inside a comment", "<p>a<!-- <![if x]> -->b</p>", "<p>ab</p>", "a\nb"},
      {"inside a script", "<script>s = '<![if x]>';</script><p>a</p>", "<p>a</p>", "a"},
      {"inside a quoted attribute", "<p title='<![if x]>'>a</p>", "<p>a</p>", "a"},
      {"written as text", "<p>&lt;![if x]&gt;a</p>", "<p>&lt;![if x]&gt;a</p>", "<![if x]>a"},
      {"never closed: text, as the parser reads it", "<p>a</p><![if x", "<p>a</p>&lt;![if x",
       "a\n\n<![if x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_doc(c.want_body), clean_html(c.input)) << c.name;
    EXPECT_EQ(c.want_text, extract_text_from_string(c.input)) << c.name;
  }
}

}  // namespace
}  // namespace ombrel
