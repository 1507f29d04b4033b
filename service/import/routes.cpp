// The two import routes: request records in, the work of single_files.h and
// index_run.h out.

#include <mutex>

#include "service/db/connection.h"
#include "service/http/records.h"
#include "service/import/import.h"

namespace ombrel::service {
namespace {

// Single-file imports run one at a time, so two requests never number the
// same folder's files alike.
std::mutex& import_mutex() {
  // Created once, on first use, and shared by every import_files call in the process.
  static std::mutex m;
  return m;
}

void import_files(Call& call) {
  static const Record record = {
      optional_nullable("folder_path", FieldType::kText),
      required("file_paths", FieldType::kTextList),
      optional_nullable("language", FieldType::kText),
  };
  Json req;
  // When read_body returns false, this handler returns without replying itself.
  if (!read_body(call, record, &req)) return;
  // A null folder_path becomes "", which import_single_files takes as the top level.
  const std::string folder = req["folder_path"].is_null() ? "" : req["folder_path"].get<std::string>();
  const std::string override_code =
      req["language"].is_null() ? "" : req["language"].get<std::string>();
  std::vector<std::string> paths;
  for (const Json& p : req["file_paths"]) paths.push_back(p.get<std::string>());

  // The lock is held from the folder check through the whole import, so one request's number
  // detection and row inserts end before another request's begin; import_single_files requires its
  // caller to hold it.
  std::lock_guard<std::mutex> lock(import_mutex());
  Database db = get_db(call.ctx);
  // An empty folder skips the check, because the top level has no row to look for.
  if (!folder.empty()) {
    Statement st = db.prepare("SELECT 1 FROM folders WHERE path = ?1");
    st.bind(1, folder);
    if (!st.step()) return reply_detail(call.res, 404, "Target folder not found");
  }
  reply_json(call.res, import_single_files(db, folder, paths, override_code));
}

void index_folder(Call& call) {
  static const Record record = {
      required("path", FieldType::kText),
      optional_nullable("dest_path", FieldType::kText),
  };
  Json req;
  if (!read_body(call, record, &req)) return;
  const std::string path = req["path"].get<std::string>();
  std::optional<std::string> dest;
  // A null dest_path leaves dest empty.
  if (!req["dest_path"].is_null()) dest = req["dest_path"].get<std::string>();
  const std::string db_path = call.ctx.db_path;
  // db_path, path and dest are captured by value, so the callback keeps its own copies, not
  // references to this function's locals.
  reply_stream(call.res, [db_path, path, dest](EventSink& events) {
    index_generator(db_path, path, dest, events);
  });
}

}  // namespace

void register_import_routes(App& app) {
  app.add("POST", "/api/import-files", import_files);
  app.add("POST", "/api/index", index_folder);
}

}  // namespace ombrel::service
