// Shared database status, push and pull: the routes.

#include "service/sync/sync.h"

#include "service/sync/internal.h"

namespace ombrel::service {
namespace {

void push_route(Call& call, bool force) {
  // The path is copied into the producer so it does not read call when the stream runs.
  const std::string db_path = call.ctx.db_path;
  reply_stream(call.res,
               [db_path, force](EventSink& events) { _db_push_generator(db_path, force, events); });
}

// Plain and forced pushes share one body; force selects whole-file upload.
void db_push(Call& call) { push_route(call, false); }
void db_force_push(Call& call) { push_route(call, true); }

void pull_route(Call& call, bool force) {
  const std::string db_path = call.ctx.db_path;
  reply_stream(call.res,
               [db_path, force](EventSink& events) { _db_pull_generator(db_path, force, events); });
}

void db_pull(Call& call) { pull_route(call, false); }
void db_force_pull(Call& call) { pull_route(call, true); }

}  // namespace

// Status only reads, so it is a GET; the four routes that change the library are POSTs.
void register_sync_routes(App& app) {
  app.add("GET", "/api/admin/db-status", sync_detail::db_status);
  app.add("POST", "/api/admin/db-push", db_push);
  app.add("POST", "/api/admin/db-force-push", db_force_push);
  app.add("POST", "/api/admin/db-pull", db_pull);
  app.add("POST", "/api/admin/db-force-pull", db_force_pull);
}

}  // namespace ombrel::service
