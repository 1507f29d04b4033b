/*
 * Tests the snippet and completion helpers in the search text module: strip_md takes Markdown
 * heading marks and asterisks out of snippets, snippet_html escapes a snippet and turns its
 * highlight marks into HTML mark tags, autocomplete_pieces and build_autocomplete_query turn typed
 * text into an FTS5 prefix query, and CompletionMatcher scans document bodies for phrases that
 * extend what was typed. The marked helper lets each case spell the highlight marks as brackets.
 * complete drives one matcher over several bodies with a shared result list.
 */
#include "service/search/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::service {
namespace {

// Marked snippet text: "[" and "]" stand for the highlight marks.
std::string marked(std::string_view text) {
  // Both the input and the expected text of each case go through this function, so the comparison
  // is always made in the real mark characters. Because of this, no case can contain a literal
  // bracket.
  std::string out;
  for (char c : text) {
    if (c == '[') {
      out += kMarkOpen;
    } else if (c == ']') {
      out += kMarkClose;
    } else {
      out += c;
    }
  }
  return out;
}

// From the cases: one to six '#' marks followed by a space or a tab are removed at the start of a
// line, or right after "...", which goes with them. Spaces before the marks stay ("   ### Title"
// gives "   Title"). "....## x" gives ".x" because only the last three dots count. Asterisks are
// removed before headings are looked for, and a mark in front of the '#' keeps it.
TEST(StripMdTest, KnownSnippets) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"## The field of [dharma]", "The field of [dharma]"},
      {"   ### Title", "   Title"},
      {"...  ## Title text", "  Title text"},
      {"...## Title", "Title"},
      {"**bold** and *light*", "bold and light"},
      {"**## Heading", "Heading"},          // asterisks go first
      {"text ## not a heading", "text ## not a heading"},
      {"####### seven marks", "####### seven marks"},
      {"#tag", "#tag"},
      {"##\tTab", "Tab"},
      {"word ...## next", "word next"},
      {"...## a ...## b", "a b"},
      {"....## x", ".x"},
      {"", ""},
      {"...", "..."},
      {"[##] kept", "[##] kept"},          // a mark before the heading keeps it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(marked(c.want), strip_md(marked(c.input))) << "input: \"" << c.input << '"';
  }
}

// All five HTML special characters are escaped, the apostrophe as &#x27;. A close mark with no
// open mark before it is dropped. An open mark left unclosed is closed at the end. A doubled mark
// gives a single tag, and mark tags that were already in the text are escaped like any other text.
TEST(SnippetHtmlTest, EscapesTextAndKeepsOnlyTheHighlight) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"the [river] bank", "the <mark>river</mark> bank"},
      {"a <b> & \"c\" 'd'", "a &lt;b&gt; &amp; &quot;c&quot; &#x27;d&#x27;"},
      {"[<script>]", "<mark>&lt;script&gt;</mark>"},
      {"stray] close", "stray close"},
      {"open [run", "open <mark>run</mark>"},
      {"[[twice]]", "<mark>twice</mark>"},
      {"<mark>x</mark>", "&lt;mark&gt;x&lt;/mark&gt;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, snippet_html(marked(c.input))) << "input: \"" << c.input << '"';
  }
}

// Pieces split on spaces and hyphens. A single piece becomes piece*, and several pieces become
// NEAR(... last*, 1). A leading '(' stays in the piece but is dropped from the query. A piece that
// is not a bare word, or that is the keyword AND, is quoted, with inner quotes doubled: "om
// becomes """om".
TEST(AutocompleteQueryTest, PiecesAndQueries) {
  struct Case {
    const char* q;
    std::vector<std::string> pieces;
    const char* query;  // nullptr: no pieces
  };
  const std::vector<Case> cases = {
      {"riv", {"riv"}, "riv*"},
      {"quiet riv", {"quiet", "riv"}, "NEAR(quiet riv*, 1)"},
      {"  well-be ", {"well", "be"}, "NEAR(well be*, 1)"},
      {" - a--b\t c ", {"a", "b", "c"}, "NEAR(a b c*, 1)"},
      {"---", {}, nullptr},
      {"(riv", {"(riv"}, "riv*"},
      // A piece the bare-word syntax would reject is a quoted phrase.
      {"say \"om", {"say", "\"om"}, "NEAR(say \"\"\"om\"*, 1)"},
      {"don'", {"don'"}, "\"don'\"*"},
      {"Gita: ch", {"Gita:", "ch"}, "NEAR(\"Gita:\" ch*, 1)"},
      {"AND", {"AND"}, "\"AND\"*"},
      // Pieces in NFC: Bengali U+09DF is U+09AF U+09BC.
      {"\xe0\xa7\x9f", {"\xe0\xa6\xaf\xe0\xa6\xbc"}, "\xe0\xa6\xaf\xe0\xa6\xbc*"},
      {"*", {"*"}, "*"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pieces = autocomplete_pieces(c.q);
    EXPECT_EQ(c.pieces, pieces) << "q: \"" << c.q << '"';
    // "---" yields no pieces, so a query is built only when one is expected and there are pieces
    // to build it from.
    if (c.query != nullptr && !pieces.empty()) {
      EXPECT_EQ(c.query, build_autocomplete_query(pieces)) << "q: \"" << c.q << '"';
    }
  }
}

std::vector<std::string> complete(const std::string& q, const std::vector<std::string>& bodies,
                                  std::size_t limit = 5) {
  // The matcher gets both the pieces and the raw text; the raw text is what lets it leave out a
  // phrase equal to what was typed.
  CompletionMatcher matcher(autocomplete_pieces(q), q);
  EXPECT_TRUE(matcher.ok()) << q;
  std::vector<std::string> phrases;
  for (const std::string& body : bodies) {
    // One phrase list runs across all the bodies, so the limit and the duplicate check apply to
    // the whole call rather than to each body.
    matcher.scan(body, limit, &phrases);
  }
  return phrases;
}

// "quiet river bank of the east" is the completed word plus four more words, so "flows" is left
// out. The second body's match differs only in case and spacing, so it is not added a second time,
// and "quiet-rivers" stops at the full stop.
TEST(CompletionMatcherTest, CompletesUpToFourWordsOnceEachIgnoringCase) {
  std::vector<std::string> want = {"quiet river bank of the east", "quiet-rivers"};
  EXPECT_EQ(want, complete("quiet riv", {"By the quiet river bank of the east flows. ",
                                         "Quiet  River\nBank of the EAST again; quiet-rivers."}));
}

TEST(CompletionMatcherTest, KeepsTheCaseOfTheFirstFindAndStopsAtTheLimit) {
  std::vector<std::string> want = {"Rivers", "river"};
  // "RIVERS" repeats "Rivers" if case is ignored, so the case of the first find is kept. The limit
  // of 2 stops the scan before "riverine" and "rivulet".
  EXPECT_EQ(want, complete("riv", {"Rivers. river. RIVERS. riverine.", "rivulet"}, 2));
}

TEST(CompletionMatcherTest, NeverOffersThePhraseAsTyped) {
  EXPECT_TRUE(complete(" river ", {"river. River, RIVER!"}).empty());
}

TEST(CompletionMatcherTest, IndicWordsStayWhole) {
  // धर्म completes to धर्मक्षेत्रे कुरुक्षेत्रे, vowel signs and viramas included.
  std::string dharma = "\xe0\xa4\xa7\xe0\xa4\xb0\xe0\xa5\x8d\xe0\xa4\xae";
  std::string field =
      "\xe0\xa4\xa7\xe0\xa4\xb0\xe0\xa5\x8d\xe0\xa4\xae\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7"
      "\xe0\xa5\x87\xe0\xa4\xa4\xe0\xa5\x8d\xe0\xa4\xb0\xe0\xa5\x87";
  std::string kuru =
      "\xe0\xa4\x95\xe0\xa5\x81\xe0\xa4\xb0\xe0\xa5\x81\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7"
      "\xe0\xa5\x87\xe0\xa4\xa4\xe0\xa5\x8d\xe0\xa4\xb0\xe0\xa5\x87";
  EXPECT_EQ(std::vector<std::string>{field + " " + kuru}, complete(dharma, {field + " " + kuru + "\xe0\xa5\xa4"}));
  // Kannada: ಕನ್ನ completes to ಕನ್ನಡ ನಾಡು.
  EXPECT_EQ(std::vector<std::string>{"\xe0\xb2\x95\xe0\xb2\xa8\xe0\xb3\x8d\xe0\xb2\xa8\xe0\xb2\xa1 "
                                     "\xe0\xb2\xa8\xe0\xb2\xbe\xe0\xb2\xa1\xe0\xb3\x81"},
            complete("\xe0\xb2\x95\xe0\xb2\xa8\xe0\xb3\x8d\xe0\xb2\xa8",
                     {"\xe0\xb2\x95\xe0\xb2\xa8\xe0\xb3\x8d\xe0\xb2\xa8\xe0\xb2\xa1 "
                      "\xe0\xb2\xa8\xe0\xb2\xbe\xe0\xb2\xa1\xe0\xb3\x81"}));
}

TEST(CompletionMatcherTest, IastCaseFoldsAndPiecesAreLiteral) {
  // ṛt against Ṛta: case folds beyond ASCII.
  EXPECT_EQ(std::vector<std::string>{"\xe1\xb9\x9ata and satya"},
            complete("\xe1\xb9\x9bt", {"\xe1\xb9\x9ata and satya"}));
  // Pattern characters in what was typed are plain text.
  EXPECT_EQ(std::vector<std::string>{"a.b cd"}, complete("a.b c", {"axb cd a.b cd"}));
}

TEST(CompletionMatcherTest, IllFormedUtf8NeverCrashes) {
  // Typed bytes that are not UTF-8 read as U+FFFD; a body that is not UTF-8
  // offers nothing, and later bodies are still scanned.
  CompletionMatcher matcher({std::string("ri\xff")}, "ri\xff");
  ASSERT_TRUE(matcher.ok());
  std::vector<std::string> phrases;
  matcher.scan("ri\xef\xbf\xbdver", 5, &phrases);
  EXPECT_EQ(std::vector<std::string>{"ri\xef\xbf\xbdver"}, phrases);
  CompletionMatcher river({"riv"}, "riv");
  phrases.clear();
  // The invalid bytes come after "river", yet the whole body yields nothing. The scan of "rivers"
  // that follows shows the matcher still works.
  river.scan(std::string("river \xff\xfe"), 5, &phrases);
  EXPECT_TRUE(phrases.empty());
  river.scan("rivers", 5, &phrases);
  EXPECT_EQ(std::vector<std::string>{"rivers"}, phrases);
}

}  // namespace
}  // namespace ombrel::service
