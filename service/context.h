// Start-up settings of the Library service, fixed before it serves.
//
// One ServiceContext is made at start (from the environment, or by a test)
// and handed to every handler by const reference; nothing in it changes while
// the service runs.

#ifndef OMBREL_SERVICE_CONTEXT_H_
#define OMBREL_SERVICE_CONTEXT_H_

#include <memory>
#include <string>

#include "ombrel/core/config.h"

namespace ombrel::service {

struct ServiceContext {
  std::string db_path;     // the library database file
  std::string static_dir;  // pages and the /static folder
  bool static_exists = false;  // the static folder existed at start

  // The application-data folder: the folder of `db_path`.
  std::string app_data_dir() const;
};

// Reads OMBREL_DB_PATH and OMBREL_STATIC_DIR (defaults when unset).
ServiceContext context_from_environment();

// The default application-data folder (ombrel/core/config.h).
using ::ombrel::default_app_data_dir;

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_CONTEXT_H_
