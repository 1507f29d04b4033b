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

struct PassShare;

// The accent-folding pass of one request, on docs_fts_nd, on a connection
// of its own, in another thread when one can be started. It ranks at once;
// the rows it then gives snippets to are only those that the exact pass has
// not ranked, since the reply keeps the exact pass's row for an id found by
// both. When both connections read the same state of the file, each thread
// also builds snippets of the other pass once its own are done. The pass
// never fails: a failure gives no hits, since it only adds to the exact one.
class FoldingPass {
 public:
  FoldingPass(std::string db_path, std::string query, std::optional<SearchFilter> filter,
              int size);
  // Tells the pass that the request ends, then waits for it.
  ~FoldingPass();
  FoldingPass(const FoldingPass&) = delete;
  FoldingPass& operator=(const FoldingPass&) = delete;

  // Begins the request's read transaction on `db`, after the pass's
  // connection has taken note of the file's state when that comes soon
  // enough, so that the pass can tell whether it reads the same state.
  void begin_request_read(Database& db);

  // The merged hits of both passes: the exact pass's on `db`, then those of
  // the folding pass whose id is not yet present. REQUIRES:
  // begin_request_read(db) was called. Throws DbError of the exact pass.
  std::vector<SearchHit> merged_hits(Database& db, const SearchFilter* filter);

 private:
  std::shared_ptr<PassShare> share_;
  // The pass, when no thread could be started for it.
  std::function<void()> unthreaded_;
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
  // Ranking costs the same on both indexes: the accent-folding pass starts
  // first, on its own connection, and runs beside the exact one.
  FoldingPass folding(call.ctx.db_path, query, selected ? std::optional(filter) : std::nullopt,
                      size);
  Database db = get_db(call.ctx);
  // One read transaction: ranking and snippets see the same rows.
  folding.begin_request_read(db);
  std::vector<SearchHit> hits;
  try {
    if (!selected || filter_selects_any(db, filter)) {
      hits = folding.merged_hits(db, selected ? &filter : nullptr);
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

// What the two threads of one request share, under `mutex`.
struct PassShare {
  std::mutex mutex;
  std::condition_variable changed;
  std::string query;
  int size = 0;
  bool threaded = false;
  std::atomic<bool> ending{false};        // the request needs nothing more
  // The handshake: the pass notes the file's data version, then the
  // request's transaction begins, then the pass's; the pass's version is
  // then unchanged exactly when no commit came between, so that all three
  // read the same state.
  std::atomic<bool> version_noted{false};  // or the pass gave up
  std::atomic<bool> request_began{false};
  bool request_after_note = false;
  bool same_state = false;
  // The ranked ids: the exact pass's, and the folding pass's without those.
  std::atomic<bool> exact_known{false};
  std::vector<std::int64_t> ids[2];
  bool folding_known = false;
  // The snippet rows, by pass and place; the next place not yet taken.
  std::vector<std::optional<SearchHit>> rows[2];
  std::size_t next[2] = {0, 0};
  std::vector<std::size_t> exact_retry;  // exact places the pass could not build
  bool folding_failed = false;    // the pass then gives nothing
  bool folding_rejoin = false;    // a folding row without its document
  bool exact_missing = false;     // an exact row without its document
  // The pass has ended and closed its connection. A value in own_hits: its
  // hits, built on its own; none: they are in rows.
  std::atomic<bool> folding_done{false};
  std::optional<std::vector<SearchHit>> own_hits;

  // Waits until `done()`, which reads only atomic members, at most `limit`
  // when one is given. The waits between the two threads of a request are
  // short (the other thread is running and ends its step in well under a
  // pass's time), so the wait spins, without the lock, rather than sleep
  // and be woken; only one that lasts longer than a search sleeps.
  template <typename Done>
  bool await(Done done, std::optional<std::chrono::microseconds> limit = std::nullopt) {
    const auto start = std::chrono::steady_clock::now();
    const auto spin = limit.value_or(std::chrono::milliseconds(50));
    while (!done()) {
      for (int i = 0; i < 256 && !done(); ++i) pause();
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

  void tell(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    changed.notify_all();
  }
  // The next place to build for a thread whose own pass is `own`: its own
  // rows first, then the other pass's when both read the same state.
  std::optional<std::pair<Pass, std::size_t>> take(Pass own, bool help_exact) {
    std::lock_guard<std::mutex> lock(mutex);
    if (ending || exact_missing) return std::nullopt;
    const bool folding_open = folding_known && !folding_failed && !folding_rejoin;
    for (Pass p : {own, own == kExact ? kFolding : kExact}) {
      if (p != own && !same_state) continue;
      if (p == kFolding && !folding_open) continue;
      if (p == kExact && !exact_known) continue;
      if (p == kExact && own == kFolding && !help_exact) continue;
      if (next[p] < rows[p].size()) return std::make_pair(p, next[p]++);
    }
    return std::nullopt;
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

// Threads kept for the folding passes. Starting a thread costs a few
// milliseconds when the machine was idle (its stack is mapped and faulted
// in anew), waking a waiting one some microseconds. Each request still
// opens and closes its own connections; only the threads stay. The request
// goes on computing beside its pass, so a pass woken on the request's own
// processor leaves it first.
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

// The folding pass's thread. A value: its hits, built on its own; none:
// they are in `share`.
std::optional<std::vector<SearchHit>> run_folding_pass(const std::shared_ptr<PassShare>& share,
                                                       const std::string& db_path,
                                                       const std::optional<SearchFilter>& filter,
                                                       int size) {
  PassShare& sh = *share;
  const std::string t = kPassTable[kFolding];
  try {
    Database db = get_db(db_path);
    const std::int64_t noted = data_version(db);
    sh.tell([&] { sh.version_noted = true; });
    bool after_note = false;
    sh.await([&] { return sh.request_began || sh.ending; });
    {
      std::lock_guard<std::mutex> lock(sh.mutex);
      if (sh.ending) return std::vector<SearchHit>();
      after_note = sh.request_after_note;
    }
    db.exec("BEGIN");
    const bool same = after_note && data_version(db) == noted;
    sh.tell([&] { sh.same_state = same; });

    const SearchFilter* f = filter ? &*filter : nullptr;
    std::vector<std::int64_t> ranked;
    if (f == nullptr || filter_selects_any(db, *f)) ranked = rank_ids(db, t, sh.query, f, size, false);
    std::set<std::int64_t> skip;
    sh.await([&] { return sh.exact_known || sh.ending; });
    {
      std::lock_guard<std::mutex> lock(sh.mutex);
      if (sh.ending) return std::vector<SearchHit>();
      skip.insert(sh.ids[kExact].begin(), sh.ids[kExact].end());
      for (std::int64_t id : ranked) {
        if (skip.count(id) == 0) sh.ids[kFolding].push_back(id);
      }
      sh.rows[kFolding].resize(sh.ids[kFolding].size());
      sh.folding_known = true;
    }
    sh.changed.notify_all();

    SnippetReader reader(db, sh.query);
    bool help_exact = true;
    while (auto job = sh.take(kFolding, help_exact)) {
      const auto [pass, place] = *job;
      SearchHit hit;
      bool found = false;
      try {
        found = reader.read(pass, sh.ids[pass][place], &hit);
      } catch (const std::exception&) {
        if (pass == kFolding) throw;
      }
      std::lock_guard<std::mutex> lock(sh.mutex);
      if (found) {
        sh.rows[pass][place] = std::move(hit);
      } else if (pass == kFolding) {
        sh.folding_rejoin = true;
      } else {
        // The request builds it itself, and with it reports what fails.
        sh.exact_retry.push_back(place);
        help_exact = false;
      }
    }
    bool rejoin = false;
    {
      std::lock_guard<std::mutex> lock(sh.mutex);
      rejoin = sh.folding_rejoin && !sh.folding_failed && !sh.ending;
    }
    if (!rejoin) return std::nullopt;
    // Index rows without their document: rank again with the join, so the
    // hits stay those of the full statement.
    std::vector<SearchHit> hits;
    snippet_rows(db, t, sh.query, rank_ids(db, t, sh.query, f, size, true), skip, true, &hits);
    return hits;
  } catch (const std::exception&) {
    sh.tell([&] {
      sh.version_noted = true;
      sh.folding_failed = true;
    });
    return std::vector<SearchHit>();
  }
}

FoldingPass::FoldingPass(std::string db_path, std::string query,
                         std::optional<SearchFilter> filter, int size)
    : share_(std::make_shared<PassShare>()) {
  share_->query = std::move(query);
  share_->size = size;
  auto pass = [share = share_, db_path = std::move(db_path), filter = std::move(filter), size] {
    std::optional<std::vector<SearchHit>> hits = run_folding_pass(share, db_path, filter, size);
    share->tell([&] {
      share->own_hits = std::move(hits);
      share->folding_done = true;
    });
  };
  try {
    PassThreads::instance().run(pass);
    share_->threaded = true;
  } catch (const std::system_error&) {
    // No thread to spare: the pass runs when its hits are asked for, by then
    // with the exact ids at hand.
    unthreaded_ = pass;
  }
}

FoldingPass::~FoldingPass() {
  share_->tell([&] { share_->ending = true; });
  if (share_->threaded) share_->await([&] { return share_->folding_done.load(); });
}

void FoldingPass::begin_request_read(Database& db) {
  PassShare& sh = *share_;
  bool after_note = false;
  if (sh.threaded) {
    // Opening a connection takes about as long on both threads: waiting a
    // little for the note costs less than building the snippets alone.
    after_note = sh.await([&] { return sh.version_noted.load(); }, std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> lock(sh.mutex);
    after_note = after_note && !sh.folding_failed;
  }
  db.exec("BEGIN");
  data_version(db);  // the transaction's state is fixed from here on
  sh.tell([&] {
    sh.request_began = true;
    sh.request_after_note = after_note;
  });
}

std::vector<SearchHit> FoldingPass::merged_hits(Database& db, const SearchFilter* filter) {
  PassShare& sh = *share_;
  const std::string t = kPassTable[kExact];
  std::vector<std::int64_t> ranked = rank_ids(db, t, sh.query, filter, sh.size, false);
  sh.tell([&] {
    sh.ids[kExact] = std::move(ranked);
    sh.rows[kExact].resize(sh.ids[kExact].size());
    sh.exact_known = true;
  });
  // The ids of both passes are fixed once known, so they are read unlocked.
  SnippetReader reader(db, sh.query);
  while (auto job = sh.take(kExact, true)) {
    const auto [pass, place] = *job;
    SearchHit hit;
    bool found = false;
    bool failed = false;
    if (pass == kExact) {
      found = reader.read(kExact, sh.ids[kExact][place], &hit);
    } else {
      try {
        found = reader.read(kFolding, sh.ids[kFolding][place], &hit);
      } catch (const std::exception&) {
        failed = true;  // the folding pass never fails the request
      }
    }
    std::lock_guard<std::mutex> lock(sh.mutex);
    if (failed) {
      sh.folding_failed = true;
    } else if (found) {
      sh.rows[pass][place] = std::move(hit);
    } else if (pass == kExact) {
      sh.exact_missing = true;
    } else {
      sh.folding_rejoin = true;
    }
  }
  if (!sh.threaded) unthreaded_();
  sh.await([&] { return sh.folding_done.load(); });
  std::optional<std::vector<SearchHit>> own;
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    own = std::move(sh.own_hits);
  }
  bool missing = sh.exact_missing;
  for (std::size_t place : sh.exact_retry) {
    if (missing) break;
    SearchHit hit;
    missing = !reader.read(kExact, sh.ids[kExact][place], &hit);
    sh.rows[kExact][place] = std::move(hit);
  }

  std::vector<SearchHit> hits;
  std::vector<SearchHit> folded;
  if (missing) {
    // Index rows without their document: the exact hits are those ranked
    // with the join, so the ids the folding pass left out were not the
    // final ones. It runs again here, whole, on this connection.
    snippet_rows(db, t, sh.query, rank_ids(db, t, sh.query, filter, sh.size, true), {}, true,
                 &hits);
    try {
      folded = search_pass(db, kPassTable[kFolding], sh.query, filter, sh.size);
    } catch (const std::exception&) {
      folded.clear();
    }
  } else {
    for (std::optional<SearchHit>& row : sh.rows[kExact]) hits.push_back(std::move(*row));
    if (own) {
      folded = std::move(*own);
    } else if (sh.folding_failed) {
      folded.clear();
    } else if (sh.folding_rejoin) {
      // Found here, after the pass had ended; this connection reads the
      // same state as the pass's, or it would not have built its rows.
      const std::set<std::int64_t> skip(sh.ids[kExact].begin(), sh.ids[kExact].end());
      try {
        snippet_rows(db, kPassTable[kFolding], sh.query,
                     rank_ids(db, kPassTable[kFolding], sh.query, filter, sh.size, true), skip,
                     true, &folded);
      } catch (const std::exception&) {
        folded.clear();
      }
    } else {
      for (std::optional<SearchHit>& row : sh.rows[kFolding]) folded.push_back(std::move(*row));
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
