// Start-up settings of the Library service.

#include "service/context.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "ombrel/core/config.h"

namespace ombrel::service {
namespace {

// An unset variable and one set to the empty string both give "", so either falls back to the
// default in context_from_environment.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

// A bare file name such as "ombrel.db" has an empty parent path, so "." (the working folder) is
// returned instead.
std::string ServiceContext::app_data_dir() const {
  std::filesystem::path p(db_path);
  std::string dir = p.parent_path().string();
  return dir.empty() ? "." : dir;
}

ServiceContext context_from_environment() {
  ServiceContext ctx;
  ctx.db_path = env_or_empty("OMBREL_DB_PATH");
  if (ctx.db_path.empty()) {
    ctx.db_path = (std::filesystem::path(default_app_data_dir()) / "ombrel.db").string();
  }
  ctx.static_dir = env_or_empty("OMBREL_STATIC_DIR");
  if (ctx.static_dir.empty()) {
    ctx.static_dir = (std::filesystem::path(running_program_dir()) / "static").string();
  }
  // With the error_code overload, a missing or unreadable static folder makes static_exists false
  // rather than throwing.
  std::error_code ec;
  ctx.static_exists = std::filesystem::is_directory(ctx.static_dir, ec);
  return ctx;
}

}  // namespace ombrel::service
