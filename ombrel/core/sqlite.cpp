// RAII layer over the SQLite C API.

#include "ombrel/core/sqlite.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include "ombrel/core/sqlite_heap.h"

namespace ombrel {
namespace {

// True for statements that Python's sqlite3 opens a transaction before.
bool is_dml(sqlite3_stmt* stmt) {
  // Works on the SQL text SQLite kept for the statement; a statement without text counts as not
  // changing data, so no transaction is opened for it.
  const char* sql = sqlite3_sql(stmt);
  if (sql == nullptr) return false;
  while (*sql != 0 && (std::isspace(static_cast<unsigned char>(*sql)) || *sql == '(')) ++sql;
  // Zero-filled and one longer than the seven letters copied, so word stays terminated; after
  // leading space and '(' are skipped, "  (insert into t" gives "INSERT".
  char word[8] = {0};
  for (int i = 0; i < 7 && std::isalpha(static_cast<unsigned char>(sql[i])); ++i) {
    word[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
  }
  // A WITH statement counts only when SQLite reports that it writes, since a common table
  // expression can front a plain SELECT as well as a write.
  return std::strcmp(word, "INSERT") == 0 || std::strcmp(word, "UPDATE") == 0 ||
         std::strcmp(word, "DELETE") == 0 || std::strcmp(word, "REPLACE") == 0 ||
         (std::strcmp(word, "WITH") == 0 && !sqlite3_stmt_readonly(stmt));
}

}  // namespace

// ---- Heap accounting ----

struct HeapBudgetAccess {
  // Innermost budget of the calling thread; null leaves that thread's allocations uncounted and
  // unbounded.
  static thread_local ThreadHeapBudget* current;
  // The allocator SQLite had before the counting layer; every counted call forwards to it.
  static sqlite3_mem_methods base;
  static bool installed;

  // May the current budget take `more` bytes (less `less` given back)?
  static bool admit(ThreadHeapBudget* b, std::int64_t more, std::int64_t less) {
    // Tests the size after the change against the limit, e.g. used 250 MiB, limit 256 MiB, a 4 MiB
    // block grown to 12 MiB gives 250 - 4 + 12 = 258 > 256 and is refused; a refusal sets
    // exceeded_ so a budget failure can be told from other SQLITE_NOMEM.
    if (b->used_ - less + more <= b->limit_) return true;
    b->exceeded_ = true;
    return false;
  }
  static void* malloc_counted(int n) {
    ThreadHeapBudget* b = current;
    if (b == nullptr) return base.xMalloc(n);
    if (!admit(b, n, 0)) return nullptr;
    void* p = base.xMalloc(n);
    // Adds the size the allocator reports for the block rather than the size asked for, so a later
    // free subtracts exactly what was added.
    if (p != nullptr) b->used_ += base.xSize(p);
    return p;
  }
  static void free_counted(void* p) {
    ThreadHeapBudget* b = current;
    // The block's size is given back to whichever budget is current on this thread when it is
    // freed.
    if (b != nullptr && p != nullptr) b->used_ -= base.xSize(p);
    base.xFree(p);
  }
  static void* realloc_counted(void* p, int n) {
    ThreadHeapBudget* b = current;
    if (b == nullptr) return base.xRealloc(p, n);
    // The old block counts as given back, so growing a block is charged only the difference; on a
    // refused or failed realloc the old block stays and used_ is unchanged.
    const std::int64_t old = p != nullptr ? base.xSize(p) : 0;
    if (!admit(b, n, old)) return nullptr;
    void* q = base.xRealloc(p, n);
    if (q != nullptr) b->used_ += base.xSize(q) - old;
    return q;
  }
  static int size(void* p) { return base.xSize(p); }
  static int roundup(int n) { return base.xRoundup(n); }
  // SQLite hands these the counting methods' null app data, so the base allocator's own app data
  // is passed instead.
  static int init(void*) { return base.xInit(base.pAppData); }
  static void shutdown(void*) { base.xShutdown(base.pAppData); }

  static void install() {
    // The current allocator is read first; if that fails nothing is installed and installed stays
    // false.
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &base) != SQLITE_OK) return;
    static sqlite3_mem_methods counted = {malloc_counted, free_counted, realloc_counted, size,
                                          roundup,        init,         shutdown,        nullptr};
    // installed is true only when SQLite accepted the counting methods.
    installed = sqlite3_config(SQLITE_CONFIG_MALLOC, &counted) == SQLITE_OK;
  }
};

thread_local ThreadHeapBudget* HeapBudgetAccess::current = nullptr;
sqlite3_mem_methods HeapBudgetAccess::base = {};
bool HeapBudgetAccess::installed = false;

// outer_ keeps the budget that was current so the destructor can restore it, which is how bounds
// nest.
ThreadHeapBudget::ThreadHeapBudget(std::int64_t limit_bytes)
    : limit_(limit_bytes), outer_(HeapBudgetAccess::current) {
  // Makes sure the layer is installed before this budget is linked in; without it the budget is
  // never current and counts nothing.
  configure_sqlite();
  if (HeapBudgetAccess::installed) HeapBudgetAccess::current = this;
}

ThreadHeapBudget::~ThreadHeapBudget() {
  // Restores the enclosing budget only when this one is innermost, so nested budgets must end in
  // the reverse order of their making.
  if (HeapBudgetAccess::current == this) HeapBudgetAccess::current = outer_;
}

// Reports the process-wide layer, not whether this object is the thread's current budget.
bool ThreadHeapBudget::active() const { return HeapBudgetAccess::installed; }

void configure_sqlite() {
  // A function-local static runs its initialiser once, even when several threads call at the same
  // time.
  static const int configured = [] {
    // Refused (SQLITE_MISUSE) once the library is in use, which leaves the
    // statistics on (slower under concurrency, never wrong) and the heap
    // unbounded.
    int rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // The layer is installed only after the library accepted the first option, since both are
    // accepted only before the library is in use.
    if (rc == SQLITE_OK) HeapBudgetAccess::install();
    return rc;
  }();
  (void)configured;
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), began_(other.began_) {
  // The moved-from statement loses its handle, so only one of the two finalizes it.
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Finalizes the statement this one held before taking over the other's.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    began_ = other.began_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) db_->throw_error(rc, "bind");
}

Statement& Statement::bind(int pos, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, pos, value));
  return *this;
}

Statement& Statement::bind(int pos, double value) {
  check_bind(sqlite3_bind_double(stmt_, pos, value));
  return *this;
}

Statement& Statement::bind(int pos, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the bind.
  check_bind(sqlite3_bind_text64(stmt_, pos, value.data(), value.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_null(int pos) {
  check_bind(sqlite3_bind_null(stmt_, pos));
  return *this;
}

Statement& Statement::bind(int pos, const std::optional<std::string>& value) {
  return value ? bind(pos, std::string_view(*value)) : bind_null(pos);
}

Statement& Statement::bind(int pos, const std::optional<std::int64_t>& value) {
  return value ? bind(pos, *value) : bind_null(pos);
}

bool Statement::step() {
  // The implicit-transaction check runs once per execution; reset clears began_ so the next
  // execution checks again.
  if (!began_) {
    db_->begin_implicit(stmt_);
    began_ = true;
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // throw_error never returns, so no value follows; any result other than a row or done becomes a
  // DbError.
  db_->throw_error(rc, "step");
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  began_ = false;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  // A missing name reads as an empty string.
  return n != nullptr ? n : "";
}

int Statement::column_index(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  // Linear search; with two result columns of the same name the first wins.
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c != nullptr && name == c) return i;
  }
  throw DbError(SQLITE_ERROR, "no such column in result: " + std::string(name));
}

bool Statement::is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }

std::int64_t Statement::get_int(int i) const { return sqlite3_column_int64(stmt_, i); }

double Statement::get_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::get_text(int i) const {
  const unsigned char* t = sqlite3_column_text(stmt_, i);
  if (t == nullptr) return std::string();
  // The length comes from sqlite3_column_bytes after the text call, so embedded NUL bytes are
  // kept.
  return std::string(reinterpret_cast<const char*>(t),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::string_view Statement::get_text_view(int i) const {
  const unsigned char* t = sqlite3_column_text(stmt_, i);
  if (t == nullptr) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(t),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::optional<std::string> Statement::get_optional_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return get_text(i);
}

std::optional<std::int64_t> Statement::get_optional_int(int i) const {
  if (is_null(i)) return std::nullopt;
  return get_int(i);
}

// ---- Database ----

Database::Database(const std::string& path, int busy_timeout_ms) : path_(path) {
  // Called before the open so the process-wide options are set before this first use of the
  // library.
  configure_sqlite();
  // NOMUTEX leaves the connection without its own lock, which holds only because a connection is
  // used by one thread.
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle that carries the message; it is read and the handle
    // closed before the throw.
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError(rc, "unable to open database file: " + message);
  }
  // With extended codes off, DbError::code() carries primary result codes only.
  sqlite3_extended_result_codes(db_, 0);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
}

Database::Database(Database&& other) noexcept
    : db_(other.db_), path_(std::move(other.path_)), guard_(std::move(other.guard_)) {
  other.db_ = nullptr;
}

Database::~Database() {
  if (db_ == nullptr) return;
  // An open transaction is rolled back before the close.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  // close_v2 defers the close until any statement still unfinalized is finalized.
  sqlite3_close_v2(db_);
  guard_.reset();  // only now is the connection closed
}

void Database::throw_error(int rc, std::string_view context) const {
  (void)context;
  const char* message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  throw DbError(rc, message != nullptr ? message : "database error");
}

void Database::begin_implicit(sqlite3_stmt* stmt) {
  // Only outside a transaction and only for a data-changing statement; reads and schema statements
  // run in autocommit.
  if (sqlite3_get_autocommit(db_) && is_dml(stmt)) {
    // The write lock is taken at once, waiting under the busy time-out: a
    // transaction that began as a reader could not wait for it later.
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw_error(rc, "begin");
  }
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of sql is prepared; any text after it is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw_error(rc, "prepare");
  // Text of only white space or comments prepares to no statement.
  if (stmt == nullptr) throw DbError(SQLITE_MISUSE, "empty statement");
  return Statement(this, stmt);
}

void Database::exec(std::string_view sql) {
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    // tail moves past each prepared statement, so the loop runs them in order until the text ends.
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &tail);
    if (rc != SQLITE_OK) throw_error(rc, "prepare");
    if (stmt == nullptr) break;  // only white space or comments remain
    // Wrapping each statement finalizes it even when it throws, and gives each the
    // implicit-transaction check.
    Statement st(this, stmt);
    st.run();
  }
}

std::optional<std::int64_t> Database::query_int(std::string_view sql) {
  Statement st = prepare(sql);
  if (!st.step() || st.is_null(0)) return std::nullopt;
  return st.get_int(0);
}

namespace {
std::atomic<std::uint64_t> g_committed{0};
}  // namespace

std::uint64_t committed_transactions() { return g_committed.load(std::memory_order_acquire); }

void Database::commit() {
  // Outside a transaction commit does nothing and is not counted.
  if (sqlite3_get_autocommit(db_)) return;
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_error(rc, "commit");
  // Counted once the commit is visible to every other connection.
  g_committed.fetch_add(1, std::memory_order_release);
}

void Database::rollback() {
  // The result of ROLLBACK is ignored; it never throws.
  if (sqlite3_get_autocommit(db_)) return;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Database::in_transaction() const { return !sqlite3_get_autocommit(db_); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

bool Database::table_exists(std::string_view name) {
  // Matches tables only, not views or indexes.
  Statement st = prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  st.bind(1, name);
  return st.step();
}

std::vector<std::string> Database::table_columns(std::string_view table) {
  std::vector<std::string> columns;
  // The table name is bound, not spliced into the SQL; an unknown table gives no rows.
  Statement st = prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  st.bind(1, table);
  while (st.step()) columns.push_back(st.get_text(0));
  return columns;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Each inner quote is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace ombrel
