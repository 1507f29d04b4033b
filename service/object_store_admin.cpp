// Object-store maintenance routes and their two streams.

#include "service/object_store_admin.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "ombrel/core/config.h"
#include "ombrel/core/log.h"
#include "ombrel/core/worker_request.h"
#include "ombrel/storage/r2.h"
#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "service/db/object_key_store.h"

namespace ombrel::service {
namespace {

// The older key form: "documents/" and at least one more "/" (LIKE ignores
// the case of ASCII letters).
constexpr char kOlderKeyPattern[] = "documents/%/%";
constexpr char kNotConfigured[] = "R2 not configured";

// Keeps the migration and the cleanup from running at the same time.
std::mutex& object_store_maintenance_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<int>& object_store_streams() {
  static std::atomic<int> n{0};
  return n;
}

// One stream's turn: counted from the moment it asks for it until it ends.
class MaintenanceTurn {
 public:
  MaintenanceTurn() {
    ++object_store_streams();
    object_store_maintenance_mutex().lock();
  }
  ~MaintenanceTurn() {
    object_store_maintenance_mutex().unlock();
    --object_store_streams();
  }
  MaintenanceTurn(const MaintenanceTurn&) = delete;
  MaintenanceTurn& operator=(const MaintenanceTurn&) = delete;
};

// An event of `type` with whole-number members in the order given.
Json count_event(const char* type,
                 std::initializer_list<std::pair<const char*, std::int64_t>> members) {
  Json e = stream_event(type);
  for (const auto& [name, value] : members) json_put(e, name, value);
  return e;
}

bool store_configured() {
  auto values = config().snapshot();
  return !values->worker_url.empty() && !values->app_token.empty();
}

// ---- Status and reset ----

void r2_migration_status(Call& call) {
  Database db = get_db(call.ctx);
  Statement st = db.prepare(
      "SELECT COUNT(CASE WHEN storage_url LIKE ?1 THEN 1 END),"
      " COUNT(CASE WHEN storage_url <> '' AND storage_url NOT LIKE ?1 THEN 1 END),"
      " COUNT(CASE WHEN storage_url IS NULL OR storage_url = '' THEN 1 END)"
      " FROM docs WHERE source_type = 'html'");
  st.bind(1, kOlderKeyPattern);
  st.step();
  Json reply = Json::object();
  json_put(reply, "pending", st.get_int(0));
  json_put(reply, "migrated", st.get_int(1));
  json_put(reply, "no_url", st.get_int(2));
  json_put(reply, "flag_set", has_flag(db, kKeyMigrationFlag));
  reply_json(call.res, reply);
}

void reset_r2_migration(Call& call) {
  Database db = get_db(call.ctx);
  db.run("DELETE FROM settings WHERE key = ?1", kKeyMigrationFlag);
  db.commit();
  Json reply = Json::object();
  json_put(reply, "ok", true);
  json_put(reply, "message", "Migration flag cleared. Restart the app to re-run.");
  reply_json(call.res, reply);
}

void run_r2_migration(Call& call) {
  const std::string db_path = call.ctx.db_path;
  reply_stream(call.res, [db_path](EventSink& events) { _r2_migration_stream(db_path, events); });
}

void cleanup_r2_orphans(Call& call) {
  const std::string db_path = call.ctx.db_path;
  reply_stream(call.res, [db_path](EventSink& events) { _r2_cleanup_stream(db_path, events); });
}

}  // namespace

// ---- Names the library holds ----

LibraryObjectNames::LibraryObjectNames(Database& db)
    : db_(db), data_version_(db.prepare("PRAGMA data_version")) {
  read();
}

void LibraryObjectNames::refresh() {
  data_version_.step();
  const std::int64_t version = data_version_.get_int(0);
  data_version_.reset();
  if (version != version_read_) read();
}

void LibraryObjectNames::read() {
  // The version is taken before the rows are read: a commit made while they
  // are read makes the next refresh() read them again.
  data_version_.step();
  version_read_ = data_version_.get_int(0);
  data_version_.reset();
  keys_.clear();
  ids_.clear();
  // One read transaction: the names, the ids and the highest id are of the
  // same moment; a commit after the version was read is seen by refresh().
  db_.exec("BEGIN");
  try {
    Statement st = db_.prepare("SELECT id, storage_url FROM docs ORDER BY id");
    while (st.step()) {
      const std::int64_t id = st.get_int(0);
      ids_.push_back(id);
      // A row's own id key is kept through its id; only other names are
      // kept by name.
      if (!st.is_null(1)) {
        std::string key = st.get_text(1);
        if (document_id_of_key(key) != id) keys_.insert(std::move(key));
      }
    }
    highest_id_ = ids_.empty() ? 0 : ids_.back();
    if (db_.table_exists("sqlite_sequence")) {
      highest_id_ = std::max(
          highest_id_,
          db_.query_int("SELECT seq FROM sqlite_sequence WHERE name = 'docs'").value_or(0));
    }
  } catch (...) {
    db_.rollback();
    throw;
  }
  db_.rollback();  // nothing was written
}

bool LibraryObjectNames::keeps(const std::string& key) const {
  const std::int64_t id = document_id_of_key(key);
  if (id > 0 && (id > highest_id_ || std::binary_search(ids_.begin(), ids_.end(), id))) {
    return true;
  }
  return key == kProtectedObjectKey || keys_.count(key) > 0;
}

// ---- Listing and orphans ----

std::vector<std::string> list_object_keys() {
  std::vector<std::string> keys;
  std::unordered_set<std::string> cursors_sent;
  ObjectKeyPage page = list_keys();
  while (true) {
    keys.insert(keys.end(), std::make_move_iterator(page.objects.begin()),
                std::make_move_iterator(page.objects.end()));
    if (!page.truncated) return keys;
    if (!page.cursor || page.cursor->empty() || !cursors_sent.insert(*page.cursor).second) {
      throw std::runtime_error(
          "The object listing does not advance: a truncated page gave no new cursor");
    }
    page = list_keys("", page.cursor);
  }
}

std::vector<std::string> choose_orphans(const std::vector<std::string>& listed,
                                        const LibraryObjectNames& names) {
  std::vector<std::string> orphans;
  for (const std::string& key : listed) {
    if (!names.keeps(key)) orphans.push_back(key);
  }
  return orphans;
}

// ---- Streams ----

void _r2_migration_stream(const std::string& db_path, EventSink& events) {
  MaintenanceTurn turn;
  try {
    Database db = get_db(db_path);
    std::unique_ptr<ObjectKeyStore> store = open_object_key_store();
    if (store == nullptr) {
      events.send(message_event("error", kNotConfigured));
      return;
    }
    struct Row {
      std::int64_t id;
      std::string key;
    };
    std::vector<Row> rows;
    {
      Statement st = db.prepare("SELECT id, storage_url FROM docs WHERE storage_url LIKE ?1");
      st.bind(1, kOlderKeyPattern);
      while (st.step()) rows.push_back({st.get_int(0), st.get_text(1)});
    }
    const auto total = static_cast<std::int64_t>(rows.size());
    if (rows.empty()) {
      events.send(count_event("done", {{"migrated", 0}, {"errors", 0}, {"total", 0}}));
      return;
    }
    if (!events.send(count_event("start", {{"total", total}}))) return;
    std::int64_t migrated = 0, errors = 0;
    for (const Row& row : rows) {
      try {
        move_object_key(db, *store, row.id, row.key);
        ++migrated;
      } catch (const std::exception& e) {
        ++errors;
        log_warning(kLogService,
                    "Key migration failed for document " + std::to_string(row.id) + ": " + e.what());
      }
      // A client that has gone stops the run between documents; the flag
      // stays unset, so the start-up step finishes the move.
      if (!events.send(count_event("progress", {{"done", migrated + errors},
                                                {"total", total},
                                                {"migrated", migrated},
                                                {"errors", errors}}))) {
        return;
      }
    }
    set_flag(db, kKeyMigrationFlag);
    db.commit();
    events.send(count_event("done", {{"migrated", migrated}, {"errors", errors}, {"total", total}}));
  } catch (const std::exception& e) {
    log_error(kLogService, std::string("Key migration failed: ") + e.what());
    events.send(message_event("error", e.what()));
  }
}

void _r2_cleanup_stream(const std::string& db_path, EventSink& events) {
  MaintenanceTurn turn;
  try {
    Database db = get_db(db_path);
    if (!store_configured()) {
      events.send(message_event("error", kNotConfigured));
      return;
    }
    LibraryObjectNames names(db);
    if (!events.send(message_event("status", "Listing R2 objects\xe2\x80\xa6"))) return;
    const std::vector<std::string> listed = list_object_keys();
    // The listing can take minutes while imports and saves go on.
    names.refresh();
    const std::vector<std::string> orphans = choose_orphans(listed, names);
    const auto total_r2 = static_cast<std::int64_t>(listed.size());
    const auto total = static_cast<std::int64_t>(orphans.size());
    if (!events.send(count_event("start", {{"total_r2", total_r2}, {"orphans", total}}))) return;
    if (orphans.empty()) {
      events.send(count_event("done", {{"deleted", 0}, {"errors", 0}, {"kept", total_r2}}));
      return;
    }
    std::int64_t deleted = 0, errors = 0;
    for (const std::string& key : orphans) {
      try {
        // A row committed since the names were read keeps its object.
        names.refresh();
        if (!names.keeps(key)) {
          delete_file(key);
          ++deleted;
        }
      } catch (const std::exception& e) {
        ++errors;
        log_warning(kLogService, "Orphan cleanup could not delete " + key + ": " + e.what());
      }
      if (!events.send(count_event("progress",
                                   {{"deleted", deleted}, {"errors", errors}, {"total", total}}))) {
        return;
      }
    }
    events.send(count_event(
        "done", {{"deleted", deleted}, {"errors", errors}, {"kept", total_r2 - deleted - errors}}));
  } catch (const std::exception& e) {
    log_error(kLogService, std::string("Orphan cleanup failed: ") + e.what());
    events.send(message_event("error", e.what()));
  }
}

int _object_store_streams() { return object_store_streams().load(); }

void register_object_store_admin_routes(App& app) {
  app.add("GET", "/api/admin/r2-migration-status", r2_migration_status);
  app.add("POST", "/api/admin/run-r2-migration", run_r2_migration);
  app.add("POST", "/api/admin/cleanup-r2-orphans", cleanup_r2_orphans);
  app.add("POST", "/api/admin/reset-r2-migration", reset_r2_migration);
}

}  // namespace ombrel::service
