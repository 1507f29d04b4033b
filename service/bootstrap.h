// First launch: the shared database download and the settings-file merge.
//
// The progress record is the one piece of process-wide state the download
// shares with the progress route; it is guarded by its own mutex.

#ifndef OMBREL_SERVICE_BOOTSTRAP_H_
#define OMBREL_SERVICE_BOOTSTRAP_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "service/context.h"
#include "service/http/app.h"

namespace ombrel::service {

struct BootstrapProgress {
  bool active = false;
  std::int64_t downloaded = 0;
  std::int64_t total = 0;
  bool done = false;
  std::string error;
};

// The process's progress record.
class BootstrapState {
 public:
  BootstrapProgress snapshot() const;
  // Replaces the record by a fresh one marked active.
  void begin();
  void update(const BootstrapProgress& progress);

 private:
  mutable std::mutex mutex_;
  BootstrapProgress progress_;
};

BootstrapState& bootstrap_state();

// The first-launch download of the shared database into OMBREL_DB_PATH:
// nothing when the file is already larger than 1,000,000 bytes, the worker
// is not configured or the device is not registered; otherwise /db/latest,
// then /db/seed, each copy checked whole before it replaces the file. No
// temporary file stays behind when it ends, succeeded or failed; "downloaded"
// counts the bytes of the reply being read. Its outcome is the progress
// record and the log; it never throws for a failed download. Reads the
// worker settings from the process environment.
void _bootstrap_db(const ServiceContext& ctx);

// Starts the download on a detached thread that reads the worker settings
// through config(). False, starting nothing, while one is running.
bool start_bootstrap_download();
bool bootstrap_download_running();

// Removes the temporary copy of a first-launch download that a kill cut
// short ("<db>.tmp" with its "-journal", "-wal" and "-shm"). Called at
// start, before the download.
void remove_bootstrap_leftovers(const std::string& db_path);

// Merges the shipped config.env (beside the static folder) into the .env
// beside the database: the app-managed keys take the shipped values in place,
// other missing keys are added after one empty line. Written 0600 through a
// temporary file at every start that gets that far. Throws when a settings
// file cannot be read or written.
void _bootstrap_env(const ServiceContext& ctx);

// GET /api/bootstrap-progress and POST /api/bootstrap-download.
void register_bootstrap_routes(App& app);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_BOOTSTRAP_H_
