// Shared database sync: pulled patches, fetched and applied one by one.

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

// Builds the label that error events use to name a patch, from its starting and ending versions; a
// step from 4 to 7 gives "4→7".
std::string arrow(const PatchStep& s) {
  return std::to_string(s.from) + "\u2192" + std::to_string(s.to);
}

// The chain of patches, each applied whole or not at all.
namespace {

// GET /db/patch/{from} into *script. Returns empty, or why it failed.
std::string fetch_patch(const ConfigValues& cfg, const TlsSetting& tls, const PatchStep& step,
                        std::string* script) {
  // Asks for the patch by its starting version only, as a read (no editor token), with the patch
  // time-out.
  OutsideRequest r = server_request(cfg, "GET", "/db/patch/" + std::to_string(step.from), tls,
                                    kPatchSeconds, false);
  bool too_large = false;
  // Collects the streamed body into *script; once a piece would take the total past
  // _MAX_PATCH_BYTES, it sets too_large and returns false without appending, so the script never
  // holds more than the limit.
  r.on_body = [&](std::string_view bytes) {
    // For example, with a limit of 1000, a script already holding 900 bytes and a piece of 200,
    // the sum 1100 is over the limit and the piece is refused.
    if (static_cast<std::int64_t>(script->size() + bytes.size()) > _MAX_PATCH_BYTES) {
      too_large = true;
      return false;
    }
    script->append(bytes);
    return true;
  };
  OutsideResponse answer = outside_call(r);
  if (answer.body.empty()) answer.body = *script;  // an error reply's body, for its detail
  // The size check comes before ok(), so a patch stopped for its size is reported by that reason
  // rather than by the failure the refusal caused.
  if (too_large) return "the patch is larger than " + std::to_string(_MAX_PATCH_BYTES) + " bytes";
  if (!answer.ok()) return failure_text(answer);
  return "";
}

// No op_log table counts as no local changes, and so does a query that gives no value
// (value_or(0)).
bool has_local_changes(const std::string& db_path) {
  Database db = get_db(db_path);
  if (!db.table_exists("op_log")) return false;
  return db.query_int("SELECT EXISTS (SELECT 1 FROM op_log)").value_or(0) != 0;
}

// The patch as served, in its own transaction, with `db_version`; the log
// keeps what it holds until the chain is through.
void apply_as_served(Database& db, const std::string& script, std::int64_t to_version) {
  // The script and the new db_version share one write transaction, so a patch and its version
  // commit together or not at all.
  begin_write(db);
  try {
    run_sandboxed_script_in_transaction(db, script);
    set_db_version(db, to_version);
    db.commit();
  } catch (...) {
    // Any failure undoes both the script and the version before rethrowing, so pull_patches
    // reports it with the library at the previous version.
    db.rollback();
    throw;
  }
}

}  // namespace

void pull_patches(const std::string& db_path, const ConfigValues& cfg, const TlsSetting& tls,
                  const std::vector<PatchStep>& chain, double total_bytes,
                  std::int64_t server_version, bool keep_local, EventSink& events) {
  // Here the chain comes from patch_chain, which never returns an empty one, so n is at least 1
  // for the division in progress.
  const size_t n = chain.size();
  if (!events.send(message_event("status", "Applying " + std::to_string(n) +
                                               (n == 1 ? " patch" : " patches") + " (" +
                                               mb_text(total_bytes) + " MB)\u2026"))) {
    // A failed send means the client is gone, and the pull ends before anything is fetched.
    return;
  }
  // Sends the percentage after patch i; with n = 3 it sends 33, 66 and 100, and ignores whether
  // the send got through.
  auto progress = [&](size_t i) {
    events.send(progress_event(static_cast<std::int64_t>((i + 1) * 100 / n)));
  };
  // Every patch is downloaded before any is applied, so a failed download leaves the library and
  // its log untouched.
  if (keep_local && has_local_changes(db_path)) {
    // All or nothing: a clash found after the last patch must leave the
    // library as it was.
    std::vector<PulledPatch> patches;
    for (const PatchStep& step : chain) {
      PulledPatch p;
      p.to_version = step.to;
      const std::string failed = fetch_patch(cfg, tls, step, &p.script);
      if (!failed.empty()) {
        events.send(message_event("error", "Patch " + arrow(step) + " download failed: " + failed));
        return;
      }
      patches.push_back(std::move(p));
    }
    // Counts the patches applied so far, so an error names the patch that was running: if the
    // second of three fails, applying is 1 and chain[1] is named; a failure after all three (a
    // clash check or the commit) gives min(3, 2), the last patch.
    size_t applying = 0;
    try {
      Database db = get_db(db_path);
      apply_pulled_patches(db, patches, [&](size_t i) {
        applying = i + 1;
        progress(i);
      });
    } catch (const PullRefused& e) {
      events.send(message_event("error", e.what()));
      return;
    } catch (const std::exception& e) {
      events.send(message_event("error", "Patch " + arrow(chain[std::min(applying, n - 1)]) +
                                             " apply failed: " + e.what()));
      return;
    }
  } else {
    // Each patch is fetched, applied and committed before the next is fetched, so a failure midway
    // leaves the library at the version of the last patch that went through.
    for (size_t i = 0; i < n; ++i) {
      const PatchStep& step = chain[i];
      std::string script;
      const std::string failed = fetch_patch(cfg, tls, step, &script);
      if (!failed.empty()) {
        events.send(message_event("error", "Patch " + arrow(step) + " download failed: " + failed));
        return;
      }
      try {
        Database db = get_db(db_path);
        if (keep_local) {
          apply_pulled_patch(db, script, step.to);  // the log is empty: nothing to keep
        } else {
          apply_as_served(db, script, step.to);
        }
      } catch (const std::exception& e) {
        events.send(message_event("error", "Patch " + arrow(step) + " apply failed: " + e.what()));
        return;
      }
      // Progress is sent only after the patch has committed.
      progress(i);
    }
  }
  {
    // Reached only when every patch went through: without keep_local the log is emptied, so
    // changes made before the pull are dropped; with it they stay for the next push.
    Database db = get_db(db_path);
    begin_write(db);
    if (!keep_local) _clear_op_log(db);
    _store_push_mtime(db);
    db.commit();
  }
  // The done event carries server_version, where the checked chain ends.
  events.send(done_event("Database updated via patches.", server_version));
}

}  // namespace sync_detail

using namespace sync_detail;

// Accepts the server's list only as an unbroken chain of forward steps from `local` to `server`;
// with local 4 and server 9, [{4,6},{6,9}] passes, while [{4,6},{7,9}] fails because 7 is not 6.
std::optional<std::vector<PatchStep>> patch_chain(const Json& info, std::int64_t local,
                                                  std::int64_t server) {
  if (!info.is_object() || !info.contains("patches") || !info["patches"].is_array()) {
    return std::nullopt;
  }
  std::vector<PatchStep> chain;
  std::int64_t at = local;
  for (const Json& entry : info["patches"]) {
    if (!entry.is_object() || !entry.contains("from") || !entry.contains("to")) return std::nullopt;
    std::optional<std::int64_t> from = whole_number(entry["from"]);
    std::optional<std::int64_t> to = whole_number(entry["to"]);
    // Each step must start where the last one ended and move forward, so the chain cannot repeat
    // or go back.
    if (!from || !to || *from != at || *to <= *from) return std::nullopt;
    chain.push_back({*from, *to});
    at = *to;
  }
  // An empty list, or one ending short of or past the server's version, gives nullopt, and the
  // caller then falls back to the whole file.
  if (chain.empty() || at != server) return std::nullopt;
  return chain;
}

}  // namespace ombrel::service
