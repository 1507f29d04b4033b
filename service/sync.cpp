// Shared database status, push and pull.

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
#include "ombrel/core/script_sandbox.h"
#include "service/settings_keys.h"

namespace ombrel::service {
namespace {

namespace fs = std::filesystem;

// These are the time-outs in seconds for outside calls: status and patch-info reads, one patch
// sent or fetched, and the whole file sent or fetched (two hours).
constexpr double kStatusSeconds = 10;
constexpr double kPatchSeconds = 300;
constexpr double kWholeFileSeconds = 7200;

// This text is sent when TransferSlot finds the slot already taken by a push, a pull or the
// first-launch download.
constexpr char kAnotherSync[] = "Another sync is already running.";

// ---- Small helpers ----

std::string one_decimal(double v) {
  char buf[64];
  // %.1f rounds to one decimal. kb_text(1536) gives 1536/1024 = 1.5, shown as "1.5".
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string kb_text(std::int64_t bytes) { return one_decimal(static_cast<double>(bytes) / 1024.0); }
std::string mb_text(double bytes) { return one_decimal(bytes / 1048576.0); }

// A whole number of JSON (not a fraction, not text) that fits in int64 and
// is not negative.
std::optional<std::int64_t> whole_number(const Json& v) {
  // Floats fail both tests and give nullopt, so 3.0 is not accepted. An unsigned value above
  // INT64_MAX and a negative signed value are also rejected.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

// A member read as a whole number: `fallback` when absent, nullopt when
// present but not a whole number.
std::optional<std::int64_t> whole_member(const Json& object, const char* name,
                                         std::int64_t fallback) {
  // A null member counts as absent, so {"version": null} yields the fallback, while {"version":
  // "7"} yields nullopt.
  if (!object.is_object() || !object.contains(name) || object[name].is_null()) return fallback;
  return whole_number(object[name]);
}

bool is_true(const Json& object, const char* name) {
  // Only a real JSON true counts. The string "true" and the number 1 both give false.
  return object.is_object() && object.contains(name) && object[name].is_boolean() &&
         object[name].get<bool>();
}

// What went wrong with a reply: the transfer's own text, or "HTTP <status>"
// with the server's "detail" when it gave one.
std::string failure_text(const OutsideResponse& r, bool with_detail = true) {
  // A transfer error carries no status, so its own text is used. Otherwise status 409 with body
  // {"detail":"stale"} gives "HTTP 409: stale". A body that is not JSON parses to a discarded
  // value, which is not an object, and adds nothing.
  if (r.error != OutsideError::kNone) return r.error_text;
  std::string text = "HTTP " + std::to_string(r.status);
  if (!with_detail) return text;
  Json body = Json::parse(r.body, nullptr, false);
  if (body.is_object() && body.contains("detail") && body["detail"].is_string()) {
    text += ": " + body["detail"].get<std::string>();
  }
  return text;
}

// Holds the one transfer slot that push, pull and the first-launch download
// share.
class TransferSlot {
 public:
  // The slot is tried once at construction. held_ is false when another transfer has it, and the
  // destructor releases only a slot this object took.
  TransferSlot() : held_(begin_library_transfer()) {}
  ~TransferSlot() {
    if (held_) end_library_transfer();
  }
  TransferSlot(const TransferSlot&) = delete;
  TransferSlot& operator=(const TransferSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// A request to the database server at `path` with its token (and the editor
// token for writes), the given TLS setting and time-out.
OutsideRequest server_request(const ConfigValues& cfg, const std::string& method,
                              const std::string& path, const TlsSetting& tls, double timeout,
                              bool editor) {
  OutsideRequest r;
  r.method = method;
  r.url = cfg.db_server_url + path;
  r.secret_headers = {{"X-Token", cfg.db_server_token}};
  // Every request carries X-Token. X-Editor-Token is added only when editor is set, which the push
  // requests do.
  if (editor) r.secret_headers.push_back({"X-Editor-Token", cfg.editor_token});
  r.tls = tls;
  r.timeout_seconds = timeout;
  return r;
}

void remove_with_sidecars(const std::string& path) {
  std::error_code ec;
  // error_code overloads are used so that a missing file, the usual case for sidecars, is not an
  // error.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path + suffix, ec);
}

// ---- The change log ----

struct LogRead {
  // The version read in the same transaction as the statements. A push names it as the version the
  // change starts from.
  std::int64_t local_version = 0;
  std::vector<std::string> statements;  // `op_log` texts in `id` order
  std::int64_t last_id = 0;             // the highest `id` read (0: none)
};

// `db_version` and every `op_log` row, of one moment.
LogRead read_log(Database& db) {
  LogRead out;
  // One read transaction makes db_version and the op_log rows a single snapshot. It is rolled back
  // because nothing is written. A db_version that is not a whole number throws, so no push starts
  // from an unknown version.
  db.exec("BEGIN");
  try {
    std::optional<std::int64_t> version = read_db_version(db);
    if (!version) throw std::runtime_error("db_version is not a whole number");
    out.local_version = *version;
    if (db.table_exists("op_log")) {
      Statement st = db.prepare("SELECT id, sql_text FROM op_log ORDER BY id");
      while (st.step()) {
        out.last_id = st.get_int(0);
        out.statements.push_back(st.get_text(1));
      }
    }
  } catch (...) {
    db.rollback();
    throw;
  }
  db.rollback();  // read only
  return out;
}

void set_db_version(Database& db, std::int64_t version) {
  // The version is stored as text; read_db_version accepts either text or an integer.
  db.run("INSERT OR REPLACE INTO settings (key, value) VALUES ('db_version', ?1)",
         std::to_string(version));
}

// Re-applies unpublished local changes after the statements of a patch or
// onto a downloaded copy, and leaves `op_log` holding exactly them: the rows
// above `keep_up_to` (what the patch and the replay made) go.
void reapply_local_changes(Database& db, const std::vector<std::string>& statements,
                           std::int64_t keep_up_to) {
  // Suppose ids 1 to 3 are local changes and keep_up_to is 3. Rows the patch and the replay
  // append, such as 4 to 8, are deleted, leaving 1 to 3.
  for (const std::string& sql : statements) run_sandboxed_script_in_transaction(db, sql);
  db.run("DELETE FROM op_log WHERE id > ?1", keep_up_to);
}

// ---- Status ----

void db_status(Call& call) {
  std::shared_ptr<const ConfigValues> cfg = config().snapshot();
  // Here is_editor means only that a token is set; the server is not asked.
  const bool is_editor = !cfg->editor_token.empty();
  std::int64_t local_version = 0;
  bool has_local_changes = false;
  // A library that cannot be read leaves version 0 and no local changes, and the route still
  // answers.
  try {
    Database db = get_db(call.ctx);
    local_version = read_db_version(db).value_or(0);
    if (db.table_exists("op_log")) {
      has_local_changes = db.query_int("SELECT EXISTS (SELECT 1 FROM op_log)").value_or(0) != 0;
    }
  } catch (const std::exception&) {
    // What was not read keeps its default.
  }
  // with_changes is false when the server could not be reached, so that reply leaves out
  // has_local_changes.
  auto fallback = [&](const char* error, bool with_changes) {
    Json reply = Json::object();
    json_put(reply, "exists", false);
    json_put(reply, "is_editor", is_editor);
    json_put(reply, "local_version", local_version);
    if (with_changes) json_put(reply, "has_local_changes", has_local_changes);
    json_put(reply, "error", error);
    reply_json(call.res, reply);
  };
  if (cfg->db_server_url.empty() || cfg->db_server_token.empty()) {
    return fallback("DB server not configured.", true);
  }
  Json reply;
  TlsSetting tls;
  // A TLS failure, a transfer error or a body that is not JSON leaves reply null, which is not an
  // object, so the fallback answers.
  try {
    tls = _make_ssl();
    OutsideResponse status =
        outside_call(server_request(*cfg, "GET", "/db/status", tls, kStatusSeconds, false));
    if (status.error == OutsideError::kNone) reply = Json::parse(status.body, nullptr, false);
  } catch (const std::exception&) {
  }
  if (!reply.is_object()) return fallback("Could not reach DB server.", false);
  // These local fields overwrite any fields of the same names in the server's reply.
  reply["is_editor"] = is_editor;
  reply["local_version"] = local_version;
  reply["has_local_changes"] = has_local_changes;
  // A version that is not a whole number counts as 0 and names no path.
  const std::int64_t server_version = whole_member(reply, "version", 0).value_or(0);
  // Patch info is asked for only when the server holds a database and is ahead of a known local
  // version. For example, local 5 and server 8 ask for /db/patch-info/5. Any JSON body is added as
  // it is.
  if (is_true(reply, "exists") && local_version > 0 && local_version < server_version) {
    OutsideResponse info = outside_call(server_request(
        *cfg, "GET", "/db/patch-info/" + std::to_string(local_version), tls, kStatusSeconds, false));
    if (info.error == OutsideError::kNone) {
      Json body = Json::parse(info.body, nullptr, false);
      if (!body.is_discarded()) reply["patch_info"] = std::move(body);
    }
  }
  reply_json(call.res, reply);
}

// ---- Push ----

// Answers the server's reply to an accepted upload: the new version (the
// old one plus 1 when the reply names none) and `uploadedAt`.
struct Published {
  std::int64_t version = 0;
  Json uploaded_at = "";
};

// A reply without a version takes local_version + 1, so a push from 5 records 6. A version that is
// present but not whole throws, and the change log is then kept. uploadedAt stays "" unless it is
// a string.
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
  Database db = get_db(db_path);
  begin_write(db);
  // Suppose the push read up to id 8 and a save wrote id 9 meanwhile. Ids 1 to 8 go and 9 waits
  // for the next push.
  if (db.table_exists("op_log")) db.run("DELETE FROM op_log WHERE id <= ?1", last_id_sent);
  set_db_version(db, version);
  _store_push_mtime(db);
  db.commit();
}

void send_published(EventSink& events, const Published& p) {
  Json done = stream_event("done");
  json_put(done, "uploadedAt", p.uploaded_at);
  json_put(done, "version", p.version);
  events.send(done);
}

void push_patch(const std::string& db_path, const ConfigValues& cfg, const TlsSetting& tls,
                const LogRead& log, EventSink& events) {
  // The statements are joined by newlines inside one transaction. Two statements A and B give
  // "BEGIN;\nA\nB\nCOMMIT;\n".
  std::string patch = "BEGIN;\n";
  for (size_t i = 0; i < log.statements.size(); ++i) {
    if (i > 0) patch += "\n";
    patch += log.statements[i];
  }
  patch += "\nCOMMIT;\n";
  // A failed send means the client has gone, and nothing is sent to the server.
  if (!events.send(message_event(
          "status", "Sending patch (" + kb_text(static_cast<std::int64_t>(patch.size())) +
                        " KB)\u2026"))) {
    return;
  }
  OutsideRequest r = server_request(cfg, "POST", "/db/apply-patch", tls, kPatchSeconds, true);
  r.headers = {{"Content-Type", "text/plain"},
               {"X-From-Version", std::to_string(log.local_version)}};
  r.body = std::move(patch);
  OutsideResponse answer = outside_call(r);
  // A refused patch throws. The generator turns it into an error event, and op_log and db_version
  // stay as they were.
  if (!answer.ok()) throw std::runtime_error(failure_text(answer));
  Published p = read_published(answer, log.local_version);
  record_publication(db_path, log.last_id, p.version);
  send_published(events, p);
}

// The whole file: a snapshot of one moment (taken without stopping
// writers), uploaded in pieces; the change-log rows the snapshot holds are
// the ones it publishes.
void push_whole_file(const std::string& db_path, const ConfigValues& cfg, const TlsSetting& tls,
                     EventSink& events) {
  // Cleanup removes the snapshot and its sidecars on every exit, including a throw.
  const std::string snapshot = db_path + ".push_snapshot";
  struct Cleanup {
    std::string path;
    ~Cleanup() { remove_with_sidecars(path); }
  } cleanup{snapshot};
  write_handover_copy(db_path, snapshot);
  LogRead log;
  {
    Database copy(snapshot);
    // Version and rows are read from the snapshot, not the live file. record_publication then
    // deletes only rows up to the snapshot's last id, so changes made during the upload stay.
    log = read_log(copy);
  }
  std::error_code ec;
  const auto size = static_cast<std::int64_t>(fs::file_size(snapshot, ec));
  if (ec) throw std::runtime_error("cannot size the database copy: " + ec.message());
  if (!events.send(message_event(
          "status", "Uploading full DB (" + mb_text(static_cast<double>(size)) + " MB)\u2026"))) {
    return;
  }
  OutsideRequest r = server_request(cfg, "PUT", "/db/latest", tls, kWholeFileSeconds, true);
  r.headers = {{"Content-Type", "application/octet-stream"},
               {"X-From-Version", std::to_string(log.local_version)}};
  // The file is streamed from disk in pieces with its size declared, rather than read into memory.
  r.body_source = _file_gen(snapshot);
  r.body_source_size = size;
  OutsideResponse answer = outside_call(r);
  if (!answer.ok()) throw std::runtime_error(failure_text(answer));
  Published p = read_published(answer, log.local_version);
  record_publication(db_path, log.last_id, p.version);
  send_published(events, p);
}

// ---- Pull ----

std::string arrow(const PatchStep& s) {
  // Step 5 to 6 is shown as "5→6" in error messages.
  return std::to_string(s.from) + "\u2192" + std::to_string(s.to);
}

Json done_event(const char* message, std::int64_t version) {
  Json e = message_event("done", message);
  json_put(e, "version", version);
  return e;
}

Json progress_event(std::int64_t pct) {
  Json e = stream_event("progress");
  json_put(e, "pct", pct);
  return e;
}

// The chain of patches, each applied whole or not at all.
void pull_patches(const std::string& db_path, const ConfigValues& cfg, const TlsSetting& tls,
                  const std::vector<PatchStep>& chain, double total_bytes,
                  std::int64_t server_version, EventSink& events) {
  // Each patch is fetched whole into memory and applied in its own transaction. A failure stops
  // the chain with an error event, while patches already applied stay and their db_version records
  // how far the pull got.
  const size_t n = chain.size();
  if (!events.send(message_event("status", "Applying " + std::to_string(n) +
                                               (n == 1 ? " patch" : " patches") + " (" +
                                               mb_text(total_bytes) + " MB)\u2026"))) {
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const PatchStep& step = chain[i];
    OutsideRequest r = server_request(cfg, "GET", "/db/patch/" + std::to_string(step.from), tls,
                                      kPatchSeconds, false);
    std::string script;
    bool too_large = false;
    r.on_body = [&](std::string_view bytes) {
      // The running total plus the new piece is compared with the limit. Returning false stops the
      // transfer before the script grows past it.
      if (static_cast<std::int64_t>(script.size() + bytes.size()) > _MAX_PATCH_BYTES) {
        too_large = true;
        return false;
      }
      script.append(bytes);
      return true;
    };
    OutsideResponse answer = outside_call(r);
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
      // apply_pulled_patch sets db_version to step.to. If the pull stops after patch 2 of 3, the
      // next pull starts from patch 2's end.
      apply_pulled_patch(db, script, step.to);
    } catch (const std::exception& e) {
      events.send(message_event("error", "Patch " + arrow(step) + " apply failed: " + e.what()));
      return;
    }
    // With 3 patches, the progress values are 100/3 = 33, then 66, then 100.
    events.send(progress_event(static_cast<std::int64_t>((i + 1) * 100 / n)));
  }
  {
    Database db = get_db(db_path);
    _store_push_mtime(db);
    db.commit();
  }
  events.send(done_event("Database updated via patches.", server_version));
}

// GET /db/latest into `tmp_path`, checked whole. Throws with the reason.
void download_copy(const ConfigValues& cfg, const TlsSetting& tls, const std::string& tmp_path,
                   std::int64_t size, EventSink& events) {
  // The file is created or truncated with mode 0644, so a leftover from an earlier pull is
  // overwritten.
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp_path + ": " + std::strerror(errno));
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } file{fd};
  // announced stays -1 unless a 2xx head arrives. last_pct = -1 makes the first written piece
  // always send progress.
  std::int64_t received = 0, announced = -1, last_pct = -1;
  long status = 0;
  std::string write_error;
  bool client_gone = false;
  OutsideRequest r = server_request(cfg, "GET", "/db/latest", tls, kWholeFileSeconds, false);
  r.on_head = [&](long head_status, const std::map<std::string, std::string>& headers) {
    status = head_status;
    // A head that is not 2xx stops the transfer, and its status is kept for the message below.
    if (status < 200 || status >= 300) return false;
    announced = announced_length(headers);
    return true;
  };
  r.on_body = [&](std::string_view bytes) {
    std::string failed = write_in_pieces(fd, bytes, kSyncPieceBytes, tmp_path, [&](std::size_t n) {
      received += static_cast<std::int64_t>(n);
      // Percent comes from the status reply's size, or 0 when that is unknown. For example, 512
      // KiB received of 2 MiB gives 25. Progress is sent only when the value changes.
      const std::int64_t pct = size > 0 ? received * 100 / size : 0;
      if (pct == last_pct) return true;
      last_pct = pct;
      client_gone = !events.send(progress_event(pct));
      return !client_gone;
    });
    // When the client left, the stop is reported as that, not as a write error.
    if (!client_gone) write_error = failed;
    return failed.empty();
  };
  OutsideResponse answer = outside_call(r);
  if (client_gone) throw std::runtime_error("the client went away");
  if (!write_error.empty()) throw std::runtime_error(write_error);
  // A refused head stops the transfer, and the call may report a transfer error. The recorded
  // status replaces it so that the message reads "HTTP <status>".
  if (status != 0 && (status < 200 || status >= 300)) {
    answer.status = status;
    answer.error = OutsideError::kNone;
    throw std::runtime_error(failure_text(answer));
  }
  if (!answer.ok()) throw std::runtime_error(failure_text(answer));
  // The bytes are synced to disk before the check reads them. fd is set to -1 so that the guard
  // does not close it a second time.
  if (::fsync(fd) != 0) throw std::runtime_error("cannot sync " + tmp_path);
  ::close(fd);
  file.fd = -1;
  // The checked copy is compared with the announced length, which is -1 when none was given.
  std::string bad = check_database_copy(tmp_path, announced);
  if (!bad.empty()) throw std::runtime_error(bad);
}

// Carries the local settings rows (all but `db_version`, which becomes the
// server's) and the unpublished changes into the downloaded copy, leaves
// the copy in write-ahead logging with no "-wal" beside it. Throws.
void merge_into_copy(const std::string& db_path, const std::string& tmp_path,
                     std::int64_t server_version) {
  std::vector<std::pair<std::string, std::optional<std::string>>> carried;
  LogRead local;
  {
    Database live(db_path, kBusyTimeoutMs);
    try {
      Statement st = live.prepare("SELECT key, value FROM settings");
      while (st.step()) carried.emplace_back(st.get_text(0), st.get_optional_text(1));
    } catch (const DbError&) {
      carried.clear();  // no settings to carry
    }
    // Unpublished changes must not be lost: a failure here fails the pull.
    if (live.table_exists("op_log")) {
      Statement st = live.prepare("SELECT sql_text FROM op_log ORDER BY id");
      while (st.step()) local.statements.push_back(st.get_text(0));
    }
  }
  {
    Database copy(tmp_path, kBusyTimeoutMs);
    begin_write(copy);
    copy.exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)");
    for (const auto& [key, value] : carried) {
      // The local db_version is skipped because the copy takes the server's version from
      // set_db_version below.
      if (key == "db_version") continue;
      copy.run("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value);
    }
    set_db_version(copy, server_version);
    // The server's op_log rows are cleared. The local statements are then replayed with keep_up_to
    // 0, which drops any rows the replay itself logged, and logged once each in their order.
    if (copy.table_exists("op_log")) _clear_op_log(copy);
    if (!local.statements.empty()) {
      copy.exec(
          "CREATE TABLE IF NOT EXISTS op_log ("
          " id INTEGER PRIMARY KEY AUTOINCREMENT, sql_text TEXT NOT NULL)");
      reapply_local_changes(copy, local.statements, 0);
      for (const std::string& sql : local.statements) {
        copy.run("INSERT INTO op_log (sql_text) VALUES (?1)", sql);
      }
    }
    copy.commit();
    // The switch to write-ahead logging runs after the commit, since SQLite does not change to WAL
    // inside a transaction.
    Statement st = copy.prepare("PRAGMA journal_mode=WAL");
    std::string mode = st.step() ? st.get_text(0) : "";
    if (mode != "wal") throw std::runtime_error("the copy refused write-ahead logging");
  }
  std::error_code ec;
  // A "-wal" beside the copy would, after the rename, sit beside the library under the wrong name,
  // so the merge fails instead.
  if (fs::exists(tmp_path + "-wal", ec)) throw std::runtime_error("the copy kept a write-ahead log");
  fs::remove(tmp_path + "-shm", ec);
}

// The whole file in place of the local one, with the local settings and
// unpublished changes carried over.
void pull_whole_file(const std::string& db_path, const ConfigValues& cfg, const TlsSetting& tls,
                     std::int64_t size, std::int64_t server_version, EventSink& events) {
  // Cleanup removes the temporary file and its sidecars on every exit. After a successful
  // replacement the temporary file is already gone.
  const std::string tmp_path = db_path + ".pull_tmp";
  struct Cleanup {
    std::string path;
    ~Cleanup() { remove_with_sidecars(path); }
  } cleanup{tmp_path};
  if (!events.send(message_event("status", "Downloading " + mb_text(static_cast<double>(size)) +
                                               " MB\u2026"))) {
    return;
  }
  try {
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
    if (!closed.held()) {
      events.send(message_event("error", "Settings merge failed: the library is still in use"));
      return;
    }
    try {
      merge_into_copy(db_path, tmp_path, server_version);
    } catch (const std::exception& e) {
      events.send(message_event("error", std::string("Settings merge failed: ") + e.what()));
      return;
    }
    try {
      // replace_database_file runs while LibraryClosed is still held, so no connection reopens the
      // library until the new file is in place.
      replace_database_file(tmp_path, db_path);
    } catch (const std::exception& e) {
      events.send(message_event("error", e.what()));
      return;
    }
  }
  {
    // The file time is recorded after the replacement, on a fresh connection to the new file.
    Database db = get_db(db_path);
    _store_push_mtime(db);
    db.commit();
  }
  events.send(done_event("Database updated.", server_version));
}

void push_route(Call& call, bool force) {
  const std::string db_path = call.ctx.db_path;
  // db_path and force are captured by value, so the generator does not refer to call while it
  // streams.
  reply_stream(call.res,
               [db_path, force](EventSink& events) { _db_push_generator(db_path, force, events); });
}

void db_push(Call& call) { push_route(call, false); }
void db_force_push(Call& call) { push_route(call, true); }

void db_pull(Call& call) {
  const std::string db_path = call.ctx.db_path;
  reply_stream(call.res, [db_path](EventSink& events) { _db_pull_generator(db_path, events); });
}

}  // namespace

void _clear_op_log(Database& db) {
  try {
    // Errors are swallowed, so a copy without op_log does not fail the merge.
    db.exec("DELETE FROM op_log");
  } catch (const std::exception&) {
  }
}

void _store_push_mtime(Database& db) {
  try {
    struct stat st {};
    if (::stat(db.path().c_str(), &st) != 0) return;
    char text[64];
    // The text is seconds, then microseconds with six digits; 12 s and 500000 ns give "12.000500".
    // A failed stat or write records nothing and does not throw.
    std::snprintf(text, sizeof text, "%lld.%06ld", static_cast<long long>(st.st_mtim.tv_sec),
                  static_cast<long>(st.st_mtim.tv_nsec / 1000));
    db.run("INSERT OR REPLACE INTO settings (key, value) VALUES ('last_push_mtime', ?1)",
           std::string(text));
  } catch (const std::exception&) {
  }
}

BodySource _file_gen(const std::string& path) {
  // The file, the current piece and the offset are shared pointers, so copies of the returned
  // callable share one read position.
  std::shared_ptr<std::FILE> file(std::fopen(path.c_str(), "rb"), [](std::FILE* f) {
    if (f != nullptr) std::fclose(f);
  });
  if (!file) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  // One piece is read from the file at a time and handed on as the upload
  // asks for it.
  auto piece = std::make_shared<std::string>();
  auto offset = std::make_shared<size_t>(0);
  // One piece of kSyncPieceBytes is read at a time, and later calls are served from it until it is
  // used up. The callable returns 0 at end of file and kBodySourceFailed on a read error.
  return [file, piece, offset](char* out, size_t capacity) -> size_t {
    if (*offset == piece->size()) {
      piece->resize(kSyncPieceBytes);
      size_t n = std::fread(piece->data(), 1, piece->size(), file.get());
      if (n == 0 && std::ferror(file.get())) return kBodySourceFailed;
      piece->resize(n);
      *offset = 0;
      if (n == 0) return 0;
    }
    size_t n = std::min(capacity, piece->size() - *offset);
    std::memcpy(out, piece->data() + *offset, n);
    *offset += n;
    return n;
  };
}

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
    // Each entry must start where the previous one ended and must go up. With local 5 and server
    // 8, the steps 5→6 then 6→8 are accepted, but 5→7 then 6→8 is not.
    if (!from || !to || *from != at || *to <= *from) return std::nullopt;
    chain.push_back({*from, *to});
    at = *to;
  }
  // An empty list, or a chain ending short of the server's version, gives nullopt, and the caller
  // then downloads the whole file.
  if (chain.empty() || at != server) return std::nullopt;
  return chain;
}

std::optional<std::int64_t> read_db_version(Database& db) {
  // A missing table, a missing row or NULL all count as version 0.
  if (!db.table_exists("settings")) return 0;
  Statement st = db.prepare("SELECT value FROM settings WHERE key = 'db_version'");
  if (!st.step() || st.is_null(0)) return 0;
  if (st.column_type(0) == SQLITE_INTEGER) {
    std::int64_t v = st.get_int(0);
    // A negative integer is not a version, so nullopt is returned.
    if (v < 0) return std::nullopt;
    return v;
  }
  std::string text = st.get_text(0);
  size_t b = text.find_first_not_of(" \t");
  // Text that is only blanks counts as 0.
  if (b == std::string::npos) return 0;
  size_t e = text.find_last_not_of(" \t");
  text = text.substr(b, e - b + 1);
  // At most 18 digits are accepted, so stoll cannot overflow, since INT64_MAX has 19 digits. " 42
  // " gives 42, while "-3" and "4.0" give nullopt.
  if (text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(text);
}

void apply_pulled_patch(Database& db, std::string_view script, std::int64_t to_version) {
  // The write lock from the start: nothing commits between reading the
  // local changes and the commit of the patch.
  begin_write(db);
  try {
    std::vector<std::string> local;
    std::int64_t last_id = 0;
    if (db.table_exists("op_log")) {
      Statement st = db.prepare("SELECT id, sql_text FROM op_log ORDER BY id");
      while (st.step()) {
        last_id = st.get_int(0);
        local.push_back(st.get_text(1));
      }
    }
    // The pulled script runs inside the transaction opened above, together with the replay and the
    // version update.
    run_sandboxed_script_in_transaction(db, script);
    if (db.table_exists("op_log")) reapply_local_changes(db, local, last_id);
    set_db_version(db, to_version);
    db.commit();
  } catch (...) {
    // A rollback leaves the data, op_log and db_version as they were before this patch.
    db.rollback();
    throw;
  }
}

void _db_push_generator(const std::string& db_path, bool force, EventSink& events) {
  try {
    std::shared_ptr<const ConfigValues> cfg = config().snapshot();
    // The checks come in order: editor token, server settings, then the slot. A missing token
    // fails before any file is touched.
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
      // The write-ahead log is checkpointed before the change log is read.
      checkpoint_wal(db);
      log = read_log(db);
    }
    const TlsSetting tls = _make_ssl();
    // Local changes without force go as a patch. No changes and a version above 0 give "Nothing to
    // push". Version 0, meaning never published, or force sends the whole file.
    if (!log.statements.empty() && !force) return push_patch(db_path, *cfg, tls, log, events);
    if (!force && log.local_version > 0) {
      Json done = stream_event("done");
      json_put(done, "uploadedAt", "");
      json_put(done, "message", "Nothing to push \u2014 no local changes.");
      json_put(done, "version", log.local_version);
      events.send(done);
      return;
    }
    push_whole_file(db_path, *cfg, tls, events);
  } catch (const std::exception& e) {
    log_warning(kLogService, std::string("Push failed: ") + e.what());
    events.send(message_event("error", e.what()));
  }
}

void _db_pull_generator(const std::string& db_path, EventSink& events) {
  try {
    TransferSlot slot;
    if (!slot.held()) {
      events.send(message_event("error", kAnotherSync));
      return;
    }
    if (!events.send(message_event("status", "Checking server\u2026"))) return;
    std::shared_ptr<const ConfigValues> cfg = config().snapshot();
    TlsSetting tls;
    try {
      tls = _make_ssl();
    } catch (const std::exception& e) {
      events.send(message_event("error", e.what()));
      return;
    }
    std::int64_t local_version = 0;
    try {
      Database db = get_db(db_path);
      local_version = read_db_version(db).value_or(0);
    } catch (const std::exception&) {
    }
    auto unreachable = [&](const std::string& why) {
      events.send(message_event("error", "Could not reach DB server: " + why));
    };
    // Without a server URL no request is made; the pull reports the server as unreachable.
    if (cfg->db_server_url.empty()) return unreachable("OMBREL_DB_SERVER_URL not set");
    OutsideResponse status_reply =
        outside_call(server_request(*cfg, "GET", "/db/status", tls, kStatusSeconds, false));
    if (!status_reply.ok()) return unreachable(failure_text(status_reply, false));
    Json status = Json::parse(status_reply.body, nullptr, false);
    if (!status.is_object()) return unreachable("the status reply is not a JSON object");
    if (!is_true(status, "exists")) {
      events.send(message_event("error", "No database on server yet. Editor must push first."));
      return;
    }
    std::optional<std::int64_t> server_version = whole_member(status, "version", 0);
    if (!server_version) return unreachable("the status reply's version is not a whole number");

    // Patches are tried only when the local version is known and behind. They are used only if
    // info says they are available and not up_to_date, the total size is within _MAX_PATCH_BYTES,
    // and the chain is valid. Otherwise the pull falls through to the whole file.
    if (local_version > 0 && *server_version > local_version) {
      Json info = Json::object();
      OutsideResponse info_reply = outside_call(server_request(
          *cfg, "GET", "/db/patch-info/" + std::to_string(local_version), tls, kStatusSeconds, false));
      if (info_reply.error == OutsideError::kNone) {
        Json body = Json::parse(info_reply.body, nullptr, false);
        if (body.is_object()) info = std::move(body);
      }
      const bool sized = info.contains("total_patch_size") && info["total_patch_size"].is_number() &&
                         info["total_patch_size"].get<double>() >= 0 &&
                         info["total_patch_size"].get<double>() <= static_cast<double>(_MAX_PATCH_BYTES);
      std::optional<std::vector<PatchStep>> chain = patch_chain(info, local_version, *server_version);
      if (is_true(info, "patches_available") && !is_true(info, "up_to_date") && sized && chain) {
        return pull_patches(db_path, *cfg, tls, *chain, info["total_patch_size"].get<double>(),
                            *server_version, events);
      }
    }
    // Equal versions end here. Local 0, or a local version above the server's, such as 9 against
    // 8, goes on to download the whole file.
    if (local_version > 0 && local_version == *server_version) {
      events.send(done_event("Already up to date.", local_version));
      return;
    }
    // A missing or invalid size becomes 0, and download progress then stays at 0 percent.
    const std::int64_t size = whole_member(status, "size", 0).value_or(0);
    pull_whole_file(db_path, *cfg, tls, size, *server_version, events);
  } catch (const std::exception& e) {
    log_warning(kLogService, std::string("Pull failed: ") + e.what());
    events.send(message_event("error", e.what()));
  }
}

void remove_sync_leftovers(const std::string& db_path) {
  // These are the temporary files of a pull or push that a kill left behind. They are removed with
  // their sidecars.
  remove_with_sidecars(db_path + ".pull_tmp");
  remove_with_sidecars(db_path + ".push_snapshot");
  remove_with_sidecars(db_path + ".push_snapshot.part");
}

void register_sync_routes(App& app) {
  // The status read is a GET, while push, force push and pull are POSTs that answer with a stream.
  app.add("GET", "/api/admin/db-status", db_status);
  app.add("POST", "/api/admin/db-push", db_push);
  app.add("POST", "/api/admin/db-force-push", db_force_push);
  app.add("POST", "/api/admin/db-pull", db_pull);
}

}  // namespace ombrel::service
