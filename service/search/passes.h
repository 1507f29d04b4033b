// One pass of a search over one full-text table, and the pieces the search
// route builds its passes from: the SQL of a selection of folders and
// documents, the ranking of a pass (whole, or the rows of even or odd id),
// and the hits with their snippets.
//
// A pass ranks on the index alone first and builds snippets only for the
// rows it keeps: the snippet function is costly. Functions take the
// connection they read on; nothing here keeps state between calls, so any
// thread may call them with a connection of its own. The threads that run
// the passes of one request side by side are in threads.h, the
// request's split and the merging of the passes' rows and snippets in
// merge.h, the routes in search.h.

#ifndef OMBREL_SERVICE_SEARCH_PASSES_H_
#define OMBREL_SERVICE_SEARCH_PASSES_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/core/sqlite.h"

namespace ombrel::service {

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

// The documents a filter selects, read once for all passes of a search:
// every document; only the documents `ids` and those in or below `folders`;
// or every document but `ids` (`folders` then empty).
struct Selection {
  enum Kind { kAll = 0, kOnly = 1, kAllBut = 2 };
  Kind kind = kOnly;
  std::vector<std::int64_t> ids;
  std::vector<std::string> folders;

  // True when no document is selected.
  bool none() const { return kind == kOnly && ids.empty() && folders.empty(); }
};

// The most ids resolve_selection lists on either side.
inline constexpr std::size_t kSelectionListLimit = 1000;

// What `filter` selects. The documents inside the folders and those outside
// them (read from the folder index, range by range) are listed side by side,
// one row of each in turn, until one side is complete: that side's ids make
// the selection, so a folder holding nearly every document costs as little
// as one holding few. When both sides hold more than kSelectionListLimit
// documents the listing stops and the selection keeps the folders, whose
// documents each statement then gathers itself. Throws DbError.
Selection resolve_selection(Database& db, const SearchFilter& filter);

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
// The same restricted to `selection` (nullptr: not restricted).
std::vector<SearchHit> search_pass(Database& db, std::string_view fts_table,
                                   const std::string& query, const Selection* selection,
                                   int size);
// The same restricted to the documents `doc_ids` (nullptr: not restricted).
std::vector<SearchHit> search_pass(Database& db, std::string_view fts_table,
                                   const std::string& query,
                                   const std::vector<std::int64_t>* doc_ids, int size);

/* The pieces of the passes, for the route's split (merge.cpp). */

// The two passes of a search: the exact index, then the accent-folding one.
enum Pass { kExact = 0, kFolding = 1 };
inline const char* const kPassTable[2] = {"docs_fts", "docs_fts_nd"};

// The condition that `id_column` is selected, over ?N (the kind of a
// Selection), ?N+1 (its ids as a JSON list) and ?N+2 (its folders as a JSON
// list), N = `first`. The ids are gathered once per statement, and not at
// all for every document; with nothing bound no row is selected.
std::string selection_sql(const std::string& id_column, int first);
// Binds `selection` for selection_sql(..., first).
void bind_selection(Statement& st, int first, const Selection& selection);

// The ids of the best `size` rows of `t` matching `query` (and `selection`),
// by bm25 rank. With `join_docs` only rows that have their docs row count,
// as in the full statement; without it the index alone is read. Throws
// DbError.
std::vector<std::int64_t> rank_ids(Database& db, const std::string& t, const std::string& query,
                                   const Selection* selection, int size, bool join_docs);

// The rows `ids` of `t` with their snippets for `query`, in the order of
// `ids`, leaving out those in `skip`, into *hits. False, with `hits`
// incomplete, when an id has no docs row unless `skip_missing`, which leaves
// such ids out. Throws DbError.
bool snippet_rows(Database& db, const std::string& t, const std::string& query,
                  const std::vector<std::int64_t>& ids, const std::set<std::int64_t>& skip,
                  bool skip_missing, std::vector<SearchHit>* hits);

// The "data_version" of `db`: it changes when a transaction began after
// another connection committed since the last one.
std::int64_t data_version(Database& db);

// Snippet rows of either index on one connection, each statement prepared
// on first use.
class SnippetReader {
 public:
  SnippetReader(Database& db, const std::string& query) : db_(db), query_(query) {}
  // False when `id` has no docs row. Throws DbError.
  bool read(Pass pass, std::int64_t id, SearchHit* hit);

 private:
  Database& db_;
  const std::string& query_;
  std::optional<Statement> rows_[2];
};

// A row of a ranking: its bm25 rank (lower is better) and its id.
struct RankedRow {
  double rank;
  std::int64_t id;
};

// A piece of one pass's ranking: the whole pass, or the rows of even or of
// odd id. Cutting by the parity of the id halves the costly part of the
// ranking (bm25 is computed only for the rows the condition keeps) however
// the matches lie over the ids, as when a library's texts of one language
// were all imported at once.
enum class Piece { kWhole, kEven, kOdd };

struct PieceOfPass {
  Pass pass;
  Piece piece;
};

// The statement giving the best `size` rows of `piece` matching `query` by
// bm25 rank, read on the index alone; when `selected`, of the rows of a
// Selection that the caller binds with bind_piece_selection before the first
// step (so the statement can be prepared before the selection is known).
// Rows of equal rank come in the order of their ids, as in the whole
// statement, where the index yields them in that order. Throws DbError.
Statement prepare_piece(Database& db, PieceOfPass piece, const std::string& query,
                        bool selected, int size);
// Binds `selection` to a prepare_piece statement prepared with `selected`.
void bind_piece_selection(Statement& rank, const Selection& selection);
// The rows of a prepare_piece statement, stepped to its end.
std::vector<RankedRow> ranked_rows(Statement& rank);
// prepare_piece, its selection and ranked_rows in one.
std::vector<RankedRow> rank_piece(Database& db, PieceOfPass piece, const std::string& query,
                                  const Selection* selection, int size);

// The ids of the best `size` of `rows`, gathered from the pieces of one
// pass: by rank, then by id.
std::vector<std::int64_t> best_ids(std::vector<RankedRow> rows, int size);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_SEARCH_PASSES_H_
