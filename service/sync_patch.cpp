// Shared database sync: pulled patches, fetched and applied one by one.

#include "service/sync.h"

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
#include "service/db/script_sandbox.h"
#include "service/settings_keys.h"
#include "service/sync_internal.h"

namespace ombrel::service {
namespace sync_detail {

namespace fs = std::filesystem;

// Gives a step a label such as "5→8" for progress and error messages.
std::string arrow(const PatchStep& s) {
  return std::to_string(s.from) + "\u2192" + std::to_string(s.to);
}

// The chain of patches, each applied whole or not at all.
void pull_patches(const std::string& db_path, const ConfigValues& cfg, const TlsSetting& tls,
                  const std::vector<PatchStep>& chain, double total_bytes,
                  std::int64_t server_version, EventSink& events) {
  const size_t n = chain.size();
  if (!events.send(message_event("status", "Applying " + std::to_string(n) +
                                               (n == 1 ? " patch" : " patches") + " (" +
                                               mb_text(total_bytes) + " MB)\u2026"))) {
    // If the opening status event cannot be sent, the pull stops before downloading anything.
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const PatchStep& step = chain[i];
    OutsideRequest r = server_request(cfg, "GET", "/db/patch/" + std::to_string(step.from), tls,
                                      kPatchSeconds, false);
    std::string script;
    bool too_large = false;
    // The body is collected here, and returning false stops the transfer once the total would pass
    // _MAX_PATCH_BYTES; exactly 209715200 bytes is accepted, and one more byte is not.
    r.on_body = [&](std::string_view bytes) {
      if (static_cast<std::int64_t>(script.size() + bytes.size()) > _MAX_PATCH_BYTES) {
        too_large = true;
        return false;
      }
      script.append(bytes);
      return true;
    };
    OutsideResponse answer = outside_call(r);
    // on_body took the bytes, so the response body is empty; the copy lets failure_text quote an
    // error reply's detail.
    if (answer.body.empty()) answer.body = script;  // an error reply's body, for its detail
    if (too_large || !answer.ok()) {
      const std::string why = too_large ? "the patch is larger than " +
                                              std::to_string(_MAX_PATCH_BYTES) + " bytes"
                                        : failure_text(answer);
      events.send(message_event("error", "Patch " + arrow(step) + " download failed: " + why));
      return;
    }
    try {
      Database db = get_db(db_path);
      // Each patch gets its own connection and commits or rolls back whole, so a later failure
      // keeps earlier patches, and db_version names the last one applied.
      apply_pulled_patch(db, script, step.to);
    } catch (const std::exception& e) {
      events.send(message_event("error", "Patch " + arrow(step) + " apply failed: " + e.what()));
      return;
    }
    // The percentage counts patches, not bytes; with three patches it reads 33, 66, then 100.
    events.send(progress_event(static_cast<std::int64_t>((i + 1) * 100 / n)));
  }
  {
    // The modification time is stored only after every patch has been applied, because any early
    // return skips this block.
    Database db = get_db(db_path);
    _store_push_mtime(db);
    db.commit();
  }
  events.send(done_event("Database updated via patches.", server_version));
}

}  // namespace sync_detail

using namespace sync_detail;

std::optional<std::vector<PatchStep>> patch_chain(const Json& info, std::int64_t local,
                                                  std::int64_t server) {
  // A reply that is not an object, or lacks a patches array, yields no chain.
  if (!info.is_object() || !info.contains("patches") || !info["patches"].is_array()) {
    return std::nullopt;
  }
  std::vector<PatchStep> chain;
  // at follows the chain: each step must start where the previous one ended and rise. With local 5
  // and server 8, {5,6},{6,8} is accepted, while {5,7},{6,8} or a chain ending at 7 is not.
  std::int64_t at = local;
  for (const Json& entry : info["patches"]) {
    if (!entry.is_object() || !entry.contains("from") || !entry.contains("to")) return std::nullopt;
    std::optional<std::int64_t> from = whole_number(entry["from"]);
    std::optional<std::int64_t> to = whole_number(entry["to"]);
    if (!from || !to || *from != at || *to <= *from) return std::nullopt;
    chain.push_back({*from, *to});
    at = *to;
  }
  // An empty list is refused even when local equals server.
  if (chain.empty() || at != server) return std::nullopt;
  return chain;
}

void apply_pulled_patch(Database& db, std::string_view script, std::int64_t to_version) {
  // The write lock from the start: nothing commits between reading the
  // local changes and the commit of the patch.
  begin_write(db);
  try {
    std::vector<std::string> local;
    std::int64_t last_id = 0;
    // The unpublished changes are read before the patch runs; last_id is their highest id, so rows
    // the patch script adds above it are later deleted, and the earlier rows stay.
    if (db.table_exists("op_log")) {
      Statement st = db.prepare("SELECT id, sql_text FROM op_log ORDER BY id");
      while (st.step()) {
        last_id = st.get_int(0);
        local.push_back(st.get_text(1));
      }
    }
    // The order matters: the server's statements come first and the local changes are replayed on
    // top, so a clash throws here and nothing is kept.
    run_sandboxed_script_in_transaction(db, script);
    if (db.table_exists("op_log")) reapply_local_changes(db, local, last_id);
    set_db_version(db, to_version);
    db.commit();
  } catch (...) {
    // Any failure rolls back the script, the replay and the version together, then rethrows for
    // the caller's message.
    db.rollback();
    throw;
  }
}

}  // namespace ombrel::service
