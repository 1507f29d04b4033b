// Shared database sync: the status route.

#include "service/sync/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ombrel/core/config.h"
#include "ombrel/core/log.h"
#include "service/db/connection.h"
#include "service/db/file_swap.h"
#include "ombrel/core/script_sandbox.h"
#include "service/settings_keys.h"
#include "service/sync/internal.h"

namespace ombrel::service {
namespace sync_detail {

namespace fs = std::filesystem;

// ---- Status ----

void db_status(Call& call) {
  // One config snapshot is read for the whole request, so every check below sees the same token
  // and server settings.
  std::shared_ptr<const ConfigValues> cfg = config().snapshot();
  // A non-empty editor token marks this client as an editor, and every reply shape reports that
  // flag.
  const bool is_editor = !cfg->editor_token.empty();
  std::int64_t local_version = 0;
  bool has_local_changes = false;
  // Local reads fail soft: if the database cannot be opened or queried, local_version stays 0 and
  // has_local_changes stays false, and the route still answers.
  try {
    Database db = get_db(call.ctx);
    local_version = read_db_version(db).value_or(0);
    if (db.table_exists("op_log")) {
      has_local_changes = db.query_int("SELECT EXISTS (SELECT 1 FROM op_log)").value_or(0) != 0;
    }
  } catch (const std::exception&) {
    // What was not read keeps its default.
  }
  // Answers with exists false plus the local facts and an error text; with_changes adds
  // has_local_changes, which the unconfigured case sends and the unreachable case leaves out.
  auto fallback = [&](const char* error, bool with_changes) {
    Json reply = Json::object();
    json_put(reply, "exists", false);
    json_put(reply, "is_editor", is_editor);
    json_put(reply, "local_version", local_version);
    if (with_changes) json_put(reply, "has_local_changes", has_local_changes);
    json_put(reply, "error", error);
    reply_json(call.res, reply);
  };
  // Without both a server URL and a token, the route answers at once and makes no network call.
  if (cfg->db_server_url.empty() || cfg->db_server_token.empty()) {
    return fallback("DB server not configured.", true);
  }
  Json reply;
  TlsSetting tls;
  try {
    tls = _make_ssl();
    OutsideResponse status =
        outside_call(server_request(*cfg, "GET", "/db/status", tls, kStatusSeconds, false));
    // Parsing with exceptions off turns a non-JSON body into a discarded value, and a transport
    // error leaves reply null; either way is_object fails and the fallback answers.
    if (status.error == OutsideError::kNone) reply = Json::parse(status.body, nullptr, false);
  } catch (const std::exception&) {
  }
  if (!reply.is_object()) return fallback("Could not reach DB server.", false);
  // These local facts overwrite any members of the same name in the server's reply.
  reply["is_editor"] = is_editor;
  reply["local_version"] = local_version;
  reply["has_local_changes"] = has_local_changes;
  // A version that is not a whole number counts as 0 and names no path.
  const std::int64_t server_version = whole_member(reply, "version", 0).value_or(0);
  // Patch info is fetched only when the server has a library and the local copy has a nonzero
  // version behind it; for example, local 5 and server 8 ask for /db/patch-info/5.
  if (is_true(reply, "exists") && local_version > 0 && local_version < server_version) {
    OutsideResponse info = outside_call(server_request(
        *cfg, "GET", "/db/patch-info/" + std::to_string(local_version), tls, kStatusSeconds, false));
    if (info.error == OutsideError::kNone) {
      Json body = Json::parse(info.body, nullptr, false);
      // Any valid JSON body is attached as it stands, and an unparsable one is dropped, so
      // patch_info is simply absent.
      if (!body.is_discarded()) reply["patch_info"] = std::move(body);
    }
  }
  reply_json(call.res, reply);
}

}  // namespace sync_detail

}  // namespace ombrel::service
