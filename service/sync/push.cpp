// Shared database sync: push, as a patch or the whole file.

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
#include "service/stored_copies.h"
#include "service/sync/internal.h"

namespace ombrel::service {
namespace sync_detail {

namespace fs = std::filesystem;

// ---- Push ----

// Answers the server's reply to an accepted upload: the new version (the
// old one plus 1 when the reply names none) and `uploadedAt`.
struct Published {
  // Filled from the reply by read_published; 0 is never sent.
  std::int64_t version = 0;
  // Stays "" when the reply has no string uploadedAt.
  Json uploaded_at = "";
};

// With local_version 7 and no version in the reply, the new version is 8; a version that is
// present but not whole throws.
Published read_published(const OutsideResponse& r, std::int64_t local_version) {
  Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object()) throw std::runtime_error("the server's reply is not a JSON object");
  std::optional<std::int64_t> version = whole_member(body, "version", local_version + 1);
  if (!version) throw std::runtime_error("the server's reply names no whole version number");
  Published p;
  p.version = *version;
  if (body.contains("uploadedAt") && body["uploadedAt"].is_string()) p.uploaded_at = body["uploadedAt"];
  return p;
}

// After the server took the change: the rows that were sent go (rows added
// since stay for the next push), the version and the file time are
// recorded, in one transaction.
void record_publication(const std::string& db_path, std::int64_t last_id_sent,
                        std::int64_t version) {
  // Only rows up to the last id sent are deleted: with last_id_sent 12, rows logged from 13 on,
  // added while the upload ran, stay for the next push.
  Database db = get_db(db_path);
  begin_write(db);
  // The table may be absent in a library that never logged a change.
  if (db.table_exists("op_log")) db.run("DELETE FROM op_log WHERE id <= ?1", last_id_sent);
  set_db_version(db, version);
  _store_push_mtime(db);
  db.commit();
}

// The done event carries uploadedAt and the new version, and no message.
void send_published(EventSink& events, const Published& p) {
  Json done = stream_event("done");
  json_put(done, "uploadedAt", p.uploaded_at);
  json_put(done, "version", p.version);
  events.send(done);
}

void push_patch(const std::string& db_path, const ConfigValues& cfg, const TlsSetting& tls,
                const LogRead& log, EventSink& events) {
  // The log statements in id order, one per line, wrapped in BEGIN and COMMIT so the server runs
  // them as one transaction.
  std::string patch = "BEGIN;\n";
  for (size_t i = 0; i < log.statements.size(); ++i) {
    if (i > 0) patch += "\n";
    patch += log.statements[i];
  }
  patch += "\nCOMMIT;\n";
  // The size shown is that of the whole text, wrapper included.
  if (!events.send(message_event(
          "status", "Sending patch (" + kb_text(static_cast<std::int64_t>(patch.size())) +
                        " KB)\u2026"))) {
    return;
  }
  // A write, so the request carries the editor token.
  OutsideRequest r = server_request(cfg, "POST", "/db/apply-patch", tls, kPatchSeconds, true);
  // X-From-Version gives the version these changes were made against.
  r.headers = {{"Content-Type", "text/plain"},
               {"X-From-Version", std::to_string(log.local_version)}};
  r.body = std::move(patch);
  OutsideResponse answer = outside_call(r);
  // A refused upload throws before anything is recorded, so the log keeps every row for a later
  // push.
  if (!answer.ok()) throw std::runtime_error(failure_text(answer));
  Published p = read_published(answer, log.local_version);
  // last_id is the one read with these statements, so only those rows are deleted.
  record_publication(db_path, log.last_id, p.version);
  send_published(events, p);
}

// The whole file: a snapshot of one moment (taken without stopping
// writers), uploaded in pieces; the change-log rows the snapshot holds are
// the ones it publishes.
void push_whole_file(const std::string& db_path, const ConfigValues& cfg, const TlsSetting& tls,
                     EventSink& events) {
  // The snapshot sits beside the library; the Cleanup guard removes it and its sidecars on every
  // return.
  const std::string snapshot = db_path + ".push_snapshot";
  struct Cleanup {
    std::string path;
    ~Cleanup() { remove_with_sidecars(path); }
  } cleanup{snapshot};
  write_handover_copy(db_path, snapshot);
  LogRead log;
  {
    // The version and the last id are read from the snapshot, after this device's upload queue is
    // left out, so they match exactly what is uploaded.
    Database copy(snapshot);
    leave_out_due_copies(copy);  // this device's own upload queue
    log = read_log(copy);
  }
  std::error_code ec;
  // The size is taken after the snapshot's edits and is both shown and declared as the body size.
  const auto size = static_cast<std::int64_t>(fs::file_size(snapshot, ec));
  if (ec) throw std::runtime_error("cannot size the database copy: " + ec.message());
  if (!events.send(message_event(
          "status", "Uploading full DB (" + mb_text(static_cast<double>(size)) + " MB)\u2026"))) {
    return;
  }
  OutsideRequest r = server_request(cfg, "PUT", "/db/latest", tls, kWholeFileSeconds, true);
  r.headers = {{"Content-Type", "application/octet-stream"},
               {"X-From-Version", std::to_string(log.local_version)}};
  // The body is streamed from the snapshot file rather than held in memory.
  r.body_source = _file_gen(snapshot);
  r.body_source_size = size;
  OutsideResponse answer = outside_call(r);
  if (!answer.ok()) throw std::runtime_error(failure_text(answer));
  Published p = read_published(answer, log.local_version);
  // Deletes from the live log only the rows the snapshot held; rows written since it was taken
  // stay.
  record_publication(db_path, log.last_id, p.version);
  send_published(events, p);
}

}  // namespace sync_detail

using namespace sync_detail;

// The file, the buffered piece and the offset are shared by the returned function, so every copy
// of it reads from the same position.
BodySource _file_gen(const std::string& path) {
  std::shared_ptr<std::FILE> file(std::fopen(path.c_str(), "rb"), [](std::FILE* f) {
    if (f != nullptr) std::fclose(f);
  });
  if (!file) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  // One piece is read from the file at a time and handed on as the upload
  // asks for it.
  auto piece = std::make_shared<std::string>();
  auto offset = std::make_shared<size_t>(0);
  return [file, piece, offset](char* out, size_t capacity) -> size_t {
    // A new piece is read only when the last one has been handed on completely.
    if (*offset == piece->size()) {
      piece->resize(kSyncPieceBytes);
      size_t n = std::fread(piece->data(), 1, piece->size(), file.get());
      // A read of 0 bytes with an error reports failure; one without an error is the end of the
      // file and returns 0.
      if (n == 0 && std::ferror(file.get())) return kBodySourceFailed;
      piece->resize(n);
      *offset = 0;
      if (n == 0) return 0;
    }
    // Copies at most `capacity` bytes; the rest of the piece waits for the next call.
    size_t n = std::min(capacity, piece->size() - *offset);
    std::memcpy(out, piece->data() + *offset, n);
    *offset += n;
    return n;
  };
}

// The tokens are checked before the slot is taken, so a missing setting never holds the slot.
void _db_push_generator(const std::string& db_path, bool force, EventSink& events) {
  try {
    std::shared_ptr<const ConfigValues> cfg = config().snapshot();
    if (cfg->editor_token.empty()) {
      events.send(message_event("error", "OMBREL_EDITOR_TOKEN not set."));
      return;
    }
    if (cfg->db_server_url.empty() || cfg->db_server_token.empty()) {
      events.send(message_event("error", "OMBREL_DB_SERVER_URL / OMBREL_DB_SERVER_TOKEN not set."));
      return;
    }
    TransferSlot slot;
    if (!slot.held()) {
      events.send(message_event("error", kAnotherSync));
      return;
    }
    if (!events.send(message_event("status", "Preparing\u2026"))) return;
    LogRead log;
    {
      Database db = get_db(db_path);
      checkpoint_wal(db);
      log = read_log(db);
    }
    const TlsSetting tls = _make_ssl();
    // Local changes are sent as a patch unless forced; a forced push always sends the whole file.
    if (!log.statements.empty() && !force) return push_patch(db_path, *cfg, tls, log, events);
    // An empty log with a known version means nothing to push; version 0 goes on to upload the
    // whole file.
    if (!force && log.local_version > 0) {
      Json done = stream_event("done");
      json_put(done, "uploadedAt", "");
      json_put(done, "message", "Nothing to push \u2014 no local changes.");
      json_put(done, "version", log.local_version);
      events.send(done);
      return;
    }
    // Reached when forced, or when the library has no version yet.
    push_whole_file(db_path, *cfg, tls, events);
  } catch (const std::exception& e) {
    // Every failure, including a throw from the helpers, is logged and sent as one error event.
    log_warning(kLogService, std::string("Push failed: ") + e.what());
    events.send(message_event("error", e.what()));
  }
}

}  // namespace ombrel::service
