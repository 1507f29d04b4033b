// Shared database sync: the pull, by patches or the whole file.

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

// GET /db/latest into `tmp_path`, checked whole. Throws with the reason.
void download_copy(const ConfigValues& cfg, const TlsSetting& tls, const std::string& tmp_path,
                   std::int64_t size, EventSink& events) {
  // The temporary file is created or truncated; the Fd guard below closes it on every early throw.
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp_path + ": " + std::strerror(errno));
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } file{fd};
  // announced stays -1 until a length header is read; last_pct starts at -1 so the first piece
  // always sends a progress event.
  std::int64_t received = 0, announced = -1, last_pct = -1;
  long status = 0;
  std::string write_error;
  bool client_gone = false;
  OutsideRequest r = server_request(cfg, "GET", "/db/latest", tls, kWholeFileSeconds, false);
  // Records the status; a reply outside 2xx returns false, so none of its body is written into the
  // file.
  r.on_head = [&](long head_status, const std::map<std::string, std::string>& headers) {
    status = head_status;
    if (status < 200 || status >= 300) return false;
    announced = announced_length(headers);
    return true;
  };
  // Each piece goes to the file through write_in_pieces; after every written part the count grows
  // and a progress event is sent only when the whole percentage changes.
  r.on_body = [&](std::string_view bytes) {
    std::string failed = write_in_pieces(fd, bytes, kSyncPieceBytes, tmp_path, [&](std::size_t n) {
      received += static_cast<std::int64_t>(n);
      // For example, size 1000 and 250 bytes received give 25; a size of 0 keeps the percentage at
      // 0.
      const std::int64_t pct = size > 0 ? received * 100 / size : 0;
      if (pct == last_pct) return true;
      last_pct = pct;
      // A send that fails marks the client gone, and returning false stops the writing.
      client_gone = !events.send(progress_event(pct));
      return !client_gone;
    });
    // When the client left, the write failure is not kept, so that case is reported as the client
    // going away instead.
    if (!client_gone) write_error = failed;
    return failed.empty();
  };
  OutsideResponse answer = outside_call(r);
  if (client_gone) throw std::runtime_error("the client went away");
  if (!write_error.empty()) throw std::runtime_error(write_error);
  // A status refused in on_head: the status is set and the transfer error cleared so that
  // failure_text reports "HTTP <status>" with the server's detail.
  if (status != 0 && (status < 200 || status >= 300)) {
    answer.status = status;
    answer.error = OutsideError::kNone;
    throw std::runtime_error(failure_text(answer));
  }
  if (!answer.ok()) throw std::runtime_error(failure_text(answer));
  // The bytes are flushed to disk before the file is checked and later put in place of the
  // library.
  if (::fsync(fd) != 0) throw std::runtime_error("cannot sync " + tmp_path);
  ::close(fd);
  // Marks the descriptor closed so the guard does not close it again.
  file.fd = -1;
  // Checks the copy against the announced length (-1 when none was given); a non-empty text is the
  // reason it is refused.
  std::string bad = check_database_copy(tmp_path, announced);
  if (!bad.empty()) throw std::runtime_error(bad);
}

// The whole file in place of the local one, with the local settings and
// unpublished changes carried over.
void pull_whole_file(const std::string& db_path, const ConfigValues& cfg, const TlsSetting& tls,
                     std::int64_t size, std::int64_t server_version, bool keep_local,
                     EventSink& events) {
  // The copy sits beside the library; the Cleanup guard removes it and its sidecars on every
  // return, whether the pull worked or not.
  const std::string tmp_path = db_path + ".pull_tmp";
  struct Cleanup {
    std::string path;
    ~Cleanup() { remove_with_sidecars(path); }
  } cleanup{tmp_path};
  // size comes from the status reply and may be 0 when that reply gave none.
  if (!events.send(message_event("status", "Downloading " + mb_text(static_cast<double>(size)) +
                                               " MB\u2026"))) {
    return;
  }
  try {
    // Any download failure becomes an error event, with the local library left as it was.
    download_copy(cfg, tls, tmp_path, size, events);
  } catch (const std::exception& e) {
    events.send(message_event("error", e.what()));
    return;
  }
  if (!events.send(message_event("status", "Merging local settings\u2026"))) return;
  {
    // From here to the rename no connection of the service is open on the
    // library, so nothing written to it can be missed by the merge and no
    // connection can touch the new file's "-wal" by the old one's name.
    LibraryClosed closed(db_path, kLibraryCloseWaitSeconds);
    // held() is false when the library could not be closed within kLibraryCloseWaitSeconds; the
    // pull then ends with nothing changed.
    if (!closed.held()) {
      events.send(message_event("error", "Settings merge failed: the library is still in use"));
      return;
    }
    try {
      // The merge writes only to the copy, so a refusal or failure here leaves the library as it
      // was.
      merge_into_copy(db_path, tmp_path, server_version, keep_local);
    } catch (const PullRefused& e) {
      events.send(message_event("error", e.what()));
      return;
    } catch (const std::exception& e) {
      events.send(message_event("error", std::string("Settings merge failed: ") + e.what()));
      return;
    }
    try {
      // The swap happens while the library is still held closed, before any connection can reopen
      // it.
      replace_database_file(tmp_path, db_path);
    } catch (const std::exception& e) {
      events.send(message_event("error", e.what()));
      return;
    }
  }
  {
    // Opened only after the closed scope has ended, so the push time is recorded in the new file.
    Database db = get_db(db_path);
    _store_push_mtime(db);
    db.commit();
  }
  events.send(done_event("Database updated.", server_version));
}

}  // namespace sync_detail

using namespace sync_detail;

// The transfer slot is held for the whole pull and freed when `slot` goes out of scope on any
// return or throw.
void _db_pull_generator(const std::string& db_path, bool force, EventSink& events) {
  try {
    TransferSlot slot;
    if (!slot.held()) {
      events.send(message_event("error", kAnotherSync));
      return;
    }
    if (!events.send(message_event("status", "Checking server\u2026"))) return;
    std::shared_ptr<const ConfigValues> cfg = config().snapshot();
    // An editor's unpublished changes are kept over the pull where they
    // clash with nothing; a reader's copy, and a forced pull, take the
    // server's copy as it is.
    const bool keep_local = !force && !cfg->editor_token.empty();
    // TLS set-up failures end the pull with their own text.
    TlsSetting tls;
    try {
      tls = _make_ssl();
    } catch (const std::exception& e) {
      events.send(message_event("error", e.what()));
      return;
    }
    // A library that cannot be read, or has no db_version, counts as version 0, which skips the
    // patch path and the up-to-date check and leads to a whole-file pull.
    std::int64_t local_version = 0;
    try {
      Database db = get_db(db_path);
      local_version = read_db_version(db).value_or(0);
    } catch (const std::exception&) {
    }
    auto unreachable = [&](const std::string& why) {
      events.send(message_event("error", "Could not reach DB server: " + why));
    };
    // Each unreachable case sends one error event prefixed "Could not reach DB server: " and ends
    // the pull.
    if (cfg->db_server_url.empty()) return unreachable("OMBREL_DB_SERVER_URL not set");
    OutsideResponse status_reply =
        outside_call(server_request(*cfg, "GET", "/db/status", tls, kStatusSeconds, false));
    // The reply's detail is left out of this message.
    if (!status_reply.ok()) return unreachable(failure_text(status_reply, false));
    // Parsing without exceptions yields a non-object on bad text, which the next check turns into
    // an error.
    Json status = Json::parse(status_reply.body, nullptr, false);
    if (!status.is_object()) return unreachable("the status reply is not a JSON object");
    if (!is_true(status, "exists")) {
      events.send(message_event("error", "No database on server yet. Editor must push first."));
      return;
    }
    // An absent version counts as 0; one that is present but not a whole number ends the pull.
    std::optional<std::int64_t> server_version = whole_member(status, "version", 0);
    if (!server_version) return unreachable("the status reply's version is not a whole number");

    // Patches are tried only when the local copy is older. The patch-info reply is used whenever
    // the transfer itself worked and its body is an object; the flags checked below decide whether
    // it is usable.
    if (local_version > 0 && *server_version > local_version) {
      Json info = Json::object();
      OutsideResponse info_reply = outside_call(server_request(
          *cfg, "GET", "/db/patch-info/" + std::to_string(local_version), tls, kStatusSeconds, false));
      if (info_reply.error == OutsideError::kNone) {
        Json body = Json::parse(info_reply.body, nullptr, false);
        if (body.is_object()) info = std::move(body);
      }
      // The announced total must be a number from 0 to _MAX_PATCH_BYTES.
      const bool sized = info.contains("total_patch_size") && info["total_patch_size"].is_number() &&
                         info["total_patch_size"].get<double>() >= 0 &&
                         info["total_patch_size"].get<double>() <= static_cast<double>(_MAX_PATCH_BYTES);
      std::optional<std::vector<PatchStep>> chain = patch_chain(info, local_version, *server_version);
      // All four tests must pass; otherwise the pull falls through to the whole file.
      if (is_true(info, "patches_available") && !is_true(info, "up_to_date") && sized && chain) {
        return pull_patches(db_path, *cfg, tls, *chain, info["total_patch_size"].get<double>(),
                            *server_version, keep_local, events);
      }
    }
    // Only equal versions count as up to date; a local version newer than the server's, or 0,
    // takes the whole file.
    if (local_version > 0 && local_version == *server_version) {
      events.send(done_event("Already up to date.", local_version));
      return;
    }
    // A missing or non-whole size becomes 0, so the download's progress stays at 0.
    const std::int64_t size = whole_member(status, "size", 0).value_or(0);
    pull_whole_file(db_path, *cfg, tls, size, *server_version, keep_local, events);
  } catch (const std::exception& e) {
    log_warning(kLogService, std::string("Pull failed: ") + e.what());
    events.send(message_event("error", e.what()));
  }
}

// Without `force`, keep_local depends only on whether an editor token is set.
void _db_pull_generator(const std::string& db_path, EventSink& events) {
  _db_pull_generator(db_path, false, events);
}

}  // namespace ombrel::service
