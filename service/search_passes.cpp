// One pass of a search over one full-text table.

#include "service/search_passes.h"

#include <algorithm>

#include "ombrel/core/json_text.h"
#include "service/search_text.h"
#include "service/tree.h"

namespace ombrel::service {
namespace {

// Tokens of context around the matched terms in a snippet.
constexpr int kSnippetTokens = 64;

// The statement giving one row of `t` with its snippet for `query`: the
// row id is bound at ?2.
Statement snippet_statement(Database& db, const std::string& t, const std::string& query) {
  Statement row = db.prepare("SELECT d.id, d.title, d.folder_path, d.rel_path, snippet(" + t +
                             ", 1, ?3, ?4, '...', " + std::to_string(kSnippetTokens) +
                             ") AS snippet FROM " + t + " JOIN docs d ON d.id = " + t +
                             ".rowid WHERE " + t + " MATCH ?1 AND " + t + ".rowid = ?2");
  row.bind(1, query);
  row.bind(3, kMarkOpen);
  row.bind(4, kMarkClose);
  return row;
}

// The hit of row `id` by `row` (a snippet_statement); false when the row
// has no docs row (an index out of step with docs).
bool read_snippet_row(Statement& row, std::int64_t id, SearchHit* hit) {
  row.reset();
  row.bind(2, id);
  if (!row.step()) return false;
  hit->id = row.get_int("id");
  hit->title = row.get_text("title");
  hit->folder_path = row.get_optional_text("folder_path");
  hit->rel_path = row.get_text("rel_path");
  hit->snippet_html = snippet_html(strip_md(row.get_text("snippet")));
  return true;
}

}  // namespace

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

// Each folder is two reads of the folder index (the folder itself, then the
// range of what lies below it), so the statement costs the same whatever
// number of documents the folders hold.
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

// Without `join_docs` the index alone is read, which spares a docs page
// read for every match. The query is bound at ?1, the limit at ?2, the
// filter from ?3 on.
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

bool snippet_rows(Database& db, const std::string& t, const std::string& query,
                  const std::vector<std::int64_t>& ids, const std::set<std::int64_t>& skip,
                  bool skip_missing, std::vector<SearchHit>* hits) {
  hits->clear();
  if (std::all_of(ids.begin(), ids.end(), [&](std::int64_t id) { return skip.count(id) > 0; })) {
    return true;
  }
  Statement row = snippet_statement(db, t, query);
  for (std::int64_t id : ids) {
    if (skip.count(id) > 0) continue;
    SearchHit hit;
    if (!read_snippet_row(row, id, &hit)) {
      if (skip_missing) continue;
      return false;
    }
    hits->push_back(std::move(hit));
  }
  return true;
}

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

std::int64_t data_version(Database& db) { return db.query_int("PRAGMA data_version").value_or(0); }

bool SnippetReader::read(Pass pass, std::int64_t id, SearchHit* hit) {
  if (!rows_[pass]) rows_[pass].emplace(snippet_statement(db_, kPassTable[pass], query_));
  return read_snippet_row(*rows_[pass], id, hit);
}

Statement prepare_piece(Database& db, PieceOfPass piece, const std::string& query,
                        const SearchFilter* filter, int size) {
  const std::string t = kPassTable[piece.pass];
  std::string sql = "SELECT " + t + ".rowid, bm25(" + t + ") AS score FROM " + t + " WHERE " +
                    t + " MATCH ?1";
  // As in rank_ids, the unary plus keeps the filter away from the index.
  if (filter != nullptr) sql += " AND +" + t + ".rowid IN (" + filter_ids_sql(3) + ")";
  if (piece.piece != Piece::kWhole) {
    sql += " AND (" + t + ".rowid & 1) = " + (piece.piece == Piece::kOdd ? "1" : "0");
  }
  sql += " ORDER BY score LIMIT ?2";
  Statement rank = db.prepare(sql);
  rank.bind(1, query);
  rank.bind(2, size);
  if (filter != nullptr) bind_filter(rank, 3, *filter);
  return rank;
}

std::vector<RankedRow> ranked_rows(Statement& rank) {
  std::vector<RankedRow> rows;
  while (rank.step()) rows.push_back({rank.get_double(1), rank.get_int(0)});
  return rows;
}

std::vector<RankedRow> rank_piece(Database& db, PieceOfPass piece, const std::string& query,
                                  const SearchFilter* filter, int size) {
  Statement rank = prepare_piece(db, piece, query, filter, size);
  return ranked_rows(rank);
}

std::vector<std::int64_t> best_ids(std::vector<RankedRow> rows, int size) {
  std::sort(rows.begin(), rows.end(), [](const RankedRow& a, const RankedRow& b) {
    return a.rank < b.rank || (a.rank == b.rank && a.id < b.id);
  });
  std::vector<std::int64_t> ids;
  for (const RankedRow& row : rows) {
    if (static_cast<int>(ids.size()) == size) break;
    ids.push_back(row.id);
  }
  return ids;
}

}  // namespace ombrel::service
