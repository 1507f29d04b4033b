// Object-store maintenance: the status and the run of the move of stored
// HTML to id-based keys, the reset of its start-up flag, and the cleanup of
// objects that no document names.
//
// The two streams run one at a time, each on one database connection of its
// own that it closes on every path. No write transaction is held across a
// call to the object store. Every document names an object that exists at
// every moment of a migration, and the cleanup never deletes an object that a
// committed row names.

#ifndef OMBREL_SERVICE_OBJECT_STORE_ADMIN_H_
#define OMBREL_SERVICE_OBJECT_STORE_ADMIN_H_

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "ombrel/core/sqlite.h"
#include "service/http/app.h"
#include "service/http/replies.h"

namespace ombrel::service {

// The settings flag of the start-up key move.
inline constexpr char kKeyMigrationFlag[] = "r2_id_key_migration";
// The object that the cleanup never deletes.
inline constexpr char kProtectedObjectKey[] = "db/seed.db";

// What the library names in the object store, as last read from `db`.
// Not shared between threads.
class LibraryObjectNames {
 public:
  // Reads the names. Throws DbError. REQUIRES: `db` outlives this object and
  // has no transaction open.
  explicit LibraryObjectNames(Database& db);

  // Reads the names again when another connection, of this process or any
  // other, has committed since they were last read: the file's own change
  // counter (PRAGMA data_version) says so, at the cost of one statement.
  // Throws DbError.
  void refresh();

  // True when the object at `key` must stay: the protected key, a key that a
  // `docs` row names, or "documents/<id>.html" for the id of a row or for an
  // id above the highest one the library has handed out (an import whose row
  // is not committed yet, or another device's document not yet pulled).
  bool keeps(const std::string& key) const;

 private:
  void read();

  Database& db_;
  Statement data_version_;
  std::int64_t version_read_ = -1;  // data_version before the last read
  std::vector<std::int64_t> ids_;        // every row's id, ascending
  std::unordered_set<std::string> keys_;  // names other than a row's own id key
  std::int64_t highest_id_ = 0;
};

// Every key of the object store in listing order: list_keys without a
// cursor, then with each page's cursor while the page is truncated. Throws
// the client's error on a failed call, and std::runtime_error when a
// truncated page gives no new cursor (missing, empty or one already sent).
std::vector<std::string> list_object_keys();

// The keys of `listed` that `names` does not keep, in listing order.
std::vector<std::string> choose_orphans(const std::vector<std::string>& listed,
                                        const LibraryObjectNames& names);

// The producers of the two streams over the library at `db_path`.
void _r2_migration_stream(const std::string& db_path, EventSink& events);
void _r2_cleanup_stream(const std::string& db_path, EventSink& events);
// How many of the two streams run or wait for their turn now.
int _object_store_streams();

// GET /api/admin/r2-migration-status, POST /api/admin/run-r2-migration,
// POST /api/admin/cleanup-r2-orphans, POST /api/admin/reset-r2-migration.
void register_object_store_admin_routes(App& app);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_OBJECT_STORE_ADMIN_H_
