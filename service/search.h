// Full-text search and phrase autocomplete routes.
//
// GET /api/search ranks documents for a query in one of three modes, first
// on the exact index (docs_fts), then adds what only the accent-folding index
// (docs_fts_nd) finds; each hit carries a highlighted snippet of the body.
// GET /api/autocomplete offers phrases cut from the bodies of documents that
// match what is being typed. Both only read; each request opens its own
// connection and closes it on every path, so handlers may run on several
// threads at once.

#ifndef OMBREL_SERVICE_SEARCH_H_
#define OMBREL_SERVICE_SEARCH_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/core/json_text.h"
#include "ombrel/core/sqlite.h"
#include "service/http/app.h"

namespace ombrel::service {

// Adds GET /api/search and GET /api/autocomplete to `app`.
void register_search_routes(App& app);

// The 400 text for a database failure of the search query: "Search error: "
// and the database's message when the failure is an operational one (a query
// FTS5 rejects, too many bound values, a locked or unreadable file); nullopt
// for any other failure, which is the service's plain 500.
std::optional<std::string> search_error_detail(const DbError& error);

// The ids of all documents whose folder is one of `folders` or lies below one
// of them (path followed by "/", compared exactly), folder by folder in the
// given order; an id can occur more than once. Empty for no folders. Throws
// DbError.
std::vector<std::int64_t> resolve_folder_descendants(Database& db,
                                                     const std::vector<std::string>& folders);

// A selection that narrows a search: the documents whose folder is one of
// `folders` or lies below one of them (path followed by "/", compared
// exactly), and the documents `doc_ids`.
struct SearchFilter {
  std::vector<std::string> folders;
  std::vector<std::int64_t> doc_ids;
};

// True when `filter` selects at least one document. Throws DbError.
bool filter_selects_any(Database& db, const SearchFilter& filter);

// One hit of a search pass.
struct SearchHit {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::string> folder_path;
  std::string rel_path;
  std::string snippet_html;
};

// One pass of the search over the full-text table `fts_table` ("docs_fts" or
// "docs_fts_nd"): the rows matching `query`, restricted to `filter` unless it
// is nullptr, best bm25 rank first, at most `size`. The rows are ranked
// first and only the returned ones get a snippet. Throws DbError.
std::vector<SearchHit> search_pass(Database& db, std::string_view fts_table,
                                   const std::string& query, const SearchFilter* filter,
                                   int size);
// The same restricted to the documents `doc_ids` (nullptr: not restricted).
std::vector<SearchHit> search_pass(Database& db, std::string_view fts_table,
                                   const std::string& query,
                                   const std::vector<std::int64_t>* doc_ids, int size);

Json search_hit_json(const SearchHit& hit);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_SEARCH_H_
