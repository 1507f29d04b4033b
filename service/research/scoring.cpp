// Research scoring: reranking, boosts, the entity penalty and verse
// references.

#include "service/research/scoring.h"

// The 8-bit code unit width must be defined before pcre2.h is included, so the library's
// unsuffixed names use the 8-bit API that reads the question's bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "ombrel/core/json_text.h"
#include "ombrel/core/log.h"
#include "ombrel/core/unicode.h"
#include "ombrel/rag/rerank.h"
#include "ombrel/search/log_text.h"
#include "ombrel/search/rounding.h"
#include "ombrel/search/vector.h"
#include "ombrel/search/word_text.h"
#include "service/db/connection.h"

namespace ombrel::service {
namespace {

using search::FusedHit;

// Simple per-character lower case, as a case-ignoring pattern compares.
std::u32string lower_each(std::u32string_view s) {
  // u_tolower maps one code point to exactly one, so the lowered copy has the same length as the
  // input and any index found in it is also valid in the original.
  std::u32string out(s);
  for (char32_t& c : out) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return out;
}

// Index of the first case-ignoring occurrence of `needle` in `hay`.
std::size_t find_ignoring_case(const std::u32string& hay, const std::u32string& needle) {
  // An empty needle is reported as found at the start, the same answer std::u32string::find gives.
  if (needle.empty()) return 0;
  return lower_each(hay).find(lower_each(needle));
}

// The ids become one JSON array text, so a single bound parameter feeds the json_each subquery of
// an IN clause whatever the list's length; an empty list gives "[]".
std::string ids_json(const std::vector<std::int64_t>& ids) {
  Json list = Json::array();
  for (std::int64_t id : ids) list.push_back(id);
  return json_text(list);
}

// Each document id once, in the order of its first hit, so queries and logs follow the current
// ranking.
std::vector<std::int64_t> candidate_doc_ids(const std::vector<FusedHit>& hits) {
  std::vector<std::int64_t> ids;
  std::set<std::int64_t> seen;
  for (const FusedHit& h : hits) {
    if (seen.insert(h.doc_id).second) ids.push_back(h.doc_id);
  }
  return ids;
}

// The same ranking as the CASE in read_doc_works' ORDER BY; any role not listed ranks last.
int role_rank(std::string_view role) {
  if (role == "author") return 0;
  if (role == "translator") return 1;
  if (role == "commentator") return 2;
  return 3;
}

// Absent scores print as "None"; present ones are rounded to 4 places before formatting.
std::string score_text(const std::optional<double>& v) {
  return v ? search::float_text(search::round_to_places(*v, 4)) : "None";
}

// "[(doc_id, 'title', score), ...]" of the first `n` hits.
std::string hits_summary(const std::vector<FusedHit>& hits, std::size_t n) {
  // Each item shows the boosted score when it is set, and otherwise the rerank score, so the same
  // summary serves the logs both before and after boosting.
  std::vector<std::string> items;
  for (std::size_t i = 0; i < hits.size() && i < n; ++i) {
    const FusedHit& h = hits[i];
    items.push_back("(" + std::to_string(h.doc_id) + ", " +
                    search::quoted(std::string(utf8_prefix(h.title, 40))) + ", " +
                    score_text(h.boosted_score ? h.boosted_score : h.rerank_score) + ")");
  }
  return search::bracket_list(items);
}

// Any group whose key is not a concept key counts as an entity, whatever its role.
bool is_entity_group(const EntityGroup& g) { return !is_concept_group(g.key); }

// The groups of the primary subject, or null.
const EntityGroup* primary_group(const QuestionAnalysis& analysis) {
  // A primary subject whose group is missing or has no terms is treated as having no group, so the
  // full-passage subject check is skipped.
  if (!analysis.primary_subject) return nullptr;
  const EntityGroup* g = analysis.find_group(*analysis.primary_subject);
  return g && !g->terms.empty() ? g : nullptr;
}

// Empty terms are skipped; they never count as a match.
bool any_whole_word(const std::string& text, const std::vector<std::string>& terms) {
  for (const std::string& t : terms) {
    if (!t.empty() && search::contains_whole_word(text, t)) return true;
  }
  return false;
}

// Lower-casing comes before folding, so that the folded text matches terms compared in lower case.
std::string lower_folded(std::string_view s) { return search::fold_text(to_lower(s)); }

}  // namespace

// Factors multiply across missed groups: a candidate that misses a subject group and a topic group
// gets 0.1 × 0.3 = 0.03.
double role_multiplier(std::string_view role) {
  if (role == kRoleSubject) return 0.1;
  if (role == kRoleTopic) return 0.3;
  if (role == kRoleContext) return 1.0;
  return 0.3;
}

// ---- Work metadata ----

std::map<std::int64_t, DocWork> read_doc_works(Database& db,
                                               const std::vector<std::int64_t>& doc_ids,
                                               WorkTags tags) {
  // Because the joins are inner joins, a document appears only with a work and at least one author
  // link; otherwise the map has no entry for it.
  std::map<std::int64_t, DocWork> works;
  if (doc_ids.empty()) return works;
  // Without tags the three extra columns are not selected at all, which is why they are read only
  // under the same flag further down.
  const bool with_tags = tags == WorkTags::kAll;
  Statement st = db.prepare(
      std::string("SELECT d.id AS doc_id, d.relative_path AS relative_path, w.title AS work_title,"
                  " w.literary_type AS literary_type, w.subtype AS subtype,") +
      (with_tags ? " w.subject AS subject, w.focus AS focus, w.category AS work_category," : "") +
      " a.name AS author_name, wa.role AS role"
      " FROM docs d"
      " JOIN works w ON w.id = d.work_id"
      " JOIN work_authors wa ON wa.work_id = w.id"
      " JOIN authors a ON a.id = wa.author_id"
      " WHERE d.id IN (SELECT value FROM json_each(?1))"
      " ORDER BY d.id, CASE wa.role WHEN 'author' THEN 0 WHEN 'translator' THEN 1"
      " WHEN 'commentator' THEN 2 ELSE 3 END, wa.rowid");
  st.bind(1, ids_json(doc_ids));
  // The query returns one row per author link. The first row seen for a document builds its
  // DocWork, and every row, the first included, adds one author link.
  while (st.step()) {
    const std::int64_t id = st.get_int("doc_id");
    auto it = works.find(id);
    if (it == works.end()) {
      DocWork w;
      w.work_title = st.get_text("work_title");
      w.literary_type = st.get_text("literary_type");
      w.subtype = st.get_text("subtype");
      if (with_tags) {
        w.subject = st.get_text("subject");
        w.focus = st.get_text("focus");
        w.work_category = st.get_text("work_category");
      }
      w.relative_path = st.get_text("relative_path");
      it = works.emplace(id, std::move(w)).first;
    }
    it->second.authors.push_back({st.get_text("author_name"), st.get_text("role")});
  }
  // The stable sort puts links in role order and keeps the query's rowid order between links of
  // the same role.
  for (auto& [id, w] : works) {
    std::stable_sort(w.authors.begin(), w.authors.end(), [](const WorkAuthor& a, const WorkAuthor& b) {
      return role_rank(a.role) < role_rank(b.role);
    });
  }
  return works;
}

std::string authors_text(const DocWork& work) {
  std::vector<std::string> parts;
  for (const WorkAuthor& a : work.authors) parts.push_back(a.name + " (" + a.role + ")");
  return join_texts(parts, ", ");
}

// Example: author "A (author)", title "T", literary type "Poem" and an empty subtype give "Author:
// A (author) | Work: T | Type: Poem".
std::string cohere_prefix(const DocWork& work) {
  std::vector<std::string> type_parts;
  if (!work.literary_type.empty()) type_parts.push_back(work.literary_type);
  if (!work.subtype.empty()) type_parts.push_back(work.subtype);
  std::vector<std::string> parts;
  const std::string authors = authors_text(work);
  if (!authors.empty()) parts.push_back("Author: " + authors);
  if (!work.work_title.empty()) parts.push_back("Work: " + work.work_title);
  if (!type_parts.empty()) parts.push_back("Type: " + join_texts(type_parts, " / "));
  return join_texts(parts, " | ");
}

// ---- Rerank query ----

std::string rerank_expansion(const std::string& question, const QuestionAnalysis& analysis) {
  // Answer terms are added only if no name term is exactly equal; the check is case-sensitive.
  std::vector<std::string> terms = analysis.name_terms;
  for (const std::string& t : analysis.answer_terms) {
    if (std::find(analysis.name_terms.begin(), analysis.name_terms.end(), t) ==
        analysis.name_terms.end()) {
      terms.push_back(t);
    }
  }
  const std::string lower_question = to_lower(question);
  std::vector<std::string> kept;
  // A term is dropped when its lower case occurs anywhere in the lower-cased question, even inside
  // a longer word: with "narada" in the question, "Narad" is dropped too.
  for (const std::string& t : terms) {
    if (lower_question.find(to_lower(t)) == std::string::npos) kept.push_back(t);
  }
  return std::string(utf8_prefix(join_texts(kept, " "), kRerankExpansionChars));
}

std::string build_rerank_query(const std::string& question, const QuestionAnalysis& analysis) {
  // The search and replacement work on code points, so the index found and the length replaced
  // count characters rather than UTF-8 bytes.
  std::u32string query = utf8_to_code_points(question);
  // Groups run in order over the query as it stands after earlier replacements, so a later group
  // can match text that an earlier group inserted.
  for (const EntityGroup& group : analysis.entity_groups) {
    if (group.terms.empty()) continue;
    for (const std::string& term : group.terms) {
      const std::u32string found = utf8_to_code_points(term);
      // Example: in "who was vyasa", with group terms Vyasa, Vyasadeva and Byasa, the match at
      // index 8 of length 5 becomes "Vyasa (Vyasadeva, Byasa)". The term is written in the group's
      // own spelling, not the question's.
      const std::size_t at = find_ignoring_case(query, found);
      if (at == std::u32string::npos) continue;
      const std::string found_lower = to_lower(term);
      std::vector<std::string> others;
      for (const std::string& other : group.terms) {
        // At most three variants are kept. Terms equal to the found one when lower-cased are
        // skipped and do not count toward the limit.
        if (others.size() >= kRerankVariantsPerGroup) break;
        if (to_lower(other) != found_lower) others.push_back(other);
      }
      if (!others.empty()) {
        const std::u32string replacement =
            utf8_to_code_points(term + " (" + join_texts(others, ", ") + ")");
        query.replace(at, found.size(), replacement);
      }
      break;  // the group is done with its first found term
    }
  }
  std::string result = code_points_to_utf8(query);
  // The expansion is built from the original question, not from the query with variants inserted.
  const std::string expansion = rerank_expansion(question, analysis);
  if (!expansion.empty()) {
    result += " " + expansion;
    log_info(kLogService, "Expanded rerank query: " + std::string(utf8_prefix(result, 250)));
  }
  return result;
}

// ---- Boosts and penalties ----

std::vector<std::string> title_words(const std::string& question) {
  std::vector<std::string> words;
  // Punctuation becomes a blank before the split, so "What is Bhagavad-gita?" yields what,
  // bhagavad and gita; words of 3 characters or fewer, such as "is", are dropped.
  const std::string cleaned = search::blank_non_word(to_lower(question));
  for (std::string_view w : split_space(cleaned)) {
    if (code_point_count(w) > 3) words.emplace_back(w);
  }
  return words;
}

double boosted_score_of(const FusedHit& hit, const std::vector<std::string>& words,
                        bool by_named_author) {
  const std::string lower_title = to_lower(hit.title);
  bool in_title = false;
  for (const std::string& w : words) {
    // A substring test on the lower-cased title; one matching word earns the single title factor,
    // and further matches add nothing.
    if (lower_title.find(w) != std::string::npos) {
      in_title = true;
      break;
    }
  }
  const double title_factor = in_title ? kTitleFactor : 1.0;
  const double similarity = hit.score;
  const bool full_text =
      hit.retrieval_source && (*hit.retrieval_source == "fts" || *hit.retrieval_source == "both");
  const double fts_factor = full_text ? kFullTextFactor : 1.0;
  // Example: rerank 0.8, similarity 0.5, a title word, a full-text source and no named author give
  // 0.8 × 1.15 × 1.2 × 1.3 ≈ 1.435.
  const double base = hit.rerank_score ? *hit.rerank_score : hit.rrf_score ? *hit.rrf_score : 0.0;
  const double author_factor = by_named_author ? kAuthorFactor : 1.0;
  return base * (1 + kVecBlend * similarity) * title_factor * fts_factor * author_factor;
}

void apply_entity_penalty(const QuestionAnalysis& analysis, const PenaltyTexts& texts,
                          FusedHit* hit) {
  const std::optional<std::string>& subject = analysis.primary_subject;
  double penalty = 1.0;
  int missing = 0;
  int missing_entities = 0;
  int entity_total = 0;
  std::set<std::string> roles;
  for (const EntityGroup& group : analysis.entity_groups) {
    if (is_entity_group(group)) ++entity_total;
    // A group with no terms is neither matched nor missed, so it still counts toward
    // concept_matches (and entity_matches when it is an entity).
    if (group.terms.empty()) continue;
    bool matched;
    // The primary subject is checked against every passage of its document (through
    // contains_subject) and against the path; other groups are checked against this passage, the
    // path and the snippet.
    if (subject && group.key == *subject) {
      matched = texts.contains_subject || any_whole_word(texts.lower_path, group.terms);
    } else {
      matched = any_whole_word(texts.folded_passage, group.terms) ||
                any_whole_word(texts.lower_path, group.terms) ||
                any_whole_word(texts.folded_snippet, group.terms);
    }
    if (matched) {
      roles.insert(group.role);
      continue;
    }
    // Every miss is counted, context misses included, so a missed context group uses up one of the
    // two penalised misses even though it adds no factor itself.
    ++missing;
    // Example: missing a subject, then a topic, then another topic group gives 0.1 × 0.3 = 0.03;
    // the third miss adds no factor.
    if (group.role != kRoleContext && missing <= kMaxPenalisedMisses) {
      penalty *= role_multiplier(group.role);
    }
    if (is_entity_group(group)) ++missing_entities;
  }
  // A candidate that misses nothing, or misses only context groups, keeps its boosted score and
  // gets no entity_penalty.
  if (penalty < 1.0) {
    hit->boosted_score = hit->boosted_score.value_or(0.0) * penalty;
    hit->entity_penalty = search::round_to_places(penalty, 4);
  }
  const int total = static_cast<int>(analysis.entity_groups.size());
  hit->concept_total = total;
  hit->concept_matches = total - missing;
  hit->entity_total = entity_total;
  hit->entity_matches = entity_total - missing_entities;
  // Because the set is sorted, the role names come out distinct and in sorted order, not in group
  // order.
  hit->matched_role_names = std::vector<std::string>(roles.begin(), roles.end());
}

// ---- Verse references ----

std::vector<std::string> verse_numbers(const std::string& question) {
  // The pattern is compiled once and shared. Example: "see SB 1.2.3 and bg 2.47" gives "1.2.3" and
  // "2.47"; "SB1.2" gives nothing because whitespace is required after the code.
  static const Regex pattern("\\b(?:sb|bg)\\s+(\\d+\\.\\d+(?:\\.\\d+)?)\\b", PCRE2_CASELESS);
  std::vector<std::string> numbers;
  RegexMatch m;
  std::size_t offset = 0;
  while (offset <= question.size() && pattern.search(question, &m, offset)) {
    std::string number(m.group(question, 1));
    if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) {
      numbers.push_back(std::move(number));
    }
    // The next search starts at the end of the match, and at least one past its start, so the loop
    // always moves forward.
    offset = std::max(m.groups[0].second, m.groups[0].first + 1);
  }
  return numbers;
}

bool title_holds_verse(std::string_view title, std::string_view number) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (number.empty()) return false;
  // Each occurrence is tried, and the search moves one byte forward each time, so a rejected
  // occurrence does not hide a later valid one in the same title.
  for (std::size_t at = title.find(number); at != std::string_view::npos;
       at = title.find(number, at + 1)) {
    const std::size_t end = at + number.size();
    bool left_ok = true;
    if (at > 0) {
      const char before = title[at - 1];
      if (is_digit(before)) left_ok = false;
      if (before == '.' && at > 1 && is_digit(title[at - 2])) left_ok = false;
    }
    const bool right_ok = end >= title.size() || !is_digit(title[end]);
    if (left_ok && right_ok) return true;
  }
  return false;
}

void sort_by_boosted_score(std::vector<FusedHit>* hits) {
  // The sort is stable, so candidates with equal boosted scores keep their earlier order; a
  // missing score sorts as 0.
  std::stable_sort(hits->begin(), hits->end(), [](const FusedHit& a, const FusedHit& b) {
    return a.boosted_score.value_or(0.0) > b.boosted_score.value_or(0.0);
  });
}

// ---- The stage ----

namespace {

// Steps 6: every document by an author whom an entity group names.
std::set<std::int64_t> named_author_docs(Database& db, const QuestionAnalysis& analysis) {
  std::set<std::int64_t> docs;
  for (const EntityGroup& group : analysis.entity_groups) {
    if (!is_entity_group(group)) continue;
    // The probe is the group's first term, or its key when the group has no terms. It is matched
    // as a lower-cased substring of author names, and only the first row returned is used.
    const std::string probe = to_lower(group.terms.empty() ? group.key : group.terms.front());
    Statement find = db.prepare("SELECT id, name FROM authors WHERE lower(name) LIKE ?1 LIMIT 1");
    find.bind(1, "%" + probe + "%");
    if (!find.step()) continue;
    const std::int64_t author_id = find.get_int(0);
    const std::string name = find.get_text(1);
    // All documents of every work linked to that author are included, in any role, whether or not
    // they are candidates.
    Statement st = db.prepare(
        "SELECT DISTINCT d.id FROM docs d JOIN work_authors wa ON wa.work_id = d.work_id"
        " WHERE wa.author_id = ?1");
    st.bind(1, author_id);
    std::size_t count = 0;
    while (st.step()) {
      docs.insert(st.get_int(0));
      ++count;
    }
    log_info(kLogService, "Author boost: " + search::quoted(name) + " (id=" +
                              std::to_string(author_id) + ") \u2192 " + std::to_string(count) +
                              " attributed docs");
  }
  return docs;
}

// Step 8: the candidate documents that hold a whole-word term of the
// primary subject's group in one of their passages.
std::set<std::int64_t> docs_containing_subject(Database& db, const EntityGroup& group,
                                               const std::vector<std::int64_t>& doc_ids) {
  // Every stored passage of each candidate document is searched, not just the candidate's own
  // passage, so a subject named elsewhere in the document still counts.
  std::vector<std::string> terms;
  for (const std::string& t : group.terms) {
    if (!t.empty()) terms.push_back(t);
  }
  std::set<std::int64_t> found;
  Statement st = db.prepare(
      "SELECT doc_id, chunk_text FROM doc_chunks WHERE doc_id IN (SELECT value FROM json_each(?1))");
  st.bind(1, ids_json(doc_ids));
  while (st.step()) {
    const std::int64_t doc = st.get_int(0);
    // Once a document is found, its remaining passages are skipped.
    if (found.count(doc)) continue;
    if (any_whole_word(lower_folded(st.get_text(1)), terms)) found.insert(doc);
  }
  log_info(kLogService, "Full-chunk PS check (" + search::quoted(group.key) + "): " +
                            std::to_string(found.size()) + "/" + std::to_string(doc_ids.size()) +
                            " docs contain subject");
  return found;
}

// Step 11: the documents of the question's verse references.
void inject_verse_documents(Database& db, const std::vector<std::string>& numbers,
                            std::vector<FusedHit>* hits,
                            std::map<std::int64_t, std::optional<std::string>>* categories) {
  std::set<std::int64_t> injected;
  for (const std::string& number : numbers) {
    // The join keeps only each document's passage with chunk_index 0, so a document without one is
    // never pulled in. LIKE only narrows the rows; title_holds_verse decides.
    Statement st = db.prepare(
        "SELECT d.id AS doc_id, d.title AS title, d.rel_path AS rel_path,"
        " d.storage_url AS storage_url, d.language AS language, d.category AS category,"
        " c.id AS chunk_id, c.chunk_index AS chunk_index, c.chunk_text AS chunk_text,"
        " c.page_number AS page_number"
        " FROM docs d JOIN doc_chunks c ON c.doc_id = d.id AND c.chunk_index = 0"
        " WHERE d.title LIKE ?1 ORDER BY d.id, c.id");
    st.bind(1, "%" + number + "%");
    std::set<std::int64_t> taken;
    // At most three documents per number; documents that are already candidates count toward the
    // three.
    while (taken.size() < kVerseDocsPerNumber && st.step()) {
      const std::int64_t doc = st.get_int("doc_id");
      if (taken.count(doc) || !title_holds_verse(st.get_text("title"), number)) continue;
      taken.insert(doc);
      auto existing = std::find_if(hits->begin(), hits->end(),
                                   [&](const FusedHit& h) { return h.doc_id == doc; });
      // An existing candidate is raised to at least the verse score in both scores instead of
      // being added a second time.
      if (existing != hits->end()) {
        existing->rerank_score = std::max(existing->rerank_score.value_or(0.0), kVerseScore);
        existing->boosted_score = std::max(existing->boosted_score.value_or(0.0), kVerseScore);
        continue;
      }
      FusedHit h;
      search::read_chunk_row(st, &h);
      h.category = st.get_optional_text("category");
      // emplace leaves a category already in the map unchanged.
      categories->emplace(doc, h.category);
      // New documents get similarity 1.0 and the fixed verse score as both their rerank and
      // boosted scores.
      h.score = 1.0;
      h.rerank_score = kVerseScore;
      h.boosted_score = kVerseScore;
      hits->push_back(std::move(h));
    }
  }
}

// Step 12: a chunk id for every candidate whose document has passages.
void fill_chunk_ids(Database& db, std::vector<FusedHit>* hits) {
  std::vector<std::int64_t> missing;
  for (const FusedHit& h : *hits) {
    if (!h.chunk_id) missing.push_back(h.doc_id);
  }
  if (missing.empty()) return;
  // Rows arrive ordered by chunk_index then id, and emplace keeps only the first row per document,
  // so each document maps to its earliest passage.
  std::map<std::int64_t, std::int64_t> first;
  Statement st = db.prepare(
      "SELECT doc_id, id FROM doc_chunks WHERE doc_id IN (SELECT value FROM json_each(?1))"
      " ORDER BY doc_id, chunk_index, id");
  st.bind(1, ids_json(missing));
  while (st.step()) first.emplace(st.get_int(0), st.get_int(1));
  for (FusedHit& h : *hits) {
    if (h.chunk_id) continue;
    auto it = first.find(h.doc_id);
    // Documents with no passages keep an empty chunk_id.
    if (it != first.end()) h.chunk_id = it->second;
  }
}

}  // namespace

ScoredCandidates rerank_and_score(const std::string& db_path, const std::string& question,
                                  const QuestionAnalysis& analysis,
                                  std::vector<FusedHit> candidates,
                                  const std::map<std::int64_t, std::string>& snippets) {
  ScoredCandidates out;
  // 1-2: the rerank query.
  const std::string query = build_rerank_query(question, analysis);

  // 3: metadata and rerank texts.
  {
    // Each block opens its own connection and closes it when the block ends, before the next step,
    // the blocking rerank included.
    Database db = get_db(db_path);
    out.metadata = read_doc_works(db, candidate_doc_ids(candidates));
  }
  for (FusedHit& h : candidates) {
    auto it = out.metadata.find(h.doc_id);
    if (it == out.metadata.end()) continue;
    const std::string prefix = cohere_prefix(it->second);
    if (!prefix.empty()) {
      // Only candidates whose work was found get the metadata header with the first 900 characters
      // of their passage; the others keep an empty cohere_text.
      h.cohere_text = prefix + "\n" + std::string(utf8_prefix(h.chunk_text, kCoherePassageChars));
    }
  }

  // 4: rerank.
  candidates = rag::rerank_chunks(query, candidates);
  log_info(kLogService, "Reranked top-5: " + hits_summary(candidates, 5));

  // 5: category map.
  {
    Database db = get_db(db_path);
    Statement st = db.prepare(
        "SELECT id, category FROM docs WHERE id IN (SELECT value FROM json_each(?1))");
    st.bind(1, ids_json(candidate_doc_ids(candidates)));
    while (st.step()) out.categories[st.get_int(0)] = st.get_optional_text(1);
  }

  // 6: documents by a named author.
  std::set<std::int64_t> author_docs;
  {
    Database db = get_db(db_path);
    author_docs = named_author_docs(db, analysis);
  }

  // 7: boosted score.
  const std::vector<std::string> words = title_words(question);
  for (FusedHit& h : candidates) {
    const bool by_author = author_docs.count(h.doc_id) > 0;
    h.boosted_score = boosted_score_of(h, words, by_author);
    h.author_boost = by_author ? kAuthorFactor : 1.0;
    auto cat = out.categories.find(h.doc_id);
    // A document the category query did not return gets an empty category.
    h.category = cat == out.categories.end() ? std::nullopt : cat->second;
  }
  sort_by_boosted_score(&candidates);
  log_info(kLogService, "Post-boost all (" + std::to_string(candidates.size()) +
                            "): " + hits_summary(candidates, candidates.size()));

  // 8: documents that hold the primary subject.
  std::set<std::int64_t> subject_docs;
  const EntityGroup* subject_group = primary_group(analysis);
  if (subject_group) {
    Database db = get_db(db_path);
    subject_docs = docs_containing_subject(db, *subject_group, candidate_doc_ids(candidates));
  }

  // 9-10: entity and concept penalty.
  if (analysis.entity_groups.size() >= 2) {
    std::vector<std::string> keys;
    for (const EntityGroup& g : analysis.entity_groups) keys.push_back(g.key);
    log_info(kLogService, "Concept-penalty active: " + search::quoted_list(keys));
    for (FusedHit& h : candidates) {
      PenaltyTexts texts;
      texts.folded_passage = lower_folded(h.chunk_text);
      texts.lower_path = to_lower(h.rel_path);
      auto snip = snippets.find(h.doc_id);
      if (snip != snippets.end()) texts.folded_snippet = lower_folded(snip->second);
      texts.contains_subject = subject_docs.count(h.doc_id) > 0;
      apply_entity_penalty(analysis, texts, &h);
    }
    sort_by_boosted_score(&candidates);
    log_info(kLogService, "Post-concept-penalty top-5: " + hits_summary(candidates, 5));
  }

  // 11-12: verse references and chunk ids.
  {
    Database db = get_db(db_path);
    const std::vector<std::string> numbers = verse_numbers(question);
    // Verse documents are added after the penalties and scored by fixed value, so they are never
    // penalised.
    if (!numbers.empty()) {
      inject_verse_documents(db, numbers, &candidates, &out.categories);
      sort_by_boosted_score(&candidates);
      log_info(kLogService, "Verse-injected refs=" + search::quoted_list(numbers) +
                                " top-5: " + hits_summary(candidates, 5));
    }
    // Chunk ids are filled last, so injected documents and the earlier candidates are covered
    // alike.
    fill_chunk_ids(db, &candidates);
  }
  out.candidates = std::move(candidates);
  return out;
}

}  // namespace ombrel::service
