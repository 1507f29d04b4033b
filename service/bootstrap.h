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

// The start-up download of the shared database. Not available in this build:
// the worker client it needs is not part of it yet, so it does nothing.
void _bootstrap_db(const ServiceContext& ctx);

// The merge of the shipped config.env into .env. Not part of this build yet:
// it does nothing.
void _bootstrap_env(const ServiceContext& ctx);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_BOOTSTRAP_H_
