// Full-text search and phrase autocomplete routes.

#include "service/search.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <set>
#include <system_error>

#include "ombrel/core/unicode.h"
#include "ombrel/search/fts_query.h"
#include "service/db/connection.h"
#include "service/http/records.h"
#include "service/http/replies.h"
#include "service/search_text.h"
#include "service/tree.h"

namespace ombrel::service {
namespace {

using search::build_fts_query;

// Tokens of context around the matched terms in a snippet.
constexpr int kSnippetTokens = 64;
// Candidate bodies read per completion asked for.
constexpr int kBodiesPerCompletion = 50;

// "`column` IN (?N, ?N+1, ...)": `count` parameters numbered from `first`.
std::string id_list_sql(const std::string& column, std::size_t count, int first) {
  std::string sql = column + " IN (";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) sql += ", ";
    sql += "?" + std::to_string(first + static_cast<int>(i));
  }
  return sql + ")";
}

// The pieces of `text` split at `separator`, each trimmed, empty ones
// dropped. REQUIRES: `text` is valid UTF-8.
std::vector<std::string> split_list(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = strip_space(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// A whole number written in decimal with an optional sign.
bool parse_id(const std::string& text, std::int64_t* out) {
  if (text.empty()) return false;
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return false;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0) return false;
  *out = v;
  return true;
}

// The accent-folding pass of one request, on docs_fts_nd, on a connection
// of its own, in another thread when one can be started. It ranks at once;
// the rows it then gives snippets to are only those that the exact pass has
// not ranked, since the reply keeps the exact pass's row for an id found by
// both. It never fails: a failure gives no hits, since this pass only adds
// to the exact one.
class FoldingPass {
 public:
  FoldingPass(std::string db_path, std::string query, std::optional<SearchFilter> filter,
              int size);
  // Waits for the pass to end; tells it first that no exact ids will come.
  ~FoldingPass();
  FoldingPass(const FoldingPass&) = delete;
  FoldingPass& operator=(const FoldingPass&) = delete;

  // Hands over the ids the exact pass ranked, which the pass leaves out.
  // Only the first call counts.
  void exact_ranked(const std::vector<std::int64_t>& ids);
  // The pass's hits, the exact pass's ids left out. REQUIRES: exact_ranked
  // was called. Call once.
  std::vector<SearchHit> hits();

 private:
  void tell(std::optional<std::vector<std::int64_t>> ids);

  std::promise<std::optional<std::vector<std::int64_t>>> exact_;
  bool told_ = false;
  std::future<std::vector<SearchHit>> hits_;
};

// The merged hits of both passes: the exact pass's, then those of the
// folding pass whose id is not yet present. Throws DbError of the exact pass.
std::vector<SearchHit> exact_and_folding_hits(Database& db, const std::string& query,
                                              const SearchFilter* filter, int size,
                                              FoldingPass* folding);

void search(Call& call) {
  static const Record record = {
      required("q", FieldType::kText),
      optional("mode", FieldType::kText, search::kModeAllWords),
      optional("folder", FieldType::kTextList, Json::array()),
      optional("doc", FieldType::kIntList, Json::array()),
      bounded(optional("size", FieldType::kInt, 20), 1, 100),
  };
  Json params;
  if (!read_query(call, record, &params)) return;
  const std::string q = params["q"].get<std::string>();
  const std::string mode = params["mode"].get<std::string>();
  if (is_blank(to_valid_utf8(q))) {
    Json empty = Json::object();
    empty["results"] = Json::array();
    empty["total"] = 0;
    reply_json(call.res, empty);
    return;
  }
  const std::string query = build_fts_query(q, mode);
  const int size = params["size"].get<int>();
  const auto folders = params["folder"].get<std::vector<std::string>>();
  const auto docs = params["doc"].get<std::vector<std::int64_t>>();

  // A selection narrows the search to its documents, also when it holds
  // none; only no selection at all searches the whole library.
  const bool selected = !folders.empty() || !docs.empty();
  const SearchFilter filter{folders, docs};
  // Ranking costs the same on both indexes: the accent-folding pass starts
  // first, on its own connection, and runs beside the exact one.
  FoldingPass folding(call.ctx.db_path, query, selected ? std::optional(filter) : std::nullopt,
                      size);
  Database db = get_db(call.ctx);
  // One read transaction: ranking and snippets see the same rows.
  db.exec("BEGIN");
  std::vector<SearchHit> hits;
  try {
    if (!selected || filter_selects_any(db, filter)) {
      hits = exact_and_folding_hits(db, query, selected ? &filter : nullptr, size, &folding);
    }
  } catch (const DbError& e) {
    std::optional<std::string> detail = search_error_detail(e);
    if (!detail) throw;
    reply_detail(call.res, 400, *detail);
    return;
  }
  db.rollback();

  Json results = Json::array();
  for (const SearchHit& h : hits) results.push_back(search_hit_json(h));
  Json body = Json::object();
  body["results"] = std::move(results);
  body["total"] = hits.size();
  body["query"] = q;
  body["mode"] = mode;
  reply_json(call.res, body);
}

// The completion phrases for `q`; throws on any failure of the database or
// of the filter values.
std::vector<std::string> completions(Database& db, const std::string& q, int limit,
                                     const std::string& folders_text,
                                     const std::string& docs_text) {
  std::vector<std::string> phrases;
  const std::vector<std::string> pieces = autocomplete_pieces(q);
  if (pieces.empty()) return phrases;
  const std::vector<std::string> folders = split_list(to_valid_utf8(folders_text), ',');
  std::vector<std::int64_t> ids;
  for (const std::string& piece : split_list(to_valid_utf8(docs_text), ',')) {
    std::int64_t id = 0;
    if (!parse_id(piece, &id)) throw std::invalid_argument("document id is not a number");
    ids.push_back(id);
  }
  std::string sql =
      "SELECT d.body FROM docs_fts JOIN docs d ON d.id = docs_fts.rowid "
      "WHERE docs_fts MATCH ?1";
  if (!folders.empty() || !ids.empty()) {
    std::vector<std::string> alternatives;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      int path = 3 + 2 * static_cast<int>(i);
      alternatives.push_back(descendant_or_self_sql("d.folder_path", path, path + 1));
    }
    if (!ids.empty()) {
      alternatives.push_back(
          id_list_sql("d.id", ids.size(), 3 + 2 * static_cast<int>(folders.size())));
    }
    sql += " AND (";
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
      if (i > 0) sql += " OR ";
      sql += alternatives[i];
    }
    sql += ")";
  }
  sql += " ORDER BY docs_fts.rowid LIMIT ?2";
  Statement st = db.prepare(sql);
  st.bind(1, build_autocomplete_query(pieces));
  st.bind(2, static_cast<std::int64_t>(limit) * kBodiesPerCompletion);
  int pos = 3;
  for (const std::string& folder : folders) {
    st.bind(pos++, folder);
    st.bind(pos++, descendant_pattern(folder));
  }
  for (std::int64_t id : ids) st.bind(pos++, id);

  CompletionMatcher matcher(pieces, q);
  if (!matcher.ok()) throw std::invalid_argument("no completion pattern for the typed text");
  const auto wanted = static_cast<std::size_t>(limit);
  while (phrases.size() < wanted && st.step()) matcher.scan(st.get_text(0), wanted, &phrases);
  return phrases;
}

void autocomplete(Call& call) {
  static const Record record = {
      required("q", FieldType::kText),
      bounded(optional("limit", FieldType::kInt, 5), 1, 10),
      optional("folders", FieldType::kText, ""),
      optional("docs", FieldType::kText, ""),
  };
  Json params;
  if (!read_query(call, record, &params)) return;
  const std::string q = params["q"].get<std::string>();
  if (code_point_count(to_valid_utf8(q)) < 2) {
    Json errors = Json::array();
    errors.push_back(error_entry("query", "q", "ensure this value has at least 2 characters",
                                 "value_error.any_str.min_length"));
    reply_validation(call.res, errors);
    return;
  }
  Database db = get_db(call.ctx);
  std::vector<std::string> phrases;
  try {
    phrases = completions(db, q, params["limit"].get<int>(), params["folders"].get<std::string>(),
                          params["docs"].get<std::string>());
  } catch (const std::exception&) {
    phrases.clear();  // completions are a help while typing: any failure offers none
  }
  Json list = Json::array();
  for (const std::string& p : phrases) {
    Json item = Json::object();
    item["phrase"] = p;
    list.push_back(std::move(item));
  }
  reply_json(call.res, list);
}

}  // namespace

std::optional<std::string> search_error_detail(const DbError& error) {
  switch (error.code() & 0xFF) {
    case SQLITE_ERROR: case SQLITE_PERM: case SQLITE_ABORT: case SQLITE_BUSY:
    case SQLITE_LOCKED: case SQLITE_READONLY: case SQLITE_INTERRUPT: case SQLITE_IOERR:
    case SQLITE_FULL: case SQLITE_CANTOPEN: case SQLITE_PROTOCOL: case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return std::string("Search error: ") + error.what();
    default:
      return std::nullopt;
  }
}

std::vector<std::int64_t> resolve_folder_descendants(Database& db,
                                                     const std::vector<std::string>& folders) {
  std::vector<std::int64_t> ids;
  if (folders.empty()) return ids;
  Statement st = db.prepare("SELECT id FROM docs WHERE " +
                            descendant_or_self_sql("folder_path", 1, 2) + " ORDER BY id");
  for (const std::string& folder : folders) {
    st.reset();
    st.bind(1, folder);
    st.bind(2, descendant_pattern(folder));
    while (st.step()) ids.push_back(st.get_int(0));
  }
  return ids;
}

namespace {

// The ids that `filter` selects, as a subquery over two JSON lists bound at
// ?N (the folder paths) and ?N+1 (the document ids). Each folder is two
// reads of the folder index (the folder itself, then the range of what lies
// below it), so the statement costs the same whatever number of documents
// the folders hold.
std::string filter_ids_sql(int first) {
  const std::string folders = "json_each(?" + std::to_string(first) + ")";
  const std::string ids = "json_each(?" + std::to_string(first + 1) + ")";
  return "SELECT d.id FROM " + folders + " AS f CROSS JOIN docs AS d ON d.folder_path = f.value"
         " UNION ALL SELECT d.id FROM " + folders + " AS f CROSS JOIN docs AS d ON " +
         "(d.folder_path >= f.value || '/' AND d.folder_path < f.value || '0')"
         " UNION ALL SELECT value FROM " + ids;
}

void bind_filter(Statement& st, int first, const SearchFilter& filter) {
  st.bind(first, json_text(Json(filter.folders)));
  st.bind(first + 1, json_text(Json(filter.doc_ids)));
}

// The ids of the best `size` rows of `t` matching ?1 (and the filter, from
// ?3 on), by bm25 rank. With `join_docs` only rows that have their docs row
// count, as in the full statement; without it the index alone is read, which
// spares a docs page read for every match.
std::vector<std::int64_t> rank_ids(Database& db, const std::string& t, const std::string& query,
                                   const SearchFilter* filter, int size, bool join_docs) {
  std::string sql = "SELECT " + t + ".rowid FROM " + t +
                    (join_docs ? " JOIN docs d ON d.id = " + t + ".rowid" : "") + " WHERE " + t +
                    " MATCH ?1";
  if (filter != nullptr) {
    // The unary plus keeps the condition away from the full-text table:
    // offered to it, the ids would become one index lookup each, every one
    // evaluating the whole query again. Here the matches are checked against
    // the ids, gathered once.
    sql += " AND +" + (join_docs ? std::string("d.id") : t + ".rowid") + " IN (" +
           filter_ids_sql(3) + ")";
  }
  sql += " ORDER BY bm25(" + t + ") LIMIT ?2";
  Statement rank = db.prepare(sql);
  rank.bind(1, query);
  rank.bind(2, size);
  if (filter != nullptr) bind_filter(rank, 3, *filter);
  std::vector<std::int64_t> ranked;
  while (rank.step()) ranked.push_back(rank.get_int(0));
  return ranked;
}

// The rows `ids` of `t` with their snippets for ?1 `query`, in the order of
// `ids`, leaving out those in `skip`. False, with `hits` incomplete, when an
// id has no docs row (an index out of step with docs) unless `skip_missing`,
// which leaves such ids out.
bool snippet_rows(Database& db, const std::string& t, const std::string& query,
                  const std::vector<std::int64_t>& ids, const std::set<std::int64_t>& skip,
                  bool skip_missing, std::vector<SearchHit>* hits) {
  hits->clear();
  if (std::all_of(ids.begin(), ids.end(), [&](std::int64_t id) { return skip.count(id) > 0; })) {
    return true;
  }
  Statement row = db.prepare("SELECT d.id, d.title, d.folder_path, d.rel_path, snippet(" + t +
                             ", 1, ?3, ?4, '...', " + std::to_string(kSnippetTokens) +
                             ") AS snippet FROM " + t + " JOIN docs d ON d.id = " + t +
                             ".rowid WHERE " + t + " MATCH ?1 AND " + t + ".rowid = ?2");
  row.bind(1, query);
  row.bind(3, kMarkOpen);
  row.bind(4, kMarkClose);
  for (std::int64_t id : ids) {
    if (skip.count(id) > 0) continue;
    row.reset();
    row.bind(2, id);
    if (!row.step()) {
      if (skip_missing) continue;
      return false;
    }
    SearchHit hit;
    hit.id = row.get_int("id");
    hit.title = row.get_text("title");
    hit.folder_path = row.get_optional_text("folder_path");
    hit.rel_path = row.get_text("rel_path");
    hit.snippet_html = snippet_html(strip_md(row.get_text("snippet")));
    hits->push_back(std::move(hit));
  }
  return true;
}

}  // namespace

bool filter_selects_any(Database& db, const SearchFilter& filter) {
  Statement st = db.prepare("SELECT EXISTS (" + filter_ids_sql(1) + ")");
  bind_filter(st, 1, filter);
  return st.step() && st.get_int(0) != 0;
}

std::vector<SearchHit> search_pass(Database& db, std::string_view fts_table,
                                   const std::string& query,
                                   const std::vector<std::int64_t>* doc_ids, int size) {
  if (doc_ids == nullptr) return search_pass(db, fts_table, query, static_cast<const SearchFilter*>(nullptr), size);
  const SearchFilter filter{{}, *doc_ids};
  return search_pass(db, fts_table, query, &filter, size);
}

std::vector<SearchHit> search_pass(Database& db, std::string_view fts_table,
                                   const std::string& query, const SearchFilter* filter,
                                   int size) {
  const std::string t(fts_table);
  // Rank first, on the index alone: the snippet function is costly and the
  // straightforward statement would build one for every match (and read its
  // docs row) before the limit applies. Snippets follow for the rows kept.
  std::vector<SearchHit> hits;
  if (!snippet_rows(db, t, query, rank_ids(db, t, query, filter, size, false), {}, false,
                    &hits)) {
    snippet_rows(db, t, query, rank_ids(db, t, query, filter, size, true), {}, true, &hits);
  }
  return hits;
}

namespace {

FoldingPass::FoldingPass(std::string db_path, std::string query,
                         std::optional<SearchFilter> filter, int size) {
  auto pass = [db_path = std::move(db_path), query = std::move(query), filter = std::move(filter),
               size, exact = exact_.get_future()]() mutable -> std::vector<SearchHit> {
    const std::string t = "docs_fts_nd";
    try {
      Database db = get_db(db_path);
      db.exec("BEGIN");
      const SearchFilter* f = filter ? &*filter : nullptr;
      if (f != nullptr && !filter_selects_any(db, *f)) return {};
      std::vector<std::int64_t> ranked = rank_ids(db, t, query, f, size, false);
      const std::optional<std::vector<std::int64_t>> exact_ids = exact.get();
      if (!exact_ids) return {};
      const std::set<std::int64_t> skip(exact_ids->begin(), exact_ids->end());
      std::vector<SearchHit> hits;
      if (!snippet_rows(db, t, query, ranked, skip, false, &hits)) {
        snippet_rows(db, t, query, rank_ids(db, t, query, f, size, true), skip, true, &hits);
      }
      return hits;
    } catch (const std::exception&) {
      return {};
    }
  };
  try {
    hits_ = std::async(std::launch::async, std::move(pass));
  } catch (const std::system_error&) {
    // No thread to spare: the pass runs when its hits are asked for, by then
    // with the exact ids at hand.
    hits_ = std::async(std::launch::deferred, std::move(pass));
  }
}

FoldingPass::~FoldingPass() { tell(std::nullopt); }

void FoldingPass::tell(std::optional<std::vector<std::int64_t>> ids) {
  if (told_) return;
  told_ = true;
  exact_.set_value(std::move(ids));
}

void FoldingPass::exact_ranked(const std::vector<std::int64_t>& ids) { tell(ids); }

std::vector<SearchHit> FoldingPass::hits() { return hits_.get(); }

std::vector<SearchHit> exact_and_folding_hits(Database& db, const std::string& query,
                                              const SearchFilter* filter, int size,
                                              FoldingPass* folding) {
  const std::string t = "docs_fts";
  std::vector<std::int64_t> ranked = rank_ids(db, t, query, filter, size, false);
  folding->exact_ranked(ranked);
  std::vector<SearchHit> hits;
  std::vector<SearchHit> folded;
  if (snippet_rows(db, t, query, ranked, {}, false, &hits)) {
    folded = folding->hits();
  } else {
    // Index rows without their document: the exact hits are those ranked
    // with the join, so the ids the folding pass left out were not the
    // final ones. It runs again here, whole, on this connection.
    snippet_rows(db, t, query, rank_ids(db, t, query, filter, size, true), {}, true, &hits);
    try {
      folded = search_pass(db, "docs_fts_nd", query, filter, size);
    } catch (const std::exception&) {
      folded.clear();
    }
  }
  std::set<std::int64_t> seen;
  for (const SearchHit& h : hits) seen.insert(h.id);
  for (SearchHit& h : folded) {
    if (seen.insert(h.id).second) hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace

Json search_hit_json(const SearchHit& hit) {
  Json j = Json::object();
  j["id"] = hit.id;
  j["title"] = hit.title;
  j["folder_path"] = hit.folder_path ? Json(*hit.folder_path) : Json(nullptr);
  j["rel_path"] = hit.rel_path;
  j["snippet_html"] = hit.snippet_html;
  return j;
}

void register_search_routes(App& app) {
  app.add("GET", "/api/search", search);
  app.add("GET", "/api/autocomplete", autocomplete);
}

}  // namespace ombrel::service
