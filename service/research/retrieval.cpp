// Research retrieval (see retrieval.h).

#include "service/research/retrieval.h"

#include <algorithm>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>

#include "ombrel/core/log.h"
#include "ombrel/core/unicode.h"
#include "ombrel/embedding/cohere.h"
#include "ombrel/ingestion/language.h"
#include "ombrel/ingestion/transliteration.h"
#include "ombrel/search/fts_query.h"
#include "ombrel/search/log_text.h"
#include "ombrel/search/rounding.h"
#include "ombrel/search/vector.h"
#include "ombrel/search/word_text.h"
#include "service/db/connection.h"

namespace ombrel::service {
namespace {

using search::ChunkHit;
using search::FtsHit;
using search::FusedHit;

// Limits that keep log lines short: titles, queries and subject queries are cut to these many
// characters, and hit summaries list at most the first five hits.
constexpr std::size_t kLogTitleChars = 40;
constexpr std::size_t kLogQueryChars = 200;
constexpr std::size_t kLogSubjectQueryChars = 60;
constexpr std::size_t kLogFirstHits = 5;

// The input is made valid UTF-8 before utf8_prefix cuts it. The result is built as a new string
// while `valid` still exists, because the view that utf8_prefix returns points into that local.
std::string first_chars(std::string_view s, std::size_t n) {
  const std::string valid = to_valid_utf8(s);
  return std::string(utf8_prefix(valid, n));
}

bool contains(const std::vector<std::string>& items, const std::string& s) {
  return std::find(items.begin(), items.end(), s) != items.end();
}

// The embedding of one query text ("search_query").
Embedding embed_query(const std::string& text) {
  // Asks for a single "search_query" embedding. An empty reply becomes an exception, so callers
  // never receive an empty vector, and the exception propagates out of retrieve_candidates.
  std::vector<Embedding> vectors = embed_texts({text}, "search_query");
  if (vectors.empty()) throw std::runtime_error("the worker returned no embedding");
  return std::move(vectors.front());
}

/* Full-text reads of docs_fts_ai. */

const char kFtsSql[] =
    "SELECT d.id AS doc_id, d.title, d.rel_path, d.language, d.storage_url, "
    "snippet(docs_fts_ai, 1, '<b>', '</b>', '\xE2\x80\xA6', 32) AS snippet "
    "FROM docs_fts_ai JOIN docs d ON d.id = docs_fts_ai.rowid "
    "WHERE docs_fts_ai MATCH ?1 ORDER BY rank LIMIT ?2";

// Rows come back in the full-text index's rank order, at most `limit` of them. The snippet is
// taken from index column 1, with matches in <b> tags and up to 32 tokens. Both callers catch the
// DbError that this read can raise.
std::vector<FtsHit> fts_rows(Database& db, const std::string& query, int limit) {
  Statement st = db.prepare(kFtsSql);
  st.bind(1, query).bind(2, limit);
  std::vector<FtsHit> hits;
  while (st.step()) {
    FtsHit h;
    h.doc_id = st.get_int("doc_id");
    h.title = st.get_text("title");
    h.rel_path = st.get_text("rel_path");
    // language and storage_url may be NULL in the table, so they are read as optional.
    h.language = st.get_optional_text("language");
    h.storage_url = st.get_optional_text("storage_url");
    h.snippet = st.get_text("snippet");
    hits.push_back(std::move(h));
  }
  return hits;
}

// The supplementary hits of each group (when there are 2 or more groups):
// documents not yet seen, first group first.
std::vector<FtsHit> supplementary_hits(Database& db, const QuestionAnalysis& analysis,
                                       std::set<std::int64_t> seen) {
  std::vector<FtsHit> extra;
  // A question naming fewer than two entity groups gets no supplementary searches.
  if (analysis.entity_groups.size() < 2) return extra;
  for (const EntityGroup& g : analysis.entity_groups) {
    // Each group contributes at most kGroupFtsTerms starred single words; multi-word terms are
    // dropped. A group with none left is skipped.
    const std::vector<std::string> terms = starred_single_words(g.terms, kGroupFtsTerms);
    if (terms.empty()) continue;
    // Only the group whose key equals primary_subject gets the larger subject limit.
    const bool subject = analysis.primary_subject && *analysis.primary_subject == g.key;
    const int limit = subject ? kSubjectGroupFtsLimit : kOtherGroupFtsLimit;
    try {
      // The terms are OR-joined, so a document matching any one term of the group qualifies.
      for (FtsHit& h : fts_rows(db, join_texts(terms, " OR "), limit)) {
        // `seen` is a by-value copy, seeded with the main hits. It removes duplicates against
        // those hits and across groups without touching the caller's set. A document found by two
        // groups is kept for the first group only.
        if (seen.insert(h.doc_id).second) extra.push_back(std::move(h));
      }
    } catch (const DbError& e) {
      // The warning names at most the group's first three terms. The catch is per group, so one
      // failing query does not stop the later groups.
      std::vector<std::string> first3(g.terms.begin(),
                                      g.terms.begin() + std::min<std::size_t>(3, g.terms.size()));
      log_warning(kLogService, "Supplemental FTS failed (" + search::quoted_list(first3) + "): " + e.what());
    }
  }
  if (!extra.empty()) {
    std::vector<std::string> titles;
    for (const FtsHit& h : extra) titles.push_back(first_chars(h.title.value_or(""), kLogTitleChars));
    log_info(kLogService, "Supplemental FTS +" + std::to_string(extra.size()) +
                              " docs: " + search::quoted_list(titles));
  }
  return extra;
}

/* Settings. */

std::optional<std::optional<std::string>> setting(Database& db, const char* key) {
  // The nested optional separates two cases. An empty outer optional means no row exists for the
  // key. An empty inner optional means the row holds NULL. The caller treats the first case as
  // "use the default" and the second as an invalid value.
  Statement st = db.prepare("SELECT value FROM settings WHERE key = ?1");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.get_optional_text(0);
}

/* Passages. */

struct Passage {
  std::int64_t id = 0;
  std::int64_t chunk_index = 0;
  std::string text;
  std::optional<std::int64_t> page_number;
};

// Every passage of the documents `doc_ids`, by document, in chunk_index
// order. One query.
std::map<std::int64_t, std::vector<Passage>> passages_of(const std::string& db_path,
                                                          const std::set<std::int64_t>& doc_ids) {
  // An empty id set returns before building SQL, so the statement never ends up with an empty "IN
  // ()".
  std::map<std::int64_t, std::vector<Passage>> out;
  if (doc_ids.empty()) return out;
  // Opens its own connection, separate from the one retrieve_candidates holds during its steps 2
  // to 8.
  Database db = get_db(db_path);
  std::string sql =
      "SELECT id, doc_id, chunk_index, chunk_text, page_number FROM doc_chunks WHERE doc_id IN (";
  // One placeholder per document: three ids give "IN (?,?,?)".
  for (std::size_t i = 0; i < doc_ids.size(); ++i) sql += i ? ",?" : "?";
  // Rows are ordered by chunk_index, then id, across all documents. Appending them per document
  // keeps that order inside each vector, so front() is the document's lowest chunk_index.
  sql += ") ORDER BY chunk_index, id";
  Statement st = db.prepare(sql);
  int pos = 1;
  // Binds in the set's ascending id order, starting at position 1. This matches the placeholders
  // one for one.
  for (std::int64_t id : doc_ids) st.bind(pos++, id);
  while (st.step()) {
    Passage p;
    p.id = st.get_int("id");
    p.chunk_index = st.get_int("chunk_index");
    p.text = st.get_text("chunk_text");
    p.page_number = st.get_optional_int("page_number");
    out[st.get_int("doc_id")].push_back(std::move(p));
  }
  return out;
}

// Replaces the candidate's text, chunk id and chunk index with the passage's. The page number is
// copied only when the candidate has none, so an existing page is kept.
void take_passage(FusedHit* c, const Passage& p) {
  c->chunk_text = p.text;
  c->chunk_id = p.id;
  c->chunk_index = p.chunk_index;
  if (!c->page_number) c->page_number = p.page_number;
}

// Passage for candidates without text: their document's first passage.
void hydrate_empty(const std::string& db_path, std::vector<FusedHit>* candidates) {
  std::set<std::int64_t> docs;
  for (const FusedHit& c : *candidates) {
    // Only candidates with empty text, typically hits found by full text alone, are considered.
    // Several such candidates from one document share a single lookup.
    if (c.chunk_text.empty()) docs.insert(c.doc_id);
  }
  // Nothing to fill, so no connection is opened.
  if (docs.empty()) return;
  const auto passages = passages_of(db_path, docs);
  int filled = 0;
  for (FusedHit& c : *candidates) {
    if (!c.chunk_text.empty()) continue;
    auto it = passages.find(c.doc_id);
    // A document with no stored passages leaves its candidate's text empty.
    if (it == passages.end() || it->second.empty()) continue;
    take_passage(&c, it->second.front());
    ++filled;
  }
  log_info(kLogService, "Hydrated chunk_text for " + std::to_string(filled) + " FTS-only hits");
}

// Number of `targets` among the words of `text` folded and lower-cased.
int overlap(std::string_view text, const std::vector<std::string>& targets) {
  // Targets are counted at most once each, whatever the repetition. With targets {"gaudi",
  // "sagrada"} and a text saying "Gaudí … Gaudí", the folded word set holds "gaudi", so the result
  // is 1. Targets are compared exactly as given.
  const std::vector<std::string> runs = search::word_runs(to_lower(search::fold_text(text)));
  const std::unordered_set<std::string> words(runs.begin(), runs.end());
  int n = 0;
  for (const std::string& t : targets) n += words.count(t) ? 1 : 0;
  return n;
}

// Counts code points, not bytes. With chars 3, "rome" (4) is kept and "pio" (3) is dropped.
std::vector<std::string> longer_than(const std::vector<std::string>& terms, std::size_t chars) {
  std::vector<std::string> out;
  for (const std::string& t : terms) {
    if (code_point_count(to_valid_utf8(t)) > chars) out.push_back(t);
  }
  return out;
}

// Best passage for full-text candidates: the passage of their document
// holding most target terms, when it holds more than their current text.
void best_passages(const std::string& db_path, const QuestionAnalysis& analysis,
                   const std::set<std::int64_t>& fts_docs, std::vector<FusedHit>* candidates) {
  const EntityGroup* subject =
      analysis.primary_subject ? analysis.find_group(*analysis.primary_subject) : nullptr;
  // The targets are the primary subject's terms when that group exists and has terms; otherwise
  // they are the name terms. In both cases only terms longer than 3 code points are used.
  const std::vector<std::string> targets = longer_than(
      subject && !subject->terms.empty() ? subject->terms : analysis.name_terms, 3);
  if (targets.empty()) return;
  std::set<std::int64_t> docs;
  for (const FusedHit& c : *candidates) {
    // Only candidates found by full text that already have text are examined. Running
    // hydrate_empty first gives FTS-only hits text, so they can take part here.
    if (!c.chunk_text.empty() && fts_docs.count(c.doc_id)) docs.insert(c.doc_id);
  }
  if (docs.empty()) return;
  const auto passages = passages_of(db_path, docs);
  for (FusedHit& c : *candidates) {
    if (c.chunk_text.empty() || !fts_docs.count(c.doc_id)) continue;
    auto it = passages.find(c.doc_id);
    // A document with fewer than two passages has no alternative passage to offer.
    if (it == passages.end() || it->second.size() < 2) continue;
    const Passage* best = nullptr;
    // Starting at -1 means the first passage always becomes `best`. The strict ">" keeps the
    // earliest passage when several have equal overlap.
    int best_overlap = -1;
    for (const Passage& p : it->second) {
      const int o = overlap(p.text, targets);
      if (o > best_overlap) {
        best = &p;
        best_overlap = o;
      }
    }
    const int current = overlap(c.chunk_text, targets);
    // Switches only when the best passage is a different chunk and holds strictly more targets.
    // For example, a current overlap of 1 against a best of 2 switches; 2 against 2 does not.
    if ((c.chunk_id && *c.chunk_id == best->id) || best_overlap <= current) continue;
    // "None" is the log text for a candidate that had no chunk id before the switch.
    const std::string old_chunk = c.chunk_id ? std::to_string(*c.chunk_id) : "None";
    take_passage(&c, *best);
    log_info(kLogService, "FTS-chunk override doc=" + std::to_string(c.doc_id) + " '" +
                              first_chars(c.title, kLogTitleChars) + "' chunk " + old_chunk +
                              "\xE2\x86\x92" + std::to_string(best->id) + " (overlap " +
                              std::to_string(current) + "\xE2\x86\x92" +
                              std::to_string(best_overlap) + ")");
  }
}

/* Log texts. */

std::string fts_summary(const std::vector<FtsHit>& hits) {
  // Log summaries list the first kLogFirstHits hits as (doc_id, "title"). The fused summary also
  // adds the RRF score rounded to four places, with 0 when it is absent.
  std::vector<std::string> items;
  for (std::size_t i = 0; i < hits.size() && i < kLogFirstHits; ++i) {
    items.push_back(search::paren_list(
        {std::to_string(hits[i].doc_id),
         search::quoted(first_chars(hits[i].title.value_or(""), kLogTitleChars))}));
  }
  return search::bracket_list(items);
}

std::string vec_summary(const std::vector<ChunkHit>& hits) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < hits.size() && i < kLogFirstHits; ++i) {
    items.push_back(search::paren_list(
        {std::to_string(hits[i].doc_id), search::quoted(first_chars(hits[i].title, kLogTitleChars))}));
  }
  return search::bracket_list(items);
}

std::string fused_summary(const std::vector<FusedHit>& hits) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < hits.size() && i < kLogFirstHits; ++i) {
    items.push_back(search::paren_list(
        {std::to_string(hits[i].doc_id), search::quoted(first_chars(hits[i].title, kLogTitleChars)),
         search::float_text(search::round_to_places(hits[i].rrf_score.value_or(0.0), 4))}));
  }
  return search::bracket_list(items);
}

/* The analysis beside the embedding. */

// Starts the analysis on its own thread. The caller may stop waiting (a
// failed embedding ends the request at once): the thread then finishes on
// its own, bounded by the model call's time-out, and its result is dropped.
std::shared_future<QuestionAnalysis> start_analysis(const AnalysisFn& analyse,
                                                    const std::string& question) {
  // The promise is held by a shared_ptr copied into the thread. It stays alive after the caller
  // drops its future, so set_value never writes to a destroyed object.
  auto promise = std::make_shared<std::promise<QuestionAnalysis>>();
  std::shared_future<QuestionAnalysis> result = promise->get_future().share();
  // `analyse` and `question` are captured by value, so the detached thread does not depend on the
  // caller's objects after retrieve_candidates returns or throws.
  std::thread([promise, analyse, question] {
    try {
      promise->set_value(analyse(question));
    } catch (...) {
      // The analysis never fails a request: anything thrown is the empty one.
      promise->set_value(QuestionAnalysis());
    }
  }).detach();
  return result;
}

}  // namespace

// Takes the words of the cleaned question, lowercased. It drops stop words and words of at most 2
// code points, strips one trailing "s" from words longer than 4 code points, and appends "*". For
// example, "churches" becomes "churche*" and "Rome" becomes "rome*". Duplicates are left for the
// caller to remove.
std::vector<std::string> content_terms(std::string_view cleaned_question) {
  std::vector<std::string> terms;
  for (std::string_view w : split_space(cleaned_question)) {
    std::string word = to_lower(w);
    if (search::is_fts_stop_word(word) || code_point_count(word) <= 2) continue;
    if (code_point_count(word) > 4 && word.back() == 's') word.pop_back();
    terms.push_back(word + "*");
  }
  return terms;
}

// Each term containing a lowercase "v" gets one variant with every v changed to b; each term
// containing "b" gets one with every b changed to v. Originals come first, then the variants, with
// duplicates removed keeping the first. For example, "vibora" gives ["vibora", "bibora",
// "vivora"].
std::vector<std::string> widen_name_terms(const std::vector<std::string>& name_terms) {
  std::vector<std::string> additions;
  for (const std::string& t : name_terms) {
    if (t.find('v') != std::string::npos) {
      std::string s = t;
      std::replace(s.begin(), s.end(), 'v', 'b');
      additions.push_back(s);
    }
    if (t.find('b') != std::string::npos) {
      std::string s = t;
      std::replace(s.begin(), s.end(), 'b', 'v');
      additions.push_back(s);
    }
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // std::as_const makes both pointers const, so the braced list has a single element type.
  for (const std::vector<std::string>* list : {&name_terms, &std::as_const(additions)}) {
    for (const std::string& t : *list) {
      if (seen.insert(t).second) out.push_back(t);
    }
  }
  return out;
}

// `limit` counts accepted words, not inputs. Terms with blanks, or with 2 code points or fewer
// after NFC, are skipped without using up the limit.
std::vector<std::string> starred_single_words(const std::vector<std::string>& terms,
                                              std::size_t limit) {
  std::vector<std::string> out;
  for (const std::string& term : terms) {
    if (out.size() >= limit) break;
    // In NFC, the form of document text: a letter written with a combining
    // diacritic becomes the precomposed letter, which is a word character.
    const std::string t = nfc(to_valid_utf8(term));
    // Written as the search's builder writes a word: a lone AND, OR, NOT or
    // NEAR is quoted, which the query syntax would otherwise reject.
    if (search::is_single_word(t) && code_point_count(t) > 2) {
      out.push_back(search::fts_query_word(t) + "*");
    }
  }
  return out;
}

std::optional<std::string> build_research_fts_query(
    std::string_view question, const std::vector<std::string>& widened_name_terms) {
  // Non-word characters are blanked after NFC, so the content words are split on the same word
  // characters that starred_single_words tests.
  const std::string cleaned = search::blank_non_word(nfc(to_valid_utf8(question)));
  // Name terms come first, capped at kMaxFtsNameTerms. A content term is added only when its exact
  // text is not already present, and everything is OR-joined.
  std::vector<std::string> terms = starred_single_words(widened_name_terms, kMaxFtsNameTerms);
  for (std::string& t : content_terms(cleaned)) {
    if (!contains(terms, t)) terms.push_back(std::move(t));
  }
  if (!terms.empty()) return join_texts(terms, " OR ");
  // No terms and an empty cleaned question give nullopt, and the caller then skips the main
  // full-text search. A question whose words were all filtered out falls back to the search's
  // any-word builder.
  if (cleaned.empty()) return std::nullopt;
  return search::build_fts_query(cleaned, search::kModeAnyWord);
}

RankConstants rank_constants(std::int64_t balance) {
  // A stored balance outside the slider's range would make a weight
  // negative or divide by zero; it is held to 0 to 100 where it is read.
  const int b = static_cast<int>(std::clamp<std::int64_t>(balance, 0, 100));
  // Half-even rounding keeps the two constants summing to 70. For example, balance 25 gives 10 +
  // 12.5 = 22.5, rounded to 22, and 60 − 12.5 = 47.5, rounded to 48. Balance 0 gives 10 and 60;
  // balance 100 gives 60 and 10.
  return RankConstants{b, static_cast<int>(search::round_half_even(10 + b * 0.5)),
                       static_cast<int>(search::round_half_even(60 - b * 0.5))};
}

// Accepts optional surrounding blanks, one sign and digits only. For example, "  +75 " gives 75,
// "-3" gives -3 (clamped to 0 later), and "7.5", "", "+" and "abc" give nullopt.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::string_view s = strip_space(valid);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 10 - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once the value reaches kMax, later digits are still checked but no longer added. An
    // oversized number therefore stays large and positive instead of overflowing, and
    // rank_constants clamps it to 100.
    if (value < kMax) value = value * 10 + (c - '0');  // saturates; the caller clamps
  }
  return negative ? -value : value;
}

RetrievalState retrieve_candidates(const std::string& db_path, const std::string& question,
                                   const AnalysisFn& analyse) {
  RetrievalState st;
  st.question = question;

  // 1. Analysis and embedding at the same time.
  std::shared_future<QuestionAnalysis> analysis = start_analysis(analyse, question);
  // Language detection and the question embedding run on this thread while the analysis runs on
  // its own thread. If the embedding throws, the request ends without waiting for the analysis.
  const std::string language = detect(question);
  const Embedding query_vector = embed_query(normalise_for_embedding(question, language));
  // get() does not throw an analysis failure, because start_analysis turns any exception into an
  // empty QuestionAnalysis.
  st.analysis = analysis.get();
  QuestionAnalysis& a = st.analysis;

  {
    // 2. to 8. on one connection.
    Database db = get_db(db_path);
    st.vector_hits = search::vector_search(db, query_vector, kQuestionVectorLimit);
    for (const ChunkHit& h : st.vector_hits) st.vec_docs.insert(h.doc_id);

    // 3. Primary-subject vector pass.
    const EntityGroup* subject = a.primary_subject ? a.find_group(*a.primary_subject) : nullptr;
    if (subject && !subject->terms.empty()) {
      std::vector<std::string> words;
      for (const std::string& t : subject->terms) {
        // At most kSubjectVectorTerms single-word subject terms, taken in order, form the second
        // embedding's text, joined by blanks.
        if (words.size() >= kSubjectVectorTerms) break;
        if (search::is_single_word(t)) words.push_back(t);
      }
      if (!words.empty()) {
        const std::string joined = join_texts(words, " ");
        const Embedding v = embed_query(normalise_for_embedding(joined, language));
        int added = 0;
        for (ChunkHit& h : search::vector_search(db, v, kSubjectVectorLimit)) {
          // Only documents not found by the question's vector pass are added, so a document
          // appears at most once among the vector hits.
          if (!st.vec_docs.insert(h.doc_id).second) continue;
          st.vector_hits.push_back(std::move(h));
          ++added;
        }
        log_info(kLogService, "Primary-subject vector pass +" + std::to_string(added) +
                                  " new docs (query: " + first_chars(joined, kLogSubjectQueryChars) + ")");
      }
    }

    // 4. The full-text query.
    a.name_terms = widen_name_terms(a.name_terms);
    const std::optional<std::string> query = build_research_fts_query(question, a.name_terms);
    log_info(kLogService, "FTS name_terms from Haiku: " + search::quoted_list(a.name_terms));
    if (!a.answer_terms.empty()) {
      log_info(kLogService, "Rerank answer_terms from Haiku: " + search::quoted_list(a.answer_terms));
    }
    log_info(kLogService, "FTS query: " + first_chars(query.value_or(""), kLogQueryChars));

    // 5. Main full-text search.
    if (query) {
      try {
        st.fts_hits = fts_rows(db, *query, kMainFtsLimit);
      } catch (const DbError& e) {
        log_warning(kLogService, std::string("FTS query failed (") + e.what() + "): " +
                                     first_chars(*query, kLogQueryChars));
      }
    }

    // 6. Supplementary searches per group.
    std::set<std::int64_t> seen;
    for (const FtsHit& h : st.fts_hits) seen.insert(h.doc_id);
    std::vector<FtsHit> extra = supplementary_hits(db, a, seen);
    // The count of supplementary hits later widens the fusion cutoff by one per hit.
    st.supplementary_count = extra.size();
    for (FtsHit& h : extra) st.fts_hits.push_back(std::move(h));

    // 7. Search balance.
    std::int64_t balance = kDefaultSearchBalance;
    // A missing setting keeps kDefaultSearchBalance. A NULL value or a value that is not a whole
    // number throws and fails the request; the message quotes the value, or "None" for NULL.
    if (auto stored = setting(db, "research_search_balance")) {
      std::optional<std::int64_t> n =
          *stored ? parse_whole_number(**stored) : std::optional<std::int64_t>();
      if (!n) {
        throw std::runtime_error("invalid literal for int() with base 10: " +
                                 search::quoted(stored->value_or("None")));
      }
      balance = *n;
    }
    const RankConstants k = rank_constants(balance);
    // The clamped balance is what gets stored and logged, so a stored 150 is reported as 100.
    st.search_balance = k.balance;
    st.k_fts = k.k_fts;
    st.k_vec = k.k_vec;

    // 8. Include uncategorized.
    auto include = setting(db, "research_include_uncategorized");
    // Uncategorized documents are excluded only when the setting exists with the exact text "0". A
    // missing row, NULL or any other text includes them.
    st.include_uncategorized = !(include && *include && **include == "0");
    log_info(kLogService, "RRF search_balance=" + std::to_string(st.search_balance) +
                              " k_fts=" + std::to_string(st.k_fts) + " k_vec=" +
                              std::to_string(st.k_vec) + " include_uncategorized=" +
                              (st.include_uncategorized ? "True" : "False"));
  }

  // 9. Snippets.
  for (const FtsHit& h : st.fts_hits) {
    // Supplementary hits were deduplicated against the main hits, so each document's snippet is
    // written once. A NULL snippet is stored as empty.
    st.snippets[h.doc_id] = h.snippet.value_or("");
    st.fts_docs.insert(h.doc_id);
  }
  log_info(kLogService, "FTS results (" + std::to_string(st.fts_hits.size()) +
                            "): " + fts_summary(st.fts_hits));
  log_info(kLogService, "Vec results (" + std::to_string(st.vector_hits.size()) +
                            "): " + vec_summary(st.vector_hits));

  // 10. Fusion.
  std::vector<FusedHit> fused = search::reciprocal_rank_fusion(
      st.fts_hits, st.vector_hits, search::kDefaultRrfK, kFusedTopN + st.supplementary_count,
      st.k_fts, st.k_vec);

  // 11. One candidate per document, the highest fused entry.
  std::set<std::int64_t> kept;
  // Keeps the first fused entry of each document, in fused order, and drops that document's later
  // entries.
  for (FusedHit& f : fused) {
    if (kept.insert(f.doc_id).second) st.candidates.push_back(std::move(f));
  }
  log_info(kLogService, "Merged top-60 deduped to " + std::to_string(st.candidates.size()) +
                            " unique docs: " + fused_summary(st.candidates));

  // 12. Where each was found.
  for (FusedHit& c : st.candidates) {
    const bool in_fts = st.fts_docs.count(c.doc_id) > 0;
    const bool in_vec = st.vec_docs.count(c.doc_id) > 0;
    // Supplementary hits count as "fts" because their documents are in fts_docs. A candidate
    // absent from both sets is labelled "vec".
    c.retrieval_source = in_fts && in_vec ? "both" : in_fts ? "fts" : "vec";
  }

  // 13. and 14. Passages for full-text candidates.
  hydrate_empty(db_path, &st.candidates);
  best_passages(db_path, a, st.fts_docs, &st.candidates);
  return st;
}

}  // namespace ombrel::service
