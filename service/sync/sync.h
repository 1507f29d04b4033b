// The shared library database: status, push and pull against the database
// server.
//
// The local copy stands at a numbered shared version (`settings` row
// `db_version`) and keeps its unpublished changes in `op_log`. A push
// publishes them as one patch, or the whole file; a pull brings the copy to
// the server's version through the chain of patches, or a whole download.
//
// Threads: the producers run on the HTTP server's worker pool while other
// requests go on; push, pull and the first-launch download on request take
// one shared slot, so they never overlap (a second one ends at once). Each
// step opens and closes its own connection. Every write is one transaction,
// and a whole-file replacement is one rename made while the service's
// connections to the file are closed, so a kill at any moment leaves the
// library whole with its unpublished changes in `op_log`.

#ifndef OMBREL_SERVICE_SYNC_H_
#define OMBREL_SERVICE_SYNC_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/core/outside_call.h"
#include "ombrel/core/sqlite.h"
#include "service/http/app.h"
#include "service/http/replies.h"

namespace ombrel::service {

// The largest total patch size that a pull applies as patches (and the
// largest single patch body it reads).
inline constexpr std::int64_t _MAX_PATCH_BYTES = 209715200;
// Pieces of whole-file transfers.
inline constexpr std::size_t kSyncPieceBytes = 1048576;

// Deletes every `op_log` row on `db` (in the caller's transaction when one
// is open). Ignores its own failures.
void _clear_op_log(Database& db);

// Records the database file's modification time as `last_push_mtime` on
// `db` (in the caller's transaction when one is open). Ignores its own
// failures.
void _store_push_mtime(Database& db);

// The file at `path` in pieces of up to kSyncPieceBytes, read as the upload
// asks for them; the file is opened at once (std::runtime_error when it
// cannot be). The source says kBodySourceFailed on a read error.
BodySource _file_gen(const std::string& path);

// `db_version` read as the shared version: a missing row or a null or empty
// value is 0; nullopt when the value is not a whole number.
std::optional<std::int64_t> read_db_version(Database& db);

// One step of a patch chain.
struct PatchStep {
  std::int64_t from = 0;
  std::int64_t to = 0;
};

// The `patches` list of a /db/patch-info reply when it is a chain of whole
// numbers that leads from `local` to `server` in rising steps; nullopt
// otherwise (also for an empty or missing list).
std::optional<std::vector<PatchStep>> patch_chain(const Json& info, std::int64_t local,
                                                  std::int64_t server);

// Applies one pulled patch to the library open on `db`, keeping unpublished
// local changes: in one transaction, the script in the script sandbox (its
// own BEGIN and COMMIT do nothing), the rows it adds to `op_log` removed (the
// earlier rows stay for the next push), and `db_version` set to
// `to_version`. Throws with nothing changed when any statement is refused or
// fails (DbError), or when the patch writes, replaces or deletes a row that
// an unpublished change wrote or deleted (the local change cannot stand
// beside the server's; std::runtime_error with the refusal's text).
// REQUIRES: no transaction open on `db`.
void apply_pulled_patch(Database& db, std::string_view script, std::int64_t to_version);

// The producers of the push (forced: the whole file) and the pull over the
// library at `db_path`. A pull keeps an editor's unpublished changes where
// they clash with no row of the server and refuses, changing nothing, where
// they do; a reader's pull, or a forced one, takes the server's copy as it
// is and empties the change log (the unpublished changes are discarded).
void _db_push_generator(const std::string& db_path, bool force, EventSink& events);
void _db_pull_generator(const std::string& db_path, bool force, EventSink& events);
void _db_pull_generator(const std::string& db_path, EventSink& events);

// Removes the temporary files that a pull or push cut short by a kill left
// beside the library ("<db>.pull_tmp", "<db>.push_snapshot"). Called at
// start, before anything else opens the library.
void remove_sync_leftovers(const std::string& db_path);

// GET /api/admin/db-status, POST /api/admin/db-push, /api/admin/db-force-push,
// /api/admin/db-pull and /api/admin/db-force-pull.
void register_sync_routes(App& app);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_SYNC_H_
