// Full-text search and phrase autocomplete routes.
//
// The handlers parse their parameters, build the full-text query and reply;
// a search's passes run through SplitSearch (merge.h), autocomplete
// reads candidate bodies itself and cuts phrases with CompletionMatcher
// (text.h).

#include "service/search/search.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>

#include "ombrel/core/unicode.h"
#include "ombrel/search/fts_query.h"
#include "service/db/connection.h"
#include "service/http/records.h"
#include "service/http/replies.h"
#include "service/search/merge.h"
#include "service/search/text.h"
#include "service/search/threads.h"
#include "service/tree.h"

namespace ombrel::service {
namespace {

using search::build_fts_query;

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
  // The helpers start first: their connections open while the request's
  // does.
  SplitSearch passes(call.ctx.db_path, query, selected ? std::optional(filter) : std::nullopt,
                     size);
  ReadConnection connection(call.ctx.db_path);
  Database& db = connection.db();
  std::vector<SearchHit> hits;
  try {
    // One read transaction: ranking and snippets see the same rows.
    Statement own_rank = passes.begin_request_read(db);
    if (!passes.selects_nothing()) hits = passes.merged_hits(db, own_rank);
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
  app.add("GET", "/api/search", search, App::Reach::kLocal);
  // The helpers' threads beyond a few searches' worth end once the service
  // is idle.
  app.when_idle([] { PassThreads::instance().retire_idle(kIdleSearchThreads); });
  app.add("GET", "/api/autocomplete", autocomplete, App::Reach::kLocal);
}

}  // namespace ombrel::service
