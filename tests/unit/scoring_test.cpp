// Research scoring: the rerank query, boosts, the entity penalty, verse
// references and the whole stage over a real library file.

#include <gtest/gtest.h>

#include <string>

#include "ombrel/core/config.h"
#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "service/research/scoring.h"
#include "tests/support/temp_dir.h"

namespace ombrel::service {
namespace {

using search::FusedHit;

EntityGroup group(std::string key, std::vector<std::string> terms, std::string role) {
  // Bundles key, terms and role into an EntityGroup.
  return EntityGroup{std::move(key), std::move(terms), std::move(role)};
}

// Collects name_terms from all groups in order, dropping duplicates: groups {rama, raama} and
// {raama, ram} give rama, raama, ram. The key of the first group with role "subject" becomes
// primary_subject.
QuestionAnalysis analysis_of(std::vector<EntityGroup> groups, std::vector<std::string> answers = {}) {
  QuestionAnalysis a;
  a.entity_groups = std::move(groups);
  for (const EntityGroup& g : a.entity_groups) {
    for (const std::string& t : g.terms) {
      if (std::find(a.name_terms.begin(), a.name_terms.end(), t) == a.name_terms.end()) {
        a.name_terms.push_back(t);
      }
    }
    if (g.role == "subject" && !a.primary_subject) a.primary_subject = g.key;
  }
  a.answer_terms = std::move(answers);
  return a;
}

TEST(RerankQueryTest, GroupVariantsInsertedAndExpansionAppended) {
  QuestionAnalysis a =
      analysis_of({group("river_town", {"river town", "rivertown", "river-town"}, "topic")});
  // Retrieval widens the name terms by the b/v swaps.
  for (const char* t : {"riber town", "ribertown", "riber-town"}) a.name_terms.push_back(t);
  // "River Town" is found as the first term and written in lower case, with the group's other
  // variants in parentheses. The name terms not in the question follow as the expansion.
  EXPECT_EQ(
      "Where is river town (rivertown, river-town)? rivertown river-town riber town ribertown "
      "riber-town",
      build_rerank_query("Where is River Town?", a));
}

TEST(RerankQueryTest, KnownCases) {
  struct Case {
    const char* name;
    QuestionAnalysis analysis;
    const char* question;
    const char* want;
  };
  // In the "later groups" case, group a inserts "(raama)" after "rama", and group b then finds
  // "raama" in that changed query and inserts "(ram)" after it. Found terms are written in lower
  // case, as "keshava" shows.
  const Case cases[] = {
      {"concept group found: unchanged", analysis_of({group("_concept_dharma", {"dharma"}, "topic")}),
       "What is dharma?", "What is dharma?"},
      {"expansion terms all in the question",
       analysis_of({group("gita", {"gita"}, "context")}, {"gita"}), "What does the Gita say?",
       "What does the Gita say?"},
      {"empty analysis", QuestionAnalysis{}, "Who is he?", "Who is he?"},
      // Terms are tried in group order: "xx" and "kesava" are not in the
      // question, "keshava" is; at most three others follow it.
      {"first found term, three other variants",
       analysis_of({group("k", {"xx", "kesava", "keshava", "kesab", "kesav", "kesaba"}, "subject")}),
       "Did KESHAVA teach?", "Did keshava (xx, kesava, kesab) teach? xx kesava kesab kesav kesaba"},
      {"answer terms not among the name terms",
       analysis_of({group("_concept_bhakti", {"bhakti"}, "topic")}, {"bhakti", "seva", "prema"}),
       "On bhakti", "On bhakti seva prema"},
      {"later groups see the changed query",
       analysis_of({group("a", {"rama", "raama"}, "topic"), group("b", {"raama", "ram"}, "topic")}),
       "Who is Rama?", "Who is rama (raama (ram))? raama"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, build_rerank_query(c.question, c.analysis)) << c.name;
  }
}

TEST(RerankQueryTest, ExpansionCutAtFourHundredCharacters) {
  QuestionAnalysis a;
  // Joined with spaces, term0..term99 take 50 + 540 + 99 = 689 characters, so the expansion is cut
  // to exactly 400.
  for (int i = 0; i < 100; ++i) a.name_terms.push_back("term" + std::to_string(i));
  const std::string expansion = rerank_expansion("q", a);
  EXPECT_EQ(400u, expansion.size());
  // "q" contains none of the terms, so the expansion starts at term0 with no leading space.
  EXPECT_EQ("term0 term1 ", expansion.substr(0, 12));
}

TEST(BoostedScoreTest, WorkedExample) {
  // Rerank 0.5, similarity 0.6, a title word in the title, found by both
  // searches, by a named author: 0.5 x 1.18 x 1.2 x 1.3 x 1.5.
  FusedHit h;
  h.title = "The Teachings of the Elder";
  h.score = 0.6;
  h.rerank_score = 0.5;
  h.rrf_score = 0.03;
  h.retrieval_source = "both";
  const double got = boosted_score_of(h, title_words("What are the teachings?"), true);
  EXPECT_NEAR(1.3806, got, 1e-12);
}

TEST(BoostedScoreTest, FactorsOneByOne) {
  FusedHit h;
  h.title = "Plain";
  h.rrf_score = 0.02;  // no rerank: the fused score is the base
  EXPECT_DOUBLE_EQ(0.02, boosted_score_of(h, {}, false));
  h.retrieval_source = "vec";
  EXPECT_DOUBLE_EQ(0.02, boosted_score_of(h, {}, false));
  h.retrieval_source = "fts";
  // "fts" multiplies by 1.3 (0.02 becomes 0.026), while "vec" leaves the score as it was.
  EXPECT_DOUBLE_EQ(0.026, boosted_score_of(h, {}, false));
  FusedHit none;
  // A hit with no scores gives 0 even with the author flag set.
  EXPECT_EQ(0.0, boosted_score_of(none, {}, true));
}

TEST(BoostedScoreTest, TitleWordsLongerThanThreeCharacters) {
  // Words are lower-cased and end at the apostrophe, so "Krsna's" gives "krsna". "is" and "way"
  // are three characters or fewer.
  EXPECT_EQ((std::vector<std::string>{"what", "krsna"}), title_words("What is Krsna's way?"));
  // Vowel signs and viramas are no word characters: a Devanagari word falls
  // apart into pieces of one or two letters.
  EXPECT_TRUE(title_words("\u0915\u0943\u0937\u094d\u0923 ok").empty());
  EXPECT_EQ((std::vector<std::string>{"\u015b\u0101stra"}), title_words("\u015a\u0101stra!"));
}

PenaltyTexts texts(std::string passage, std::string path = "", std::string snippet = "",
                   bool subject = false) {
  return PenaltyTexts{std::move(passage), std::move(path), std::move(snippet), subject};
}

FusedHit scored(double boosted) {
  // A hit whose only score is the boosted one, which the penalty multiplies.
  FusedHit h;
  h.boosted_score = boosted;
  return h;
}

TEST(EntityPenaltyTest, ThirdMissDoesNotCount) {
  // Topic, context and subject groups all missing: the context miss takes a
  // slot, the subject miss is the third and does not count.
  const QuestionAnalysis a = analysis_of({group("t", {"alpha"}, "topic"),
                                          group("c", {"beta"}, "context"),
                                          group("s", {"gamma"}, "subject")});
  FusedHit h = scored(1.0);
  apply_entity_penalty(a, texts("nothing here"), &h);
  // 1.0 x 0.3 is 0.3. None of the keys starts with "_concept_", and all three groups count in both
  // totals.
  EXPECT_DOUBLE_EQ(0.3, *h.boosted_score);
  EXPECT_EQ(0.3, *h.entity_penalty);
  EXPECT_EQ(0, *h.concept_matches);
  EXPECT_EQ(3, *h.concept_total);
  EXPECT_EQ(0, *h.entity_matches);
  EXPECT_EQ(3, *h.entity_total);
  EXPECT_TRUE(h.matched_role_names->empty());
}

TEST(EntityPenaltyTest, SubjectAndTopicMissing) {
  const QuestionAnalysis a =
      analysis_of({group("s", {"gamma"}, "subject"), group("t", {"alpha"}, "topic")});
  FusedHit h = scored(2.0);
  apply_entity_penalty(a, texts("x"), &h);
  // 2.0 x 0.03 is 0.06.
  EXPECT_DOUBLE_EQ(0.06, *h.boosted_score);
  EXPECT_EQ(0.03, *h.entity_penalty);
}

TEST(EntityPenaltyTest, MatchesByPassagePathSnippetAndSubjectCheck) {
  const QuestionAnalysis a = analysis_of({group("s", {"gamma"}, "subject"),
                                          group("t", {"alpha"}, "topic"),
                                          group("_concept_beta", {"beta"}, "topic"),
                                          group("c", {"delta"}, "context")});
  FusedHit h = scored(1.0);
  // The subject is matched by the document check, the topic by the path,
  // the concept by the snippet; the context group is missing (no penalty).
  apply_entity_penalty(a, texts("nothing", "talks/alpha/x.html", "a beta b", true), &h);
  // With no penalty, entity_penalty stays empty and the score is unchanged. The "_concept_" group
  // counts toward the concept totals (3 of 4) but not the entity totals (2 of 3), and
  // matched_role_names lists the roles of the matched groups in group order.
  EXPECT_DOUBLE_EQ(1.0, *h.boosted_score);
  EXPECT_FALSE(h.entity_penalty);
  EXPECT_EQ(3, *h.concept_matches);
  EXPECT_EQ(4, *h.concept_total);
  EXPECT_EQ(2, *h.entity_matches);
  EXPECT_EQ(3, *h.entity_total);
  EXPECT_EQ((std::vector<std::string>{"subject", "topic"}), *h.matched_role_names);

  // The subject group is not found through the passage: only through the
  // document check or the path.
  FusedHit h2 = scored(1.0);
  apply_entity_penalty(a, texts("gamma alpha beta delta"), &h2);
  // The passage holds every term, yet the subject miss alone gives 0.1.
  EXPECT_EQ(0.1, *h2.entity_penalty);
  // Whole words only: "alphabet" does not hold "alpha".
  FusedHit h3 = scored(1.0);
  apply_entity_penalty(a, texts("alphabet beta delta", "", "", true), &h3);
  // The subject is found by the check, and beta and delta in the passage; only the missed topic
  // remains, so the factor is 0.3.
  EXPECT_EQ(0.3, *h3.entity_penalty);
}

TEST(EntityPenaltyTest, GroupsWithoutTermsAreSkipped) {
  const QuestionAnalysis a = analysis_of({group("e", {}, "subject"), group("t", {"alpha"}, "topic")});
  FusedHit h = scored(1.0);
  apply_entity_penalty(a, texts("x"), &h);
  // The topic miss alone is penalised.
  EXPECT_EQ(0.3, *h.entity_penalty);
  EXPECT_EQ(1, *h.concept_matches);  // the empty group counts as neither
  EXPECT_EQ(2, *h.concept_total);
}

TEST(VerseReferenceTest, NumbersNamedAfterAbbreviations) {
  struct Case {
    const char* question;
    std::vector<std::string> want;
  };
  // A reference needs SB or BG, in any case and as a whole word, then whitespace, then a dotted
  // number of at least two parts. Repeats are dropped in first-seen order, and a final period is
  // not part of the number.
  const Case cases[] = {
      {"What does SB 1.2.6 say?", {"1.2.6"}},
      {"sb 1.2 and BG 2.47, then Sb 1.2 again", {"1.2", "2.47"}},
      {"SB 10.14.8.", {"10.14.8"}},
      {"SB1.2 has no blank", {}},
      {"XSB 1.2 is no whole word", {}},
      {"SB 12 is one number only", {}},
      {"BG\t3.5", {"3.5"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, verse_numbers(c.question)) << c.question;
}

TEST(VerseReferenceTest, WholeReferencesOnly) {
  struct Case {
    const char* title;
    const char* number;
    bool want;
  };
  // The number may not have a digit or '.' right before it: "11.2.3" does not hold 1.2, and
  // "1.2.6" does not hold 2.6. It may not have a digit right after it, as in "1.23", but ".6" or
  // ':' may follow. Any one whole occurrence in the title is enough.
  const Case cases[] = {
      {"SB 1.2.6", "1.2.6", true},   {"SB 1.2.6", "1.2", true},
      {"SB 11.2.3", "1.2", false},   {"SB 1.23", "1.2", false},
      {"SB 1.2.6", "2.6", false},    {"1.2", "1.2", true},
      {"Canto 1.2: intro", "1.2", true}, {"SB 11.2.3 and SB 1.2.1", "1.2", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, title_holds_verse(c.title, c.number)) << c.title << " / " << c.number;
  }
}

TEST(ScoringSortTest, StableForEqualScores) {
  std::vector<FusedHit> hits(4);
  const double scores[] = {0.5, 0.9, 0.5, 0.9};
  for (int i = 0; i < 4; ++i) {
    hits[i].doc_id = i;
    hits[i].boosted_score = scores[i];
  }
  // Highest first, with equal scores in input order: 1 and 3 at 0.9, then 0 and 2 at 0.5.
  sort_by_boosted_score(&hits);
  EXPECT_EQ(1, hits[0].doc_id);
  EXPECT_EQ(3, hits[1].doc_id);
  EXPECT_EQ(0, hits[2].doc_id);
  EXPECT_EQ(2, hits[3].doc_id);
}

// ---- The stage over a real library file (no worker: the rerank fails) ----

class ScoringStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config is saved before worker_url is cleared, and TearDown puts it back.
    saved_ = *config().snapshot();
    ConfigValues none = saved_;
    none.worker_url.clear();
    config().replace_for_testing(none);
    path_ = dir_.file("ombrel.db");
    // Builds the schema in a fresh file under dir_.
    _migrate_db(path_, nullptr);
    Database db = get_db(path_);
    // The work 1 translator is inserted before its author, and chunk 11 (index 1) before chunk 10
    // (index 0), so the tests can see that role order and chunk_index decide, not insertion order.
    // Document 5 has no work and no chunks.
    db.exec(
        "INSERT INTO authors (id, name) VALUES (1, 'Keshava Elder'), (2, 'Other Writer');"
        "INSERT INTO works (id, title, literary_type, subtype) VALUES"
        " (1, 'Collected Talks', 'lecture', 'series'), (2, 'Notes', '', NULL);"
        "INSERT INTO work_authors (work_id, author_id, role) VALUES"
        " (1, 2, 'translator'), (1, 1, 'author'), (2, 2, 'commentator');"
        "INSERT INTO docs (id, folder_path, title, body, rel_path, category, work_id, language)"
        " VALUES (1, 'f', 'Talk', 'b', 'f/1.html', 'general', 1, 'en'),"
        " (2, 'f', 'Note', 'b', 'f/2.html', NULL, 2, 'en'),"
        " (3, 'sb', 'SB 1.2.6', 'b', 'sb/3.html', 'scriptural', NULL, 'sa'),"
        " (4, 'sb', 'SB 11.2.3', 'b', 'sb/4.html', 'scriptural', NULL, 'sa'),"
        " (5, 'f', 'Empty', 'b', 'f/5.html', NULL, NULL, NULL);"
        "INSERT INTO doc_chunks (id, doc_id, chunk_index, chunk_text, language) VALUES"
        " (11, 1, 1, 'second talk passage', 'en'), (10, 1, 0, 'first talk passage', 'en'),"
        " (20, 2, 0, 'note passage', 'en'),"
        " (30, 3, 0, 'verse six', 'sa'), (40, 4, 0, 'other verse', 'sa');");
    // Committed so that the rows are stored before the stage reads path_.
    db.commit();
  }
  void TearDown() override { config().replace_for_testing(saved_); }

  FusedHit candidate(std::int64_t doc, std::optional<std::int64_t> chunk, double rrf,
                     std::string title, std::string text) {
    FusedHit h;
    h.doc_id = doc;
    h.chunk_id = chunk;
    h.title = std::move(title);
    h.chunk_text = std::move(text);
    // rel_path follows the "f/<doc>.html" pattern, and source "vec" adds no factor.
    h.rel_path = "f/" + std::to_string(doc) + ".html";
    h.rrf_score = rrf;
    h.retrieval_source = "vec";
    return h;
  }

  testing::TempDir dir_;
  std::string path_;
  ConfigValues saved_;
};

TEST_F(ScoringStageTest, MetadataAuthorBoostVerseInjectionAndChunkIds) {
  const QuestionAnalysis a = analysis_of({group("keshava", {"keshava"}, "subject")});
  std::vector<FusedHit> in = {candidate(5, std::nullopt, 0.02, "Empty", "snippet text"),
                              candidate(2, 20, 0.04, "Note", "note passage"),
                              candidate(1, std::nullopt, 0.03, "Talk", "a talk")};
  const ScoredCandidates out =
      rerank_and_score(path_, "What did Keshava say in SB 1.2 and SB 1.2.6?", a, in, {});

  // Metadata: authors in role order; documents without a work are left out.
  ASSERT_EQ(2u, out.metadata.size());
  EXPECT_EQ("Keshava Elder (author), Other Writer (translator)", authors_text(out.metadata.at(1)));
  EXPECT_EQ("Author: Keshava Elder (author), Other Writer (translator) | Work: Collected Talks | "
            "Type: lecture / series",
            cohere_prefix(out.metadata.at(1)));
  EXPECT_EQ("Author: Other Writer (commentator) | Work: Notes", cohere_prefix(out.metadata.at(2)));

  // Verse 1.2 and 1.2.6 both find document 3 (once); 11.2.3 is no match.
  ASSERT_EQ(4u, out.candidates.size());
  const FusedHit& verse = out.candidates[0];
  EXPECT_EQ(3, verse.doc_id);
  // SB 1.2 and SB 1.2.6 both match the title "SB 1.2.6", giving one injected candidate with
  // boosted and rerank scores of 2.0. Its chunk, category and language are read from the database.
  EXPECT_EQ(2.0, *verse.boosted_score);
  EXPECT_EQ(2.0, *verse.rerank_score);
  EXPECT_EQ(30, *verse.chunk_id);
  EXPECT_EQ("verse six", verse.chunk_text);
  EXPECT_EQ("scriptural", *verse.category);
  EXPECT_EQ(std::optional<std::string>("sa"), verse.language);
  EXPECT_FALSE(verse.retrieval_source);
  EXPECT_EQ(1.0, verse.score);

  // The named author's document is boosted by 1.5 past the others.
  const FusedHit& talk = out.candidates[1];
  EXPECT_EQ(1, talk.doc_id);
  // 0.03 x 1.5 = 0.045, which puts the talk above document 2 at 0.04 and document 5 at 0.02.
  EXPECT_DOUBLE_EQ(0.045, *talk.boosted_score);
  EXPECT_EQ(1.5, *talk.author_boost);
  EXPECT_EQ("general", *talk.category);
  EXPECT_EQ(10, *talk.chunk_id);  // the lowest chunk_index, filled in
  ASSERT_TRUE(talk.cohere_text);
  // The prefix, a line feed, then the candidate's chunk text.
  EXPECT_EQ(cohere_prefix(out.metadata.at(1)) + "\na talk", *talk.cohere_text);

  EXPECT_EQ(2, out.candidates[2].doc_id);
  // Document 2's NULL category stays empty.
  EXPECT_FALSE(out.candidates[2].category);
  EXPECT_EQ(5, out.candidates[3].doc_id);
  EXPECT_FALSE(out.candidates[3].chunk_id);  // no passages: stays null
  EXPECT_FALSE(out.candidates[3].cohere_text);
  EXPECT_FALSE(out.candidates[3].concept_total);  // one group: no penalty step
}

TEST_F(ScoringStageTest, ExistingCandidateRaisedToVerseScore) {
  std::vector<FusedHit> in = {candidate(1, 10, 0.5, "Talk", "t"),
                              candidate(3, 30, 0.01, "SB 1.2.6", "verse six")};
  const ScoredCandidates out = rerank_and_score(path_, "What does SB 1.2.6 say?", {}, in, {});
  ASSERT_EQ(2u, out.candidates.size());
  EXPECT_EQ(3, out.candidates[0].doc_id);
  // The candidate already present at 0.01 is raised to 2.0, not added again, and now ranks above
  // document 1 at 0.5.
  EXPECT_EQ(2.0, *out.candidates[0].boosted_score);
  EXPECT_EQ(2.0, *out.candidates[0].rerank_score);
  EXPECT_EQ("verse six", out.candidates[0].chunk_text);
}

TEST_F(ScoringStageTest, PenaltyUsesDocumentSubjectCheckAndSnippets) {
  const QuestionAnalysis a = analysis_of(
      {group("keshava", {"second"}, "subject"), group("_concept_note", {"note"}, "topic")});
  std::vector<FusedHit> in = {candidate(2, 20, 0.04, "Note", "unrelated"),
                              candidate(1, 10, 0.03, "Talk", "first talk passage")};
  // The snippet for document 2 holds "note" inside tags and still counts.
  const ScoredCandidates out = rerank_and_score(path_, "q", a, in, {{2, "a <b>note</b>"}});
  ASSERT_EQ(2u, out.candidates.size());
  // Document 1 holds "second" in its other passage: the subject is matched;
  // the concept "note" is missing: 0.03 x 0.3.
  // Document 2 has the concept in its snippet but misses the subject: x 0.1.
  EXPECT_EQ(1, out.candidates[0].doc_id);
  EXPECT_EQ(0.3, *out.candidates[0].entity_penalty);
  EXPECT_EQ(2, out.candidates[1].doc_id);
  EXPECT_EQ(0.1, *out.candidates[1].entity_penalty);
  // 0.04 x 0.1 is 0.004, compared with a tolerance for rounding; it ranks below document 1 at 0.03
  // x 0.3 = 0.009.
  EXPECT_NEAR(0.004, *out.candidates[1].boosted_score, 1e-15);
}

}  // namespace
}  // namespace ombrel::service
