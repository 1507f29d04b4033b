// One pass of a search over one full-text table.

#include "service/search/passes.h"

#include <algorithm>
#include <map>
#include <utility>

#include "ombrel/core/json_text.h"
#include "service/search/text.h"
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

// A stretch of the folder index: the documents whose folder_path meets
// `condition`, with `bounds` bound at ?1 and ?2.
struct KeyRange {
  std::string condition;
  std::vector<std::string> bounds;
};

// Lists the ids of the documents of `ranges`, one row at a time, each range
// in turn; statements of the same condition are prepared once.
class RangeLister {
 public:
  RangeLister(Database& db, std::vector<KeyRange> ranges) : db_(db), ranges_(std::move(ranges)) {}

  // Appends the next id to *ids; false once every range is listed.
  bool next(std::vector<std::int64_t>* ids) {
    for (;;) {
      if (current_ == nullptr) {
        if (at_ == ranges_.size()) return false;
        const KeyRange& range = ranges_[at_++];
        auto it = statements_.find(range.condition);
        if (it == statements_.end()) {
          it = statements_
                   .emplace(range.condition,
                            db_.prepare("SELECT id FROM docs WHERE " + range.condition))
                   .first;
        }
        current_ = &it->second;
        current_->reset();
        for (std::size_t i = 0; i < range.bounds.size(); ++i) {
          current_->bind(static_cast<int>(i) + 1, range.bounds[i]);
        }
      }
      if (current_->step()) {
        ids->push_back(current_->get_int(0));
        return true;
      }
      current_ = nullptr;
    }
  }

 private:
  Database& db_;
  std::vector<KeyRange> ranges_;
  std::size_t at_ = 0;
  std::map<std::string, Statement> statements_;
  Statement* current_ = nullptr;
};

// The parts of the folder index that `folders` select, in key order, and
// the parts between them (the gaps), together all of the index. A folder
// selects its own path and the paths beginning with it and "/", which are
// the range from path + "/" up to path + "0" ('0' follows '/'): those ranges
// are nested or apart, and a path inside a kept range is no part of its own.
void folder_key_ranges(std::vector<std::string> folders, std::vector<KeyRange>* inside,
                       std::vector<KeyRange>* gaps) {
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  std::vector<std::string> lows;
  for (const std::string& f : folders) lows.push_back(f + "/");
  std::sort(lows.begin(), lows.end());
  std::vector<std::pair<std::string, std::string>> ranges;  // [low, high)
  for (const std::string& low : lows) {
    if (!ranges.empty() && low < ranges.back().second) continue;  // nested
    ranges.emplace_back(low, low.substr(0, low.size() - 1) + "0");
  }
  // Each part: its lowest key, and its highest (a path alone) or its end.
  struct Part {
    std::string low;
    std::string high;
    bool point;
  };
  std::vector<Part> parts;
  for (const auto& [low, high] : ranges) parts.push_back({low, high, false});
  for (const std::string& f : folders) {
    const bool covered = std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) {
      return r.first <= f && f < r.second;
    });
    if (!covered) parts.push_back({f, f, true});
  }
  std::sort(parts.begin(), parts.end(),
            [](const Part& a, const Part& b) { return a.low < b.low; });
  gaps->push_back({"folder_path IS NULL", {}});
  const Part* before = nullptr;
  for (const Part& part : parts) {
    if (part.point) {
      inside->push_back({"folder_path = ?1", {part.low}});
    } else {
      inside->push_back({"folder_path >= ?1 AND folder_path < ?2", {part.low, part.high}});
    }
    if (before == nullptr) {
      gaps->push_back({"folder_path < ?1", {part.low}});
    } else {
      gaps->push_back({std::string("folder_path ") + (before->point ? ">" : ">=") +
                           " ?1 AND folder_path < ?2",
                       {before->high, part.low}});
    }
    before = &part;
  }
  if (before != nullptr) {
    gaps->push_back({std::string("folder_path ") + (before->point ? ">" : ">=") + " ?1",
                     {before->high}});
  }
}

}  // namespace

Selection resolve_selection(Database& db, const SearchFilter& filter) {
  Selection selection;
  selection.ids = filter.doc_ids;
  if (filter.folders.empty()) return selection;
  std::vector<KeyRange> inside_ranges;
  std::vector<KeyRange> gap_ranges;
  folder_key_ranges(filter.folders, &inside_ranges, &gap_ranges);
  RangeLister inside(db, std::move(inside_ranges));
  RangeLister outside(db, std::move(gap_ranges));
  std::vector<std::int64_t> outside_ids;
  for (std::size_t listed = 0;; ++listed) {
    if (listed == kSelectionListLimit) {
      // Both sides are long: the statements gather the folders' documents.
      selection.ids = filter.doc_ids;
      selection.folders = filter.folders;
      return selection;
    }
    if (!inside.next(&selection.ids)) return selection;
    if (!outside.next(&outside_ids)) break;
  }
  // Every document but those outside the folders, less the ones named.
  const std::set<std::int64_t> named(filter.doc_ids.begin(), filter.doc_ids.end());
  selection.ids.clear();
  for (std::int64_t id : outside_ids) {
    if (named.count(id) == 0) selection.ids.push_back(id);
  }
  selection.kind = selection.ids.empty() ? Selection::kAll : Selection::kAllBut;
  return selection;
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

// Each folder is two reads of the folder index (the folder itself, then the
// range of what lies below it), so the statement costs the same whatever
// number of documents the folders hold.
std::string selection_sql(const std::string& id_column, int first) {
  const std::string kind = "?" + std::to_string(first);
  const std::string ids = "json_each(?" + std::to_string(first + 1) + ")";
  const std::string folders = "json_each(?" + std::to_string(first + 2) + ")";
  return "(" + kind + " = 0 OR (" + id_column + " IN (SELECT value FROM " + ids +
         " UNION ALL SELECT d.id FROM " + folders +
         " AS f CROSS JOIN docs AS d ON d.folder_path = f.value"
         " UNION ALL SELECT d.id FROM " + folders + " AS f CROSS JOIN docs AS d ON" +
         " (d.folder_path >= f.value || '/' AND d.folder_path < f.value || '0'))) = (" + kind +
         " = 1))";
}

void bind_selection(Statement& st, int first, const Selection& selection) {
  st.bind(first, static_cast<int>(selection.kind));
  const bool all = selection.kind == Selection::kAll;
  st.bind(first + 1, all ? std::string("[]") : json_text(Json(selection.ids)));
  st.bind(first + 2, all ? std::string("[]") : json_text(Json(selection.folders)));
}

// Without `join_docs` the index alone is read, which spares a docs page
// read for every match. The query is bound at ?1, the limit at ?2, the
// selection from ?3 on.
std::vector<std::int64_t> rank_ids(Database& db, const std::string& t, const std::string& query,
                                   const Selection* selection, int size, bool join_docs) {
  std::string sql = "SELECT " + t + ".rowid FROM " + t +
                    (join_docs ? " JOIN docs d ON d.id = " + t + ".rowid" : "") + " WHERE " + t +
                    " MATCH ?1";
  if (selection != nullptr) {
    // The unary plus keeps the condition away from the full-text table:
    // offered to it, the ids would become one index lookup each, every one
    // evaluating the whole query again. Here the matches are checked against
    // the ids, gathered once.
    sql += " AND " + selection_sql("+" + (join_docs ? std::string("d.id") : t + ".rowid"), 3);
  }
  sql += " ORDER BY bm25(" + t + ") LIMIT ?2";
  Statement rank = db.prepare(sql);
  rank.bind(1, query);
  rank.bind(2, size);
  if (selection != nullptr) bind_selection(rank, 3, *selection);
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

std::vector<SearchHit> search_pass(Database& db, std::string_view fts_table,
                                   const std::string& query,
                                   const std::vector<std::int64_t>* doc_ids, int size) {
  if (doc_ids == nullptr) return search_pass(db, fts_table, query, static_cast<const Selection*>(nullptr), size);
  const Selection selection{Selection::kOnly, *doc_ids};
  return search_pass(db, fts_table, query, &selection, size);
}

std::vector<SearchHit> search_pass(Database& db, std::string_view fts_table,
                                   const std::string& query, const SearchFilter* filter,
                                   int size) {
  if (filter == nullptr) return search_pass(db, fts_table, query, static_cast<const Selection*>(nullptr), size);
  const Selection selection = resolve_selection(db, *filter);
  return search_pass(db, fts_table, query, &selection, size);
}

std::vector<SearchHit> search_pass(Database& db, std::string_view fts_table,
                                   const std::string& query, const Selection* selection,
                                   int size) {
  const std::string t(fts_table);
  // Rank first, on the index alone: the snippet function is costly and the
  // straightforward statement would build one for every match (and read its
  // docs row) before the limit applies. Snippets follow for the rows kept.
  std::vector<SearchHit> hits;
  if (!snippet_rows(db, t, query, rank_ids(db, t, query, selection, size, false), {}, false,
                    &hits)) {
    snippet_rows(db, t, query, rank_ids(db, t, query, selection, size, true), {}, true, &hits);
  }
  return hits;
}

std::int64_t data_version(Database& db) { return db.query_int("PRAGMA data_version").value_or(0); }

bool SnippetReader::read(Pass pass, std::int64_t id, SearchHit* hit) {
  if (!rows_[pass]) rows_[pass].emplace(snippet_statement(db_, kPassTable[pass], query_));
  return read_snippet_row(*rows_[pass], id, hit);
}

Statement prepare_piece(Database& db, PieceOfPass piece, const std::string& query,
                        bool selected, int size) {
  const std::string t = kPassTable[piece.pass];
  std::string sql = "SELECT " + t + ".rowid, bm25(" + t + ") AS score FROM " + t + " WHERE " +
                    t + " MATCH ?1";
  // As in rank_ids, the unary plus keeps the selection away from the index.
  if (selected) sql += " AND " + selection_sql("+" + t + ".rowid", 3);
  if (piece.piece != Piece::kWhole) {
    sql += " AND (" + t + ".rowid & 1) = " + (piece.piece == Piece::kOdd ? "1" : "0");
  }
  sql += " ORDER BY score LIMIT ?2";
  Statement rank = db.prepare(sql);
  rank.bind(1, query);
  rank.bind(2, size);
  return rank;
}

void bind_piece_selection(Statement& rank, const Selection& selection) {
  bind_selection(rank, 3, selection);
}

std::vector<RankedRow> ranked_rows(Statement& rank) {
  std::vector<RankedRow> rows;
  while (rank.step()) rows.push_back({rank.get_double(1), rank.get_int(0)});
  return rows;
}

std::vector<RankedRow> rank_piece(Database& db, PieceOfPass piece, const std::string& query,
                                  const Selection* selection, int size) {
  Statement rank = prepare_piece(db, piece, query, selection != nullptr, size);
  if (selection != nullptr) bind_piece_selection(rank, *selection);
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
