// Reading the language model's analysis of a research question.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "service/research/question_analysis.h"

namespace ombrel::service {
namespace {

using Terms = std::vector<std::string>;

// One entity with three variants and role "context", one standalone concept and three answer
// terms. The bare and the fenced tests both parse this reply.
const char kDharmaReply[] =
    R"({"entities": {"gita": {"variants": ["gita", "bhagavadgita", "bg"], "concepts": [], "role": "context"}}, "standalone_concepts": ["dharma"], "answer_terms": ["dharma", "duty", "svadharma"]})";

// Entity groups come first, in reply order. Each standalone concept then adds a group keyed
// "_concept_" plus its term, with role "topic". No entity has role "subject", so primary_subject
// stays empty. name_terms collects the group terms in order: the three variants, then "dharma".
// Answer terms are not part of name_terms.
void expect_dharma_analysis(const QuestionAnalysis& a) {
  ASSERT_EQ(2u, a.entity_groups.size());
  EXPECT_EQ("gita", a.entity_groups[0].key);
  EXPECT_EQ((Terms{"gita", "bhagavadgita", "bg"}), a.entity_groups[0].terms);
  EXPECT_EQ("context", a.entity_groups[0].role);
  EXPECT_EQ("_concept_dharma", a.entity_groups[1].key);
  EXPECT_EQ((Terms{"dharma"}), a.entity_groups[1].terms);
  EXPECT_EQ("topic", a.entity_groups[1].role);
  EXPECT_FALSE(a.primary_subject.has_value());
  EXPECT_EQ((Terms{"dharma", "duty", "svadharma"}), a.answer_terms);
  EXPECT_EQ((Terms{"gita", "bhagavadgita", "bg", "dharma"}), a.name_terms);
}

TEST(ParseAnalysisReplyTest, BareObject) {
  expect_dharma_analysis(parse_analysis_reply(kDharmaReply, "end_turn"));
}

// A fence with or without a "json" tag, a trailing newline, leading spaces or words after the
// closing fence must all give the same reading as the bare object.
TEST(ParseAnalysisReplyTest, FencedReplyReadsLikeTheBareObject) {
  const std::vector<std::string> fenced = {
      std::string("```json\n") + kDharmaReply + "\n```",
      std::string("```\n") + kDharmaReply + "\n```\n",
      std::string("  ```json ") + kDharmaReply + "``` trailing words",
  };
  for (const std::string& text : fenced) {
    SCOPED_TRACE(text);
    expect_dharma_analysis(parse_analysis_reply(text, "end_turn"));
  }
}

// With no "entities" member, each list-valued top-level member becomes a group keyed by its own
// name, with role "topic" and lower-cased terms. "standalone_concepts" still adds
// "_concept_bhakti" after them, giving three groups, and "answer_terms" is still read as the
// answer terms.
TEST(ParseAnalysisReplyTest, ObjectWithoutEntitiesIsItsOwnEntityMap) {
  auto a = parse_analysis_reply(
      R"({"standalone_concepts": ["Bhakti"], "answer_terms": ["Devotion", "seva"]})", "end_turn");
  ASSERT_EQ(3u, a.entity_groups.size());
  EXPECT_EQ("standalone_concepts", a.entity_groups[0].key);
  EXPECT_EQ((Terms{"bhakti"}), a.entity_groups[0].terms);
  EXPECT_EQ("topic", a.entity_groups[0].role);
  EXPECT_EQ("answer_terms", a.entity_groups[1].key);
  EXPECT_EQ((Terms{"devotion", "seva"}), a.entity_groups[1].terms);
  EXPECT_EQ("_concept_bhakti", a.entity_groups[2].key);
  EXPECT_EQ((Terms{"devotion", "seva"}), a.answer_terms);
}

// Roles are trimmed and lower-cased (" SUBJECT " becomes "subject"). An unknown role ("Agent"), a
// missing role or a non-text role becomes "topic". The primary subject is the first "subject" in
// reply order: vyasa, ahead of suta.
TEST(ParseAnalysisReplyTest, RolesAndPrimarySubject) {
  auto a = parse_analysis_reply(R"({"entities": {
      "narada": {"variants": ["narada"], "role": "Agent"},
      "vyasa": {"variants": ["vyasa"], "role": " SUBJECT "},
      "suta": {"variants": ["suta"], "role": "subject"},
      "naimisha": {"variants": ["naimisha"]},
      "kali": {"variants": ["kali"], "role": 3},
      "puri": {"variants": ["puri"], "role": "context"}}})",
                                    "end_turn");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"narada", "topic"}, {"vyasa", "subject"}, {"suta", "subject"},
      {"naimisha", "topic"}, {"kali", "topic"}, {"puri", "context"}};
  // entity_roles keeps the reply's order, not alphabetical order.
  EXPECT_EQ(want, a.entity_roles());
  EXPECT_EQ("vyasa", a.primary_subject.value_or(""));
}

TEST(ParseAnalysisReplyTest, TermNormalisation) {
  // Entity terms: lower-cased, "_" to "-", not trimmed, blanks and non-texts
  // dropped. Concepts: lower-cased, trimmed, "_" to "-". Answer terms:
  // lower-cased and trimmed, underscores kept.
  auto a = parse_analysis_reply(
      u8R"({"entities": {"Jiva_Tattva": {"variants": ["Jīva_Tattva", " Atma ", "", "  ", 7, null], "concepts": ["Living_Entity"], "role": "topic"}},
            "standalone_concepts": ["  PREMA  Bhakti ", "", 5],
            "answer_terms": [" Sthayi_Bhava ", "", "rasa", "rasa", false]})",
      "end_turn");
  // The entity key keeps its case and underscore, and its group lists the variants before the
  // entity's own concepts. The doubled inner space in "PREMA  Bhakti" survives trimming, and the
  // repeated "rasa" answer term is kept.
  ASSERT_EQ(2u, a.entity_groups.size());
  EXPECT_EQ("Jiva_Tattva", a.entity_groups[0].key);
  EXPECT_EQ((Terms{u8"jīva-tattva", " atma ", "living-entity"}), a.entity_groups[0].terms);
  EXPECT_EQ("_concept_prema  bhakti", a.entity_groups[1].key);
  EXPECT_EQ((Terms{"prema  bhakti"}), a.entity_groups[1].terms);
  EXPECT_EQ((Terms{"sthayi_bhava", "rasa", "rasa"}), a.answer_terms);
}

// "rasa " trims and lower-cases to "rasa", so it replaces group 0 rather than appending a third
// group. name_terms then holds "rasa" only once.
TEST(ParseAnalysisReplyTest, RepeatedConceptReplacesItsGroupInPlace) {
  auto a = parse_analysis_reply(
      R"({"entities": {}, "standalone_concepts": ["Rasa", "bhava", "rasa "]})", "end_turn");
  ASSERT_EQ(2u, a.entity_groups.size());
  EXPECT_EQ("_concept_rasa", a.entity_groups[0].key);
  EXPECT_EQ("_concept_bhava", a.entity_groups[1].key);
  EXPECT_EQ((Terms{"rasa", "bhava"}), a.name_terms);
}

// "standalone_concepts" is present but empty here, so the concepts come from the top-level
// "concepts" list.
TEST(ParseAnalysisReplyTest, ConceptsMemberServesWhenStandaloneIsEmpty) {
  auto a = parse_analysis_reply(
      R"({"entities": {}, "standalone_concepts": [], "concepts": ["maya"]})", "end_turn");
  ASSERT_EQ(1u, a.entity_groups.size());
  EXPECT_EQ("_concept_maya", a.entity_groups[0].key);
}

// A list value is read as that entity's variants with role "topic". A text, number or null value
// skips the entity without an error.
TEST(ParseAnalysisReplyTest, ListValuedEntityAndSkippedMembers) {
  auto a = parse_analysis_reply(
      R"({"entities": {"radha": ["Radha", "radhika"], "bad": "x", "n": 4, "z": null}})", "end_turn");
  ASSERT_EQ(1u, a.entity_groups.size());
  EXPECT_EQ("radha", a.entity_groups[0].key);
  EXPECT_EQ((Terms{"radha", "radhika"}), a.entity_groups[0].terms);
  EXPECT_EQ("topic", a.entity_groups[0].role);
}

// A null "variants" still yields a group, with no terms. A group with only concepts takes them as
// its terms, and they reach name_terms.
TEST(ParseAnalysisReplyTest, MissingListsCountAsEmpty) {
  auto a = parse_analysis_reply(
      R"({"entities": {"sb": {"variants": null, "role": "context"}, "bg": {"concepts": ["gita"]}}})",
      "end_turn");
  ASSERT_EQ(2u, a.entity_groups.size());
  EXPECT_TRUE(a.entity_groups[0].terms.empty());
  EXPECT_EQ((Terms{"gita"}), a.entity_groups[1].terms);
  EXPECT_EQ((Terms{"gita"}), a.name_terms);
}

// A top-level list only fills name_terms. Its entries are lower-cased but not trimmed, repeats
// after lower-casing ("Krishna", "krishna") and blanks are dropped, and so is any non-text entry.
TEST(ParseAnalysisReplyTest, ListReplyFillsOnlyNameTerms) {
  auto a = parse_analysis_reply(R"(["Krishna", "krishna", " Krsna", "", 3])", "end_turn");
  EXPECT_EQ((Terms{"krishna", " krsna"}), a.name_terms);
  EXPECT_TRUE(a.entity_groups.empty());
  EXPECT_TRUE(a.answer_terms.empty());
  EXPECT_FALSE(a.primary_subject.has_value());
}

// Blank text and any JSON that is neither an object nor a list give an empty analysis rather than
// an exception, even when the stop reason says the token limit was hit.
TEST(ParseAnalysisReplyTest, EmptyAndOtherValuesGiveTheEmptyAnalysis) {
  const char* texts[] = {"", "   \n", "\"just a string\"", "42", "null", "true"};
  for (const char* text : texts) {
    EXPECT_TRUE(parse_analysis_reply(text, "max_tokens").empty()) << text;
  }
}

// A text "variants" inside an entity object throws, whereas a text value for the whole entity (see
// ListValuedEntityAndSkippedMembers) is skipped.
TEST(ParseAnalysisReplyTest, FailuresThrow) {
  const char* texts[] = {
      // Not JSON at all.
      "The question mentions Krishna.",
      // Cut off by the token limit.
      R"({"entities": {"gita": {"variants": ["gita", "bhaga)",
      // A "variants" value that is a single string, "concepts" a list or missing.
      R"({"entities": {"gita": {"variants": "gita", "concepts": []}}})",
      R"({"entities": {"gita": {"variants": "gita"}}})",
      // "concepts" that is not a list.
      R"({"entities": {"gita": {"variants": ["gita"], "concepts": "song"}}})",
  };
  for (const char* text : texts) {
    EXPECT_THROW(parse_analysis_reply(text, "end_turn"), std::runtime_error) << text;
  }
}

TEST(AnalysisPromptTest, EndsWithTheQuestion) {
  const std::string prompt = build_analysis_prompt("What does SB say about dharma?");
  EXPECT_NE(std::string::npos, prompt.find("Vaishnava and Sanskrit"));
  EXPECT_NE(std::string::npos, prompt.find("\"standalone_concepts\""));
  EXPECT_NE(std::string::npos, prompt.find("\"answer_terms\""));
  // The prompt must end with this fixed closing line, a blank line and then the question exactly
  // as given.
  const std::string tail = "without explanation.\n\nQuestion: What does SB say about dharma?";
  ASSERT_GE(prompt.size(), tail.size());
  EXPECT_EQ(tail, prompt.substr(prompt.size() - tail.size()));
}

// Every prompt line that starts with "{" is taken as an example reply; each must parse to a
// non-empty analysis, and there must be exactly six. If the last example has no newline after it,
// end is npos and substr takes the rest of the prompt. pos then becomes npos, and the next find
// from npos ends the loop.
TEST(AnalysisPromptTest, ExamplesHaveTheDemandedShape) {
  const std::string prompt = build_analysis_prompt("q");
  int examples = 0;
  std::size_t pos = 0;
  while ((pos = prompt.find("\n{", pos)) != std::string::npos) {
    const std::size_t end = prompt.find('\n', pos + 1);
    const std::string line = prompt.substr(pos + 1, end - pos - 1);
    SCOPED_TRACE(line);
    QuestionAnalysis a = parse_analysis_reply(line, "end_turn");
    EXPECT_FALSE(a.empty());
    ++examples;
    pos = end;
  }
  EXPECT_EQ(6, examples);
}

}  // namespace
}  // namespace ombrel::service
