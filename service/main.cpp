// ombrel-backend: the local HTTP service of Kestrane Ombrel.
//
// Takes no arguments; reads OMBREL_DB_PATH, OMBREL_STATIC_DIR and
// OMBREL_PARENT_PID from the environment and serves on 127.0.0.1:8000.

#include <sys/stat.h>

#include "service/startup.h"

int main() {
  // Everything the service creates (the data folder, the database with its
  // -wal and -shm files, the log, settings and keys) is the user's alone;
  // files that already exist keep their modes.
  umask(077);
  return ombrel::service::run_service(8000);
}
