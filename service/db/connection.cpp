// Connections to the library database.

#include "service/db/connection.h"

namespace ombrel::service {

Database get_db(const std::string& db_path) { return Database(db_path, kBusyTimeoutMs); }

}  // namespace ombrel::service
