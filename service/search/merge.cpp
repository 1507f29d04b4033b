// The two passes of one search request, split among threads, and the
// merging of their rows and snippets.

#include "service/search/merge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "service/db/connection.h"
#include "service/search/threads.h"

namespace ombrel::service {

// What the threads of one request share.
struct SearchShare {
  // Fixed before the first helper starts.
  std::string query;
  std::optional<SearchFilter> filter;
  int size = 0;
  // What `filter` selects, read by the request in its transaction before
  // `began`; the pieces are ranked over it.
  Selection selection;
  const Selection* selected() const { return filter ? &selection : nullptr; }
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


namespace {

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
    Statement rank = prepare_piece(db, sh.pieces[k], sh.query, sh.filter.has_value(), sh.size);
    sh.await([&] { return sh.began || sh.ending; });
    bool same = !sh.ending && helper.noted_before_begin;
    if (same && sh.filter) bind_piece_selection(rank, sh.selection);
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


}  // namespace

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
  Statement own_rank = prepare_piece(db, sh.pieces[0], sh.query, sh.filter.has_value(), sh.size);
  // Opening a connection takes about as long on every thread: waiting a
  // little for the notes costs less than ranking and building alone.
  sh.await([&] { return sh.every_helper(&SearchShare::Helper::noted); },
           std::chrono::milliseconds(2));
  for (std::size_t k = 1; k < n; ++k) sh.helpers[k].noted_before_begin = sh.helpers[k].noted;
  db.exec("BEGIN");
  data_version(db);  // the transaction's state is fixed from here on
  if (sh.filter) {
    sh.selection = resolve_selection(db, *sh.filter);
    bind_piece_selection(own_rank, sh.selection);
  }
  sh.began = true;
  sh.signal();
  return own_rank;
}

bool SplitSearch::selects_nothing() const { return share_->filter && share_->selection.none(); }

std::vector<SearchHit> SplitSearch::merged_hits(Database& db, Statement& own_rank) {
  SearchShare& sh = *share_;
  const Selection* selection = sh.selected();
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
      more = rank_piece(db, piece, sh.query, selection, sh.size);
    } else if (!folding_failed) {
      try {
        more = rank_piece(db, piece, sh.query, selection, sh.size);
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
    snippet_rows(db, t, sh.query, rank_ids(db, t, sh.query, selection, sh.size, true), {}, true,
                 &hits);
    try {
      folded = search_pass(db, kPassTable[kFolding], sh.query, selection, sh.size);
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
                   rank_ids(db, kPassTable[kFolding], sh.query, selection, sh.size, true), exact_set,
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

}  // namespace ombrel::service
