// The two passes of one search request, split among threads, and the
// merging of their rows and snippets into the reply's hits.
//
// Each pass (exact, then accent-folding; passes.h) is ranked in
// pieces side by side: the request's thread ranks one piece on its own
// connection, helper threads (threads.h) the others, each on a
// connection of its own. A pass is cut into pieces by row id when the
// machine has processors to spare; bm25 depends on the whole index only, so
// a piece ranks its rows exactly as the whole pass would, and the pieces'
// best rows merge into the pass's best rows (ties in the order of the ids,
// as the index yields them). The snippets of the merged rows are then built
// by every thread that reads the same state of the file as the request, and
// only for the folding rows whose id the exact pass has not ranked, since the
// reply keeps the exact row for an id found by both. Whatever a helper could
// not do in that state (it read another one, it failed, no thread could be
// started) the request's thread does itself. The folding pass never fails
// the request: a failure of it gives no folding hits.

#ifndef OMBREL_SERVICE_SEARCH_MERGE_H_
#define OMBREL_SERVICE_SEARCH_MERGE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/core/sqlite.h"
#include "service/search/passes.h"

namespace ombrel::service {

struct SearchShare;

// One request's passes. Used by the request's thread only.
class SplitSearch {
 public:
  // Starts the helpers; they open their connections at once.
  SplitSearch(std::string db_path, std::string query, std::optional<SearchFilter> filter,
              int size);
  // Tells the helpers that the request ends, then waits until each has
  // given back its connection.
  ~SplitSearch();
  SplitSearch(const SplitSearch&) = delete;
  SplitSearch& operator=(const SplitSearch&) = delete;

  // Begins the request's read transaction on `db`, after the helpers'
  // connections have taken note of the file's state when that comes soon
  // enough, so that each can tell whether it reads the same state, and
  // reads in it what the filter selects. Returns the statement ranking the
  // request's own piece, prepared on `db`. Throws DbError of the selection.
  Statement begin_request_read(Database& db);

  // True when the request has a filter and it selects no document.
  // REQUIRES: begin_request_read returned.
  bool selects_nothing() const;

  // The merged hits of both passes: the exact pass's, then those of the
  // folding pass whose id is not yet present. REQUIRES: `own_rank` is what
  // begin_request_read(db) returned. Throws DbError of the exact pass.
  std::vector<SearchHit> merged_hits(Database& db, Statement& own_rank);

 private:
  std::shared_ptr<SearchShare> share_;
};

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_SEARCH_MERGE_H_
