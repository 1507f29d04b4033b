// Thin RAII layer over the SQLite C API.
//
// A Database owns one connection; a Statement one prepared statement. Errors
// are thrown as DbError (the SQLite result code and message), so a failure no
// caller handles becomes the service's plain 500. Like Python's sqlite3 module,
// a transaction begins implicitly before the first statement that changes data
// (INSERT, UPDATE, DELETE, REPLACE) and lasts until commit(); a connection
// closed with a transaction open rolls it back. Schema statements outside a
// transaction take effect at once. Neither class is shared between threads.

#ifndef OMBREL_CORE_SQLITE_H_
#define OMBREL_CORE_SQLITE_H_

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

class DbError : public std::runtime_error {
 public:
  DbError(int code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Sets the process-wide options of the SQLite library; every open of a
// connection calls it first, so it takes effect before the library's first
// use. Memory statistics are turned off: they take one global lock around
// every allocation, and the connections of requests served at the same time
// (a search's two passes run side by side) would queue on it. Nothing reads
// the statistics. Any thread may call it, any number of times.
void configure_sqlite();

class Database;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binders take 1-based parameter positions; they return *this for chains.
  Statement& bind(int pos, std::int64_t value);
  Statement& bind(int pos, int value) { return bind(pos, static_cast<std::int64_t>(value)); }
  Statement& bind(int pos, double value);
  Statement& bind(int pos, std::string_view value);
  Statement& bind(int pos, const char* value) { return bind(pos, std::string_view(value)); }
  Statement& bind(int pos, const std::string& value) { return bind(pos, std::string_view(value)); }
  Statement& bind_null(int pos);
  Statement& bind(int pos, const std::optional<std::string>& value);
  Statement& bind(int pos, const std::optional<std::int64_t>& value);

  // Advances to the next row: true when a row is ready, false when done.
  bool step();
  // Runs a statement that returns no rows (or ignores them).
  void run();
  void reset();

  int column_count() const;
  std::string column_name(int i) const;
  // Position of the column named `name`; throws DbError when absent.
  int column_index(std::string_view name) const;
  bool is_null(int i) const;
  bool is_null(std::string_view name) const { return is_null(column_index(name)); }
  std::int64_t get_int(int i) const;
  std::int64_t get_int(std::string_view name) const { return get_int(column_index(name)); }
  double get_double(int i) const;
  std::string get_text(int i) const;  // empty for null
  // The same text without a copy, valid until the next step or reset.
  std::string_view get_text_view(int i) const;
  std::string get_text(std::string_view name) const { return get_text(column_index(name)); }
  std::optional<std::string> get_optional_text(int i) const;
  std::optional<std::string> get_optional_text(std::string_view name) const {
    return get_optional_text(column_index(name));
  }
  std::optional<std::int64_t> get_optional_int(int i) const;
  std::optional<std::int64_t> get_optional_int(std::string_view name) const {
    return get_optional_int(column_index(name));
  }
  int column_type(int i) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Database;
  Statement(Database* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void check_bind(int rc);

  Database* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool began_ = false;  // the implicit-transaction check has run
};

class Database {
 public:
  // Opens (creating when missing) the file at `path` with a busy time-out of
  // `busy_timeout_ms`. Throws DbError when the file cannot be opened.
  explicit Database(const std::string& path, int busy_timeout_ms = 5000);
  Database(Database&& other) noexcept;
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();  // rolls back an open transaction, then closes

  Statement prepare(std::string_view sql);
  // Runs one or more statements with no parameters.
  void exec(std::string_view sql);
  // Runs one statement with its parameters bound in order.
  template <typename... Args>
  void run(std::string_view sql, const Args&... args) {
    Statement st = prepare(sql);
    int pos = 1;
    (st.bind(pos++, args), ...);
    st.run();
  }
  // The first column of the first row, or nullopt without a row.
  std::optional<std::int64_t> query_int(std::string_view sql);

  void commit();
  void rollback();
  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool table_exists(std::string_view name);
  // Column names of `table` in table order (empty when there is no table).
  std::vector<std::string> table_columns(std::string_view table);

  sqlite3* raw() const { return db_; }
  const std::string& path() const { return path_; }

  // Keeps `guard` alive until the connection has closed (for a gate that
  // must know when no connection to a file is open).
  void hold_until_closed(std::shared_ptr<void> guard) { guard_ = std::move(guard); }

  // Called by Statement before its first step: opens the implicit
  // transaction for a data-changing statement.
  void begin_implicit(sqlite3_stmt* stmt);
  [[noreturn]] void throw_error(int rc, std::string_view context) const;

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
  std::shared_ptr<void> guard_;  // released after the close
};

// How many transactions Database::commit has committed in this process so
// far, on any connection. A reader that sees the same number as before has
// missed no commit of this process (it says nothing of other processes).
std::uint64_t committed_transactions();

// Quotes an identifier for SQL text: "name" with inner quotes doubled.
std::string quote_identifier(std::string_view name);

}  // namespace ombrel

#endif  // OMBREL_CORE_SQLITE_H_
