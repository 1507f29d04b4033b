// Full-text search and phrase autocomplete routes.

#include "service/search.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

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

struct SearchShare;

// The two passes of one request, each ranked in pieces side by side: the
// request's thread ranks one piece on its own connection, helper threads
// the others, each on a connection of its own. A pass is cut into pieces by
// row id when the machine has processors to spare; bm25 depends on the
// whole index only, so a piece ranks its rows exactly as the whole pass
// would, and the pieces' best rows merge into the pass's best rows (ties
// in the order of the ids, as the index yields them). The snippets of the
// merged rows are then built by every thread that reads the same state of
// the file as the request, and only for the folding rows whose id the exact
// pass has not ranked, since the reply keeps the exact row for an id found
// by both. Whatever a helper could not do in that state (it read another
// one, it failed, no thread could be started) the request's thread does
// itself. The folding pass never fails the request: a failure of it gives
// no folding hits.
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
  // enough, so that each can tell whether it reads the same state. Returns
  // the statement ranking the request's own piece, prepared on `db`.
  Statement begin_request_read(Database& db);

  // The merged hits of both passes: the exact pass's, then those of the
  // folding pass whose id is not yet present. REQUIRES: `own_rank` is what
  // begin_request_read(db) returned. Throws DbError of the exact pass.
  std::vector<SearchHit> merged_hits(Database& db, Statement& own_rank);

 private:
  std::shared_ptr<SearchShare> share_;
};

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
    if (!selected || filter_selects_any(db, filter)) hits = passes.merged_hits(db, own_rank);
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

// The rows `ids` of `t` with their snippets for `query`, in the order of
// `ids`, leaving out those in `skip`. False, with `hits` incomplete, when an
// id has no docs row unless `skip_missing`, which leaves such ids out.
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

enum Pass { kExact = 0, kFolding = 1 };
const char* const kPassTable[2] = {"docs_fts", "docs_fts_nd"};

// The "data_version" of `db`: it changes when a transaction began after
// another connection committed since the last one.
std::int64_t data_version(Database& db) { return db.query_int("PRAGMA data_version").value_or(0); }

// Snippet rows of either index on one connection, each statement prepared
// on first use.
class SnippetReader {
 public:
  SnippetReader(Database& db, const std::string& query) : db_(db), query_(query) {}
  // False when `id` has no docs row. Throws DbError.
  bool read(Pass pass, std::int64_t id, SearchHit* hit) {
    if (!rows_[pass]) rows_[pass].emplace(snippet_statement(db_, kPassTable[pass], query_));
    return read_snippet_row(*rows_[pass], id, hit);
  }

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

// The statement giving the best `size` rows of `piece` matching `query`
// (and `filter`) by bm25 rank, read on the index alone. Rows of equal rank
// come in the order of their ids, as in the whole statement, where the index
// yields them in that order.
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

// The ids of the best `size` of `rows`, gathered from the pieces of one
// pass: by rank, then by id.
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

// What the threads of one request share.
struct SearchShare {
  // Fixed before the first helper starts.
  std::string query;
  std::optional<SearchFilter> filter;
  int size = 0;
  std::vector<PieceOfPass> pieces;  // the first is the request's own

  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> ending{false};  // the request needs nothing more
  std::atomic<bool> began{false};  // the request's transaction began

  // One helper: the piece with the same place in `pieces`. The handshake:
  // the helper's connection notes the file's data version, then the
  // request's transaction begins, then the helper's; its version is then
  // unchanged exactly when no commit came between, so that both read the
  // same state.
  struct Helper {
    std::atomic<bool> noted{false};   // or the helper gave up
    bool noted_before_begin = false;  // set by the request before `began`
    std::atomic<bool> ranked{false};  // its rows are in, or it gave up
    bool usable = false;              // ranked in the request's state
    std::vector<RankedRow> rows;
  };
  std::unique_ptr<Helper[]> helpers;
  std::atomic<int> running{0};  // helpers that still hold their connection

  // The snippet rows to build, taken in turn by every thread in the
  // request's state once `snippets_ready`.
  enum SnippetState { kOpen = 0, kFound, kMissing, kFailed };
  struct Snippet {
    Pass pass = kExact;
    std::int64_t id = 0;
    SearchHit hit;
    std::atomic<int> state{kOpen};
  };
  std::atomic<bool> snippets_ready{false};
  std::unique_ptr<Snippet[]> snippets;
  std::size_t snippet_count = 0;
  std::atomic<std::size_t> next_snippet{0};

  // Waits until `done()`, which reads only atomic members, at most `limit`
  // when one is given. The waits between the threads of a request are short
  // (the others are running and end their step in well under a pass's
  // time), so the wait spins, without the lock, rather than sleep and be
  // woken; only one that lasts longer than a search sleeps. The spinning
  // thread offers its processor now and then: a helper just woken may be
  // queued behind it there.
  template <typename Done>
  bool await(Done done, std::optional<std::chrono::microseconds> limit = std::nullopt) {
    const auto start = std::chrono::steady_clock::now();
    const auto spin = limit.value_or(std::chrono::milliseconds(50));
    while (!done()) {
      for (int i = 0; i < 256 && !done(); ++i) pause();
      if (done()) break;
      std::this_thread::yield();
      if (std::chrono::steady_clock::now() - start < spin) continue;
      if (limit) return done();
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, done);
    }
    return true;
  }

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  // Whether `flag` is set for every helper.
  bool every_helper(std::atomic<bool> Helper::*flag) const {
    for (std::size_t k = 1; k < pieces.size(); ++k) {
      if (!(helpers[k].*flag)) return false;
    }
    return true;
  }

  // Wakes the waiters that sleep, after an atomic member changed.
  void signal() {
    { std::lock_guard<std::mutex> lock(mutex); }
    changed.notify_all();
  }

  // Builds the open snippet rows in turn with `reader` until none is left.
  void build_snippets(SnippetReader& reader) {
    for (;;) {
      if (ending) return;
      const std::size_t i = next_snippet.fetch_add(1);
      if (i >= snippet_count) return;
      Snippet& row = snippets[i];
      int state = kFailed;
      try {
        state = reader.read(row.pass, row.id, &row.hit) ? kFound : kMissing;
      } catch (const std::exception&) {
        // Left to the request, which reports what fails.
      }
      row.state.store(state);
      signal();
    }
  }
};

// Moves the calling thread off processor `cpu` when others are allowed to
// it. Where the scheduler sees no idle processor sharing a cache with the
// waker (virtual machines often show no cache layout), a woken thread is
// placed on the processor of the thread that woke it; when both then
// compute, they take turns on that one processor until a balancing pass
// moves one of them, some milliseconds later. The thread's own set of
// processors is restored at once: only the move stays.
void leave_processor(int cpu) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (cpu < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  if (CPU_COUNT(&allowed) < 2 || !CPU_ISSET(cpu, &allowed)) return;
  cpu_set_t others = allowed;
  CPU_CLR(cpu, &others);
  if (sched_setaffinity(0, sizeof others, &others) == 0) {
    sched_setaffinity(0, sizeof allowed, &allowed);
  }
}

// Threads kept for the helpers of the searches. Starting a thread costs a
// few milliseconds when the machine was idle (its stack is mapped and
// faulted in anew), waking a waiting one some microseconds. The request
// goes on computing beside its helpers, so a helper woken on the request's
// own processor leaves it first.
class PassThreads {
 public:
  // Never destroyed: its threads wait on it until the process ends.
  static PassThreads& instance() {
    static PassThreads* threads = new PassThreads();
    return *threads;
  }

  // Runs `task` on a waiting thread, or on a new one when none waits.
  // Throws std::system_error when no thread can be started.
  void run(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (idle_ == 0) {
      std::thread([this] { serve(); }).detach();
      ++idle_;
    }
    --idle_;
    tasks_.push_back({std::move(task), sched_getcpu()});
    lock.unlock();
    ready_.notify_one();
  }

 private:
  struct Task {
    std::function<void()> run;
    int waker_cpu;  // the processor the request ran on, or -1
  };

  PassThreads() = default;

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !tasks_.empty(); });
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      if (task.waker_cpu >= 0 && sched_getcpu() == task.waker_cpu) leave_processor(task.waker_cpu);
      try {
        task.run();
      } catch (...) {
        // A task reports its own failures; this thread serves the next one.
      }
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  int idle_ = 0;  // threads waiting with no task given to them
};

// One helper's work: its piece of a pass, then snippets.
void run_helper(const std::shared_ptr<SearchShare>& share, std::size_t k,
                const std::string& db_path) {
  SearchShare& sh = *share;
  SearchShare::Helper& helper = sh.helpers[k];
  try {
    ReadConnection connection(db_path);
    Database& db = connection.db();
    const std::int64_t noted = data_version(db);
    helper.noted = true;
    sh.signal();
    // Prepared while the request begins (the first statement of a
    // connection reads the schema).
    Statement rank =
        prepare_piece(db, sh.pieces[k], sh.query, sh.filter ? &*sh.filter : nullptr, sh.size);
    sh.await([&] { return sh.began || sh.ending; });
    bool same = !sh.ending && helper.noted_before_begin;
    if (same) {
      db.exec("BEGIN");
      same = data_version(db) == noted;
    }
    if (same) {
      helper.rows = ranked_rows(rank);
      helper.usable = true;
    }
    rank = Statement();
    helper.ranked = true;
    sh.signal();
    if (same) {
      sh.await([&] { return sh.snippets_ready || sh.ending; });
      SnippetReader reader(db, sh.query);
      sh.build_snippets(reader);
    }
  } catch (const std::exception&) {
    helper.noted = true;
    helper.ranked = true;
  }
  // The connection is given back by now.
  --sh.running;
  sh.signal();
}

// Two pieces per pass when the machine has processors for four threads.
std::vector<PieceOfPass> pieces_for_this_machine() {
  static const bool four = std::thread::hardware_concurrency() >= 4;  // read once
  if (four) {
    return {{kExact, Piece::kEven},
            {kExact, Piece::kOdd},
            {kFolding, Piece::kEven},
            {kFolding, Piece::kOdd}};
  }
  return {{kExact, Piece::kWhole}, {kFolding, Piece::kWhole}};
}

SplitSearch::SplitSearch(std::string db_path, std::string query,
                         std::optional<SearchFilter> filter, int size)
    : share_(std::make_shared<SearchShare>()) {
  SearchShare& sh = *share_;
  sh.query = std::move(query);
  sh.filter = std::move(filter);
  sh.size = size;
  sh.pieces = pieces_for_this_machine();
  sh.helpers.reset(new SearchShare::Helper[sh.pieces.size()]);
  for (std::size_t k = 1; k < sh.pieces.size(); ++k) {
    ++sh.running;
    try {
      PassThreads::instance().run([share = share_, k, db_path] { run_helper(share, k, db_path); });
    } catch (const std::system_error&) {
      // No thread to spare: the request ranks this piece itself.
      --sh.running;
      sh.helpers[k].noted = true;
      sh.helpers[k].ranked = true;
    }
  }
}

SplitSearch::~SplitSearch() {
  share_->ending = true;
  share_->signal();
  share_->await([&] { return share_->running.load() == 0; });
}

Statement SplitSearch::begin_request_read(Database& db) {
  SearchShare& sh = *share_;
  const std::size_t n = sh.pieces.size();
  // Prepared first, while the helpers open their connections (the first
  // statement of a connection reads the schema).
  Statement own_rank =
      prepare_piece(db, sh.pieces[0], sh.query, sh.filter ? &*sh.filter : nullptr, sh.size);
  // Opening a connection takes about as long on every thread: waiting a
  // little for the notes costs less than ranking and building alone.
  sh.await([&] { return sh.every_helper(&SearchShare::Helper::noted); },
           std::chrono::milliseconds(2));
  for (std::size_t k = 1; k < n; ++k) sh.helpers[k].noted_before_begin = sh.helpers[k].noted;
  db.exec("BEGIN");
  data_version(db);  // the transaction's state is fixed from here on
  sh.began = true;
  sh.signal();
  return own_rank;
}

std::vector<SearchHit> SplitSearch::merged_hits(Database& db, Statement& own_rank) {
  SearchShare& sh = *share_;
  const SearchFilter* filter = sh.filter ? &*sh.filter : nullptr;
  const std::size_t n = sh.pieces.size();
  std::vector<RankedRow> rows[2];
  rows[kExact] = ranked_rows(own_rank);
  sh.await([&] { return sh.every_helper(&SearchShare::Helper::ranked); });
  bool folding_failed = false;
  for (std::size_t k = 1; k < n; ++k) {
    SearchShare::Helper& helper = sh.helpers[k];
    const PieceOfPass piece = sh.pieces[k];
    std::vector<RankedRow> more;
    if (helper.usable) {
      more = std::move(helper.rows);
    } else if (piece.pass == kExact) {
      more = rank_piece(db, piece, sh.query, filter, sh.size);
    } else if (!folding_failed) {
      try {
        more = rank_piece(db, piece, sh.query, filter, sh.size);
      } catch (const std::exception&) {
        folding_failed = true;
      }
    }
    rows[piece.pass].insert(rows[piece.pass].end(), more.begin(), more.end());
  }
  const std::vector<std::int64_t> exact_ids = best_ids(std::move(rows[kExact]), sh.size);
  const std::set<std::int64_t> exact_set(exact_ids.begin(), exact_ids.end());
  std::vector<std::int64_t> folding_ids;
  if (!folding_failed) {
    for (std::int64_t id : best_ids(std::move(rows[kFolding]), sh.size)) {
      if (exact_set.count(id) == 0) folding_ids.push_back(id);
    }
  }

  sh.snippet_count = exact_ids.size() + folding_ids.size();
  sh.snippets.reset(new SearchShare::Snippet[sh.snippet_count]);
  for (std::size_t i = 0; i < sh.snippet_count; ++i) {
    const bool exact = i < exact_ids.size();
    sh.snippets[i].pass = exact ? kExact : kFolding;
    sh.snippets[i].id = exact ? exact_ids[i] : folding_ids[i - exact_ids.size()];
  }
  sh.snippets_ready = true;
  sh.signal();
  SnippetReader reader(db, sh.query);
  sh.build_snippets(reader);
  sh.await([&] {
    for (std::size_t i = 0; i < sh.snippet_count; ++i) {
      if (sh.snippets[i].state.load() == SearchShare::kOpen) return false;
    }
    return true;
  });

  std::vector<SearchHit> hits;
  std::vector<SearchHit> folded;
  bool exact_missing = false;
  bool folding_missing = false;
  for (std::size_t i = 0; i < sh.snippet_count && !exact_missing; ++i) {
    SearchShare::Snippet& row = sh.snippets[i];
    int state = row.state.load();
    if (row.pass == kExact && state == SearchShare::kFailed) {
      // Built here again, so that what fails is reported as the exact
      // pass's error.
      state = reader.read(kExact, row.id, &row.hit) ? SearchShare::kFound : SearchShare::kMissing;
    }
    if (state == SearchShare::kFound) {
      (row.pass == kExact ? hits : folded).push_back(std::move(row.hit));
    } else if (row.pass == kExact) {
      exact_missing = true;
    } else if (state == SearchShare::kMissing) {
      folding_missing = true;
    } else {
      folding_failed = true;
    }
  }
  const std::string t = kPassTable[kExact];
  if (exact_missing) {
    // Index rows without their document: the exact hits are those ranked
    // with the join, so the ids the folding pass left out were not the
    // final ones. Both passes run again here, whole, on this connection.
    snippet_rows(db, t, sh.query, rank_ids(db, t, sh.query, filter, sh.size, true), {}, true,
                 &hits);
    try {
      folded = search_pass(db, kPassTable[kFolding], sh.query, filter, sh.size);
    } catch (const std::exception&) {
      folded.clear();
    }
  } else if (folding_failed) {
    folded.clear();
  } else if (folding_missing) {
    // A folding row without its document: that pass is ranked again with
    // the join, here.
    try {
      snippet_rows(db, kPassTable[kFolding], sh.query,
                   rank_ids(db, kPassTable[kFolding], sh.query, filter, sh.size, true), exact_set,
                   true, &folded);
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
