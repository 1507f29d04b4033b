// Start-up of ombrel-backend.

#include "service/startup.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "ombrel/core/config.h"
#include "ombrel/core/key_store.h"
#include "ombrel/core/log.h"
#include "ombrel/core/private_file.h"
#include "service/bootstrap.h"
#include "service/db/connection.h"
#include "service/db/file_swap.h"
#include "service/db/migrations.h"
#include "service/db/object_key_store.h"
#include "service/documents.h"
#include "service/hosting.h"
#include "service/import/passage_store.h"
#include "service/http/app.h"
#include "service/routes.h"
#include "service/stored_copies.h"
#include "service/sync/sync.h"

namespace ombrel::service {
namespace {

namespace fs = std::filesystem;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The start-up move of stored HTML to id-based keys, run while the service
// serves: a worker that is slow or never answers delays only the move (each
// call has its own time-out; a failed document is logged and keeps its key),
// never the service's start. It holds the library-transfer slot, so no pull
// or download replaces the file under it (a pull, push or download asked for
// meanwhile waits for the move to end), and each document's writer lock,
// so no save uploads to a key while it moves; each document's move commits on
// its own connection. The flag is set when the loop is through; a kill before
// that leaves the rest for the next start.
void move_object_keys_while_serving(const std::string& db_path) {
  try {
    {
      Database db = get_db(db_path);
      if (has_flag(db, "r2_id_key_migration")) return;
    }
    // A download on request may hold the slot first; the flag is read again
    // on the file it leaves.
    begin_startup_transfer();
    struct Slot {
      ~Slot() { end_library_transfer(); }
    } slot;
    {
      Database db = get_db(db_path);
      if (has_flag(db, "r2_id_key_migration")) return;
    }
    std::unique_ptr<ObjectKeyStore> store = open_object_key_store();
    struct Row {
      std::int64_t id;
      std::string key;
    };
    std::vector<Row> rows;
    if (store != nullptr) {
      Database db = get_db(db_path);
      Statement st = db.prepare(
          "SELECT id, storage_url FROM docs WHERE storage_url IS NOT NULL AND storage_url <> ''");
      while (st.step()) rows.push_back({st.get_int(0), st.get_text(1)});
    }
    int moved = 0, failed = 0;
    for (const Row& row : rows) {
      if (row.key == document_object_key(row.id)) continue;
      DocumentLock lock(row.id);
      try {
        Database db = get_db(db_path);
        // The row as it stands now: a save or delete may have come first.
        Statement st = db.prepare("SELECT storage_url FROM docs WHERE id = ?1");
        st.bind(1, row.id);
        if (!st.step() || st.get_text(0) != row.key) continue;
        st = Statement();
        move_object_key(db, *store, row.id, row.key);
        ++moved;
      } catch (const std::exception& e) {
        ++failed;
        log_error(kLogService, "Key move failed for document " + std::to_string(row.id) + ": " +
                                   e.what());
      }
    }
    Database db = get_db(db_path);
    set_flag(db, "r2_id_key_migration");
    db.commit();
    if (moved > 0 || failed > 0) {
      log_info(kLogService, "Object key move: " + std::to_string(moved) + " moved, " +
                                std::to_string(failed) + " failed");
    }
  } catch (const std::exception& e) {
    log_error(kLogService, std::string("Object key move stopped: ") + e.what());
  }
}

// The library, its log, the settings and the device key are the user's own,
// and so is the folder that holds them; an older version, or a hand, may
// have left them open to others. Each start brings the folder to 0700 and
// the files to 0600; a mode that cannot be set is logged and the start goes
// on. Files made later are made so from the start (private_file.h, the log,
// the library's replacement), or take the library file's mode (its "-wal"
// and "-shm").
void restrict_data_files(const ServiceContext& ctx) {
  const fs::path folder(ctx.app_data_dir());
  std::vector<std::string> paths = {folder.string()};
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) paths.push_back(ctx.db_path + suffix);
  const std::string log = (folder / "ombrel.log").string();
  paths.push_back(log);
  for (int i = 1; i <= kLogBackups; ++i) paths.push_back(log + "." + std::to_string(i));
  paths.push_back((folder / ".env").string());
  // The settings file loaded, wherever it was found.
  if (!config().env_file().empty()) paths.push_back(config().env_file());
  paths.push_back(key_file_path());
  for (const std::string& path : paths) {
    std::string error;
    if (!path.empty() && !make_owner_only(path, &error)) log_warning(kLogService, error);
  }
}

}  // namespace

void use_packaged_resources() {
  std::error_code ec;
  const fs::path program_dir = running_program_dir();
  if (program_dir.filename() != "binaries") return;
  const fs::path resources = program_dir.parent_path();
  const fs::path tokenizer = resources / "tokenizer";
  if (env_text("OMBREL_TOKENIZER_DIR").empty() && fs::is_directory(tokenizer, ec)) {
    setenv("OMBREL_TOKENIZER_DIR", tokenizer.c_str(), 0);
    log_info(kLogService, "Token counter data: " + tokenizer.string());
  }
  const fs::path bundle = resources / "certs" / "cacert.pem";
  if (fs::is_regular_file(bundle, ec)) {
    setenv("SSL_CERT_FILE", bundle.c_str(), 0);
    setenv("CURL_CA_BUNDLE", bundle.c_str(), 0);
    log_info(kLogService, "Using bundled root certificates: " + bundle.string());
  }
}

void _watch_parent(const std::string& parent_pid_text) {
  const std::string text = parent_pid_text.empty() ? "0" : parent_pid_text;
  errno = 0;
  char* end = nullptr;
  long long pid = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || pid < 0 || pid > INT32_MAX) {
    std::cerr << "Parent watch: invalid OMBREL_PARENT_PID " << text << std::endl;
    return;
  }
  if (pid == 0) return;
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::fputs("Parent process died, shutting down backend\n", stdout);
      std::fflush(stdout);
      _exit(0);
    }
  }
}

int run_service(int port) {
  ServiceContext ctx;
  try {
    // 1-3: settings, data folder, log.
    ctx = context_from_environment();
    // The library and its log are the user's own: the folder is theirs only.
    std::string folder_error;
    if (!create_private_folder(ctx.app_data_dir(), &folder_error)) {
      throw std::runtime_error(folder_error);
    }
    std::string log_open_error;
    if (!open_log_file((fs::path(ctx.app_data_dir()) / "ombrel.log").string(), kLogRotateBytes,
                       &log_open_error)) {
      throw std::runtime_error(log_open_error);
    }
    // 4: resources of the packaged program.
    use_packaged_resources();
  } catch (const std::exception& e) {
    std::cerr << "Start-up failed: " << e.what() << std::endl;
    return 1;
  }

  // 5: the application and its cross-origin layer.
  App app(ctx);
  try {
    // 6-9: progress record, first-launch download, settings merge, schema.
    bootstrap_state();
    remove_bootstrap_leftovers(env_text("OMBREL_DB_PATH"));
    if (!env_text("OMBREL_DB_PATH").empty()) {
      _bootstrap_db(ctx);
      if (!env_text("OMBREL_STATIC_DIR").empty()) _bootstrap_env(ctx);
    }
    remove_sync_leftovers(ctx.db_path);
    // The key move needs the worker and runs once the service serves; the
    // configuration is loaded here, on the main thread, as that step would.
    _migrate_db(ctx.db_path, nullptr, false);
    config();
    restrict_data_files(ctx);
    // 10-11: routes.
    register_api_routes(app);
    if (ctx.static_exists) register_page_routes(app);
  } catch (const std::exception& e) {
    std::cerr << "Start-up failed: " << e.what() << std::endl;
    return 1;
  }

  // 12: the parent watch, on a thread that does not keep the process alive.
  std::thread(_watch_parent, env_text("OMBREL_PARENT_PID")).detach();
  // Stored copies that a failed upload or a kill left due, then passages
  // that a killed run left unfinished (an upload may leave its document's
  // passages to renew), completed while the service serves.
  std::thread([db_path = ctx.db_path] {
    upload_due_copies(db_path);
    complete_pending_passages(db_path);
  }).detach();

  // 13-14: start lines, then serve.
  std::cout << "Starting Ombrel Document Search API\n"
            << "   Database: " << ctx.db_path << "\n"
            << "   UI: http://localhost:8000" << std::endl;
  if (app.bind("127.0.0.1", port) < 0) {
    std::cerr << "error: could not bind 127.0.0.1:" << port
              << " (is another service listening there?)" << std::endl;
    return 1;
  }
  std::thread(move_object_keys_while_serving, ctx.db_path).detach();
  if (!app.listen_after_bind()) {
    std::cerr << "error: the server stopped unexpectedly" << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace ombrel::service
