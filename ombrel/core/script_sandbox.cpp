// The script sandbox: an authorizer and connection options for outside SQL.

#include "ombrel/core/script_sandbox.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "ombrel/core/library_tables.h"
#include "ombrel/core/sqlite_heap.h"

namespace ombrel {
namespace {

bool equals(const char* a, const char* b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

bool is_logged_table(const char* table) {
  for (const char* name : OPLOG_TABLES) {
    if (equals(table, name)) return true;
  }
  return false;
}

bool is_full_text_table(const char* table) {
  for (const char* name : FULL_TEXT_TABLES) {
    if (equals(table, name)) return true;
  }
  return false;
}

// The tables in which FTS5 keeps an index: "<table>_data", "_idx",
// "_docsize", "_config" (and "_content" for tables with their own content).
bool is_full_text_shadow(const char* table) {
  if (table == nullptr) return false;
  static const char* const kSuffixes[] = {"_data", "_idx", "_docsize", "_config", "_content"};
  for (const char* name : FULL_TEXT_TABLES) {
    size_t n = std::strlen(name);
    if (std::strncmp(table, name, n) != 0) continue;
    for (const char* suffix : kSuffixes) {
      if (std::strcmp(table + n, suffix) == 0) return true;
    }
  }
  return false;
}

// A write (INSERT, UPDATE or DELETE) of `table` in database `db_name`;
// `trigger` is the trigger that makes it, or null for the script's own
// statement.
int authorize_write(const char* table, const char* db_name, const char* trigger) {
  if (!equals(db_name, "main")) return SQLITE_DENY;
  if (is_logged_table(table)) return SQLITE_OK;
  if (trigger != nullptr && (equals(table, "op_log") || is_full_text_table(table))) {
    return SQLITE_OK;
  }
  // FTS5 prepares its index writes as statements of their own, outside the
  // trigger that caused them; defensive mode refuses the same writes when
  // they come from ordinary SQL.
  if (is_full_text_shadow(table)) return SQLITE_OK;
  return SQLITE_DENY;
}

// How a script's own transaction statements are treated.
enum class TransactionControl {
  kScript,  // the script's BEGIN, COMMIT and ROLLBACK run
  kCaller,  // inside the caller's transaction: BEGIN and COMMIT do nothing,
            // ROLLBACK is refused
};

int sandbox_authorizer(void* user, int action, const char* arg1, const char* arg2,
                       const char* db_name, const char* trigger) {
  switch (action) {
    case SQLITE_TRANSACTION:
      if (*static_cast<const TransactionControl*>(user) == TransactionControl::kScript) {
        return SQLITE_OK;
      }
      // arg1 is "BEGIN", "COMMIT" (also for END) or "ROLLBACK". An ignored
      // transaction statement compiles to one that does nothing.
      return equals(arg1, "ROLLBACK") ? SQLITE_DENY : SQLITE_IGNORE;
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
    case SQLITE_SAVEPOINT:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      // arg2 is the function's name.
      if (equals(arg2, "load_extension") || equals(arg2, "fts3_tokenizer")) return SQLITE_DENY;
      return SQLITE_OK;
    case SQLITE_PRAGMA:
      // FTS5 reads the data version itself before it uses its index.
      if (equals(arg1, "data_version") && arg2 == nullptr) return SQLITE_OK;
      return SQLITE_DENY;
    case SQLITE_INSERT:
    case SQLITE_DELETE:
      return authorize_write(arg1, db_name, trigger);
    case SQLITE_UPDATE:
      // Connecting to a virtual table parses its declaration, which codes an
      // UPDATE of the schema table that never runs. Ignoring it leaves that
      // column unchanged; the schema table cannot be written by ordinary SQL
      // in defensive mode anyway.
      if (equals(arg1, "sqlite_master") || equals(arg1, "sqlite_schema")) return SQLITE_IGNORE;
      return authorize_write(arg1, db_name, trigger);
    default:
      // ATTACH, DETACH, CREATE_*, DROP_*, ALTER_TABLE, REINDEX, ANALYZE,
      // CREATE_VTABLE, DROP_VTABLE and any action added later.
      return SQLITE_DENY;
  }
}

void set_option(sqlite3* db, int option, int value, const char* what) {
  if (sqlite3_db_config(db, option, value, nullptr) != SQLITE_OK) {
    throw DbError(SQLITE_ERROR, std::string("cannot set ") + what);
  }
}

// Removes the authorizer however the run ends.
class AuthorizerScope {
 public:
  AuthorizerScope(sqlite3* db, const TransactionControl* control) : db_(db) {
    sqlite3_set_authorizer(db_, sandbox_authorizer, const_cast<TransactionControl*>(control));
  }
  ~AuthorizerScope() { sqlite3_set_authorizer(db_, nullptr, nullptr); }
  AuthorizerScope(const AuthorizerScope&) = delete;
  AuthorizerScope& operator=(const AuthorizerScope&) = delete;

 private:
  sqlite3* db_;
};

// Counts a script's steps and stops it past its bound; removed however the
// run ends.
class ProgressScope {
 public:
  // The handler is called every kEvery steps.
  static constexpr int kEvery = 10000;

  ProgressScope(sqlite3* db, std::int64_t steps) : db_(db), bound_(steps) {
    if (bound_ > 0) sqlite3_progress_handler(db_, kEvery, on_progress, this);
  }
  ~ProgressScope() {
    if (bound_ > 0) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

  bool stopped() const { return stopped_; }
  std::int64_t bound() const { return bound_; }

 private:
  static int on_progress(void* self) {
    auto* p = static_cast<ProgressScope*>(self);
    p->taken_ += kEvery;
    if (p->taken_ <= p->bound_) return 0;
    p->stopped_ = true;
    return 1;
  }

  sqlite3* db_;
  std::int64_t bound_;
  std::int64_t taken_ = 0;
  bool stopped_ = false;
};

struct StmtFinalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};


void run_script(Database& db, std::string_view script, TransactionControl control,
                const ScriptBudget& budget) {
  // SQLite reads a statement only up to a NUL, so the rest of such a script
  // would be dropped without a word.
  if (script.find('\0') != std::string_view::npos) {
    throw DbError(SQLITE_ERROR, "the script holds a NUL character");
  }
  if (script.size() > static_cast<size_t>(INT_MAX)) throw DbError(SQLITE_TOOBIG, "the script is too long");
  sqlite3* raw = db.raw();
  if (control == TransactionControl::kScript) db.commit();
  set_option(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, "defensive mode");
  set_option(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, "extension loading");
  // Allowed inside a transaction; takes effect for the statements after it.
  if (sqlite3_exec(raw, "PRAGMA recursive_triggers = ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw DbError(SQLITE_ERROR, "cannot turn on recursive triggers");
  }

  AuthorizerScope scope(raw, &control);
  ProgressScope progress(raw, budget.steps);
  std::optional<ThreadHeapBudget> heap;
  if (budget.heap_bytes > 0) heap.emplace(budget.heap_bytes);
  const char* tail = script.data();
  const char* end = script.data() + script.size();
  auto fail = [&](int rc) {
    // Keep the message before the rollback replaces it.
    DbError error(rc, sqlite3_errmsg(raw));
    if (progress.stopped()) {
      error = DbError(rc, "the script was stopped after " + std::to_string(progress.bound()) +
                              " steps, the most a script of its length may take");
    } else if (heap && heap->exceeded()) {
      error = DbError(rc, "the script needs more than " + std::to_string(heap->limit() >> 20) +
                              " MiB of memory");
    }
    heap.reset();  // the rollback must not be refused memory
    if (control == TransactionControl::kScript && !sqlite3_get_autocommit(raw)) {
      sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    throw error;
  };
  while (tail < end) {
    sqlite3_stmt* prepared = nullptr;
    int rc = sqlite3_prepare_v2(raw, tail, static_cast<int>(end - tail), &prepared, &tail);
    if (rc != SQLITE_OK) fail(rc);
    if (prepared == nullptr) break;  // only white space or comments remain
    std::unique_ptr<sqlite3_stmt, StmtFinalizer> st(prepared);
    do {
      rc = sqlite3_step(st.get());
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) fail(rc);
  }
}

}  // namespace

ScriptBudget script_budget(std::size_t script_bytes) {
  ScriptBudget b;
  b.steps = kScriptBaseSteps + kScriptStepsPerByte * static_cast<std::int64_t>(script_bytes);
  b.heap_bytes = kScriptHeapBytes;
  return b;
}

void run_sandboxed_script(Database& db, std::string_view script) {
  run_sandboxed_script(db, script, script_budget(script.size()));
}

void run_sandboxed_script(Database& db, std::string_view script, const ScriptBudget& budget) {
  run_script(db, script, TransactionControl::kScript, budget);
}

void run_sandboxed_script_in_transaction(Database& db, std::string_view script) {
  run_sandboxed_script_in_transaction(db, script, script_budget(script.size()));
}

void run_sandboxed_script_in_transaction(Database& db, std::string_view script,
                                         const ScriptBudget& budget) {
  if (sqlite3_get_autocommit(db.raw())) {
    throw DbError(SQLITE_MISUSE, "run_sandboxed_script_in_transaction needs an open transaction");
  }
  run_script(db, script, TransactionControl::kCaller, budget);
}

}  // namespace ombrel
