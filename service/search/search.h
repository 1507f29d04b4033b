// Full-text search and phrase autocomplete routes.
//
// GET /api/search ranks documents for a query in one of three modes, first
// on the exact index (docs_fts), then adds what only the accent-folding index
// (docs_fts_nd) finds; each hit carries a highlighted snippet of the body.
// GET /api/autocomplete offers phrases cut from the bodies of documents that
// match what is being typed. Both only read; each request opens its own
// connection and closes it on every path, so handlers may run on several
// threads at once.
//
// This file holds the routes; a pass over one index is in passes.h,
// the split of a request's passes among threads and the merging of their
// hits in merge.h, the kept helper threads in threads.h, the
// text work (snippets, autocomplete queries, completions) in text.h.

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
#include "service/search/passes.h"

namespace ombrel::service {

// Adds GET /api/search and GET /api/autocomplete to `app`.
void register_search_routes(App& app);

// The 400 text for a database failure of the search query: "Search error: "
// and the database's message when the failure is an operational one (a query
// FTS5 rejects, too many bound values, a locked or unreadable file); nullopt
// for any other failure, which is the service's plain 500.
std::optional<std::string> search_error_detail(const DbError& error);

// The JSON object of a hit, members in reply order.
Json search_hit_json(const SearchHit& hit);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_SEARCH_H_
