// Connections to the library database.
//
// Every handler opens its own connection with get_db and lets it close on
// every path; no connection is shared between requests or threads. Only
// searches and the tree listings read on connections kept between requests
// (ReadConnection), each lent to one thread at a time. A
// connection waits up to 5 seconds for a lock held by another; foreign keys
// stay unenforced. The library file is kept in write-ahead logging (set at
// start by use_write_ahead_log), so a reader never waits for a writer and a
// writer never waits for readers; writers still take turns, so every write
// transaction is kept short.
//
// A file in write-ahead logging keeps recent commits in "<file>-wal" beside
// it (and an index in "<file>-shm") until they are checkpointed into the
// file. Whatever hands the library file on (uploads it, copies it) goes
// through write_handover_copy, which yields one self-contained file.

#ifndef OMBREL_SERVICE_DB_CONNECTION_H_
#define OMBREL_SERVICE_DB_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ombrel/core/sqlite.h"
#include "service/context.h"

namespace ombrel::service {

inline constexpr int kBusyTimeoutMs = 5000;

// Opens the database file at `db_path` anew. Throws DbError when it cannot.
// Waits while a LibraryClosed for the same path is being taken or held.
Database get_db(const std::string& db_path);
inline Database get_db(const ServiceContext& ctx) { return get_db(ctx.db_path); }

// A connection for reading, lent to one thread at a time: one kept open
// from an earlier lease on `db_path` when there is one, else one opened
// anew (get_db). When the lease ends, a connection left with no statement
// and no transaction open is kept for the next lease (the statements kept
// prepared by `prepared` apart); any other is closed.
// Opening a connection and reading the schema (the first statement of a
// connection parses every table, trigger and index of the library) costs
// about a millisecond, which a search's threads would each pay on every
// request.
//
// At most kKeptConnections are kept, over all files, the oldest closed
// first. A kept connection counts as open for LibraryClosed, which closes
// the kept ones of its file first; one kept for a file that has since been
// replaced on disk (another file at the path) is closed, not lent. Lease
// only connections that only read: what a lease leaves behind (a temporary
// table, a setting changed by a pragma) would reach the next one.
inline constexpr std::size_t kKeptConnections = 8;
// The most statements kept prepared on one kept connection (see
// ReadConnection::prepared); the least recently used go first.
inline constexpr std::size_t kKeptStatements = 16;

// A connection with the statements kept prepared on it.
struct PreparedConnection;

class ReadConnection {
 public:
  // Throws DbError when no connection can be opened.
  explicit ReadConnection(const std::string& db_path);
  ~ReadConnection();
  ReadConnection(const ReadConnection&) = delete;
  ReadConnection& operator=(const ReadConnection&) = delete;

  Database& db();

  // The statement for `sql`, prepared on this connection once and kept with
  // it for later leases; handed out reset, with nothing bound. Preparing
  // walks the schema, and a request that comes after other work finds it
  // out of the processor's caches: twice the time of the same prepare done
  // again at once, and more than listing a hundred children. Valid until
  // the lease ends; asking again for the same text in one lease resets it.
  // Throws DbError when `sql` does not prepare.
  Statement& prepared(std::string_view sql);

 private:
  std::string path_;
  std::unique_ptr<PreparedConnection> conn_;
  std::pair<std::uint64_t, std::uint64_t> file_id_;  // device and inode just before the lease
};

// Closes the connections kept between leases (of every file); later leases
// open theirs anew. For a service gone idle: each kept connection holds the
// library's schema, its statements and its page cache, which the allocator
// cannot give back while they live.
void close_kept_connections();

// Opens a transaction that holds the write lock until the commit, so that
// what a handler checks by reading still holds when its write follows.
// Commits work already open on the connection first.
inline void begin_write(Database& db) {
  db.commit();
  db.exec("BEGIN IMMEDIATE");
}

// Switches the file of `db` to write-ahead logging (a no-op when it already
// is). REQUIRES: no other connection to the file is open and `db` has no
// transaction open. Throws DbError when the file refuses.
void use_write_ahead_log(Database& db);

// Moves every committed change of the write-ahead log into the database file
// and empties the log ("TRUNCATE" checkpoint). Waits for a running writer up
// to the busy time-out. Returns true when the whole log was moved; false when
// a reader still needs part of it (the file then lacks none of the changes
// that were committed before, but the log is not empty). Throws DbError.
bool checkpoint_wal(Database& db);

// Writes to `dest_path` a self-contained copy of the library at `db_path`, as
// one file in rollback-journal mode with no "-wal" or "-shm" beside it: the
// form to upload or to hand to another program. The live file is first
// checkpointed; the copy is one consistent snapshot taken without stopping
// readers or writers. An existing `dest_path` is replaced; on failure no
// file is left at `dest_path`. Throws DbError (or std::runtime_error for
// file errors).
void write_handover_copy(const std::string& db_path, const std::string& dest_path);

// Every connection that get_db opened to one file closed, and no new one
// opened, for as long as the object lives: what a whole-file replacement
// needs, since a connection left open on the old file would later delete the
// new file's "-wal" and "-shm" by name (or write into them).
//
// While a LibraryClosed is being taken, get_db for that path waits; so a
// thread that holds a connection of its own and waits for another thread's
// get_db would hold the taking up to its time limit (then nothing is held
// and both go on). Connections opened otherwise than through get_db are
// not counted. The holder opens the file itself with Database(...).
struct ConnectionGate;

class LibraryClosed {
 public:
  // Waits up to `wait_seconds` for the open connections to `db_path` to
  // close. Check held(): false when they did not close in time (nothing is
  // then held off) or another LibraryClosed for the path is held.
  LibraryClosed(const std::string& db_path, double wait_seconds);
  ~LibraryClosed();
  LibraryClosed(const LibraryClosed&) = delete;
  LibraryClosed& operator=(const LibraryClosed&) = delete;

  bool held() const { return gate_ != nullptr; }

 private:
  std::shared_ptr<ConnectionGate> gate_;
};

// Whether a LibraryClosed for `db_path` is being taken or held now.
bool library_closing(const std::string& db_path);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_DB_CONNECTION_H_
