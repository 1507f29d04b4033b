// Connections to the library database.
//
// Every handler opens its own connection with get_db and lets it close on
// every path; no connection is shared between requests or threads. A
// connection waits up to 5 seconds for a lock held by another; foreign keys
// stay unenforced and the journal mode is the file's own.

#ifndef OMBREL_SERVICE_DB_CONNECTION_H_
#define OMBREL_SERVICE_DB_CONNECTION_H_

#include <string>

#include "ombrel/core/sqlite.h"
#include "service/context.h"

namespace ombrel::service {

inline constexpr int kBusyTimeoutMs = 5000;

// Opens the database file at `db_path` anew. Throws DbError when it cannot.
Database get_db(const std::string& db_path);
inline Database get_db(const ServiceContext& ctx) { return get_db(ctx.db_path); }

// Opens a transaction that holds the write lock until the commit, so that
// what a handler checks by reading still holds when its write follows.
// Commits work already open on the connection first.
inline void begin_write(Database& db) {
  db.commit();
  db.exec("BEGIN IMMEDIATE");
}

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_DB_CONNECTION_H_
