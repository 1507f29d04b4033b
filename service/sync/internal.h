// Shared database sync, inside: what the stages (status, push, pull, patch
// application, replay of local changes) share. Only the sync sources include
// this header; the rest of the service uses service/sync/sync.h.

#ifndef OMBREL_SERVICE_SYNC_INTERNAL_H_
#define OMBREL_SERVICE_SYNC_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ombrel/core/config.h"
#include "ombrel/core/outside_call.h"
#include "ombrel/core/sqlite.h"
#include "service/http/app.h"
#include "service/http/replies.h"
#include "service/sync/sync.h"

namespace ombrel::service::sync_detail {

inline constexpr double kStatusSeconds = 10;
inline constexpr double kPatchSeconds = 300;
inline constexpr double kWholeFileSeconds = 7200;

inline constexpr char kAnotherSync[] = "Another sync is already running.";

// ---- Small helpers (common.cpp) ----

std::string one_decimal(double v);
std::string kb_text(std::int64_t bytes);
std::string mb_text(double bytes);

// A whole number of JSON (not a fraction, not text) that fits in int64 and
// is not negative.
std::optional<std::int64_t> whole_number(const Json& v);

// A member read as a whole number: `fallback` when absent, nullopt when
// present but not a whole number.
std::optional<std::int64_t> whole_member(const Json& object, const char* name,
                                         std::int64_t fallback);

bool is_true(const Json& object, const char* name);

// What went wrong with a reply: the transfer's own text, or "HTTP <status>"
// with the server's "detail" when it gave one.
std::string failure_text(const OutsideResponse& r, bool with_detail = true);

// Holds the one transfer slot that push, pull and the first-launch download
// share.
class TransferSlot {
 public:
  TransferSlot();
  ~TransferSlot();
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
                              bool editor);

void remove_with_sidecars(const std::string& path);

// ---- The change log (common.cpp) ----

struct LogRead {
  std::int64_t local_version = 0;
  std::vector<std::string> statements;  // `op_log` texts in `id` order
  std::int64_t last_id = 0;             // the highest `id` read (0: none)
};

// `db_version` and every `op_log` row, of one moment.
LogRead read_log(Database& db);

void set_db_version(Database& db, std::int64_t version);

// ---- Stream events (common.cpp) ----

Json done_event(const char* message, std::int64_t version);
Json progress_event(std::int64_t pct);

// ---- Stages ----

// GET /api/admin/db-status (status.cpp).
void db_status(Call& call);

// The chain of patches (patch.cpp). With `keep_local` and unpublished
// changes in `op_log`, every patch is fetched first and all are applied in
// one transaction that keeps those changes or, on a clash, changes nothing;
// otherwise each patch is applied whole or not at all, in turn, and the log
// is emptied once the chain is through (the server's copy wins).
void pull_patches(const std::string& db_path, const ConfigValues& cfg, const TlsSetting& tls,
                  const std::vector<PatchStep>& chain, double total_bytes,
                  std::int64_t server_version, bool keep_local, EventSink& events);

// A pull refused because unpublished local changes clash with the server's
// rows; what() is the text of its error event.
class PullRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One fetched patch and the version it leads to.
struct PulledPatch {
  std::string script;
  std::int64_t to_version = 0;
};

// Applies `patches` in order to the library open on `db` in one transaction,
// keeping the unpublished local changes in `op_log` (the rows the patches
// add to it go) and setting `db_version` as each one is applied; `applied`
// (may be empty) hears the index of each. Throws PullRefused when a row that
// `op_log` names was written, replaced or deleted by the patches (or a log
// statement cannot be read), DbError when a statement is refused or fails;
// nothing is changed then. REQUIRES: no transaction open on `db`
// (replay.cpp).
void apply_pulled_patches(Database& db, const std::vector<PulledPatch>& patches,
                          const std::function<void(size_t)>& applied);

// Carries the local settings rows (all but `db_version`, which becomes the
// server's) into the downloaded copy and, with `keep_local`, the unpublished
// changes: each row `op_log` names that the copy lacks goes in as it stands
// here (a document with its passages, or a pending mark), and the log with
// it. Throws PullRefused, changing nothing, when the copy has another row of
// such a key or of one of its unique values. Leaves the copy in write-ahead
// logging with no "-wal" beside it. Throws (replay.cpp).
void merge_into_copy(const std::string& db_path, const std::string& tmp_path,
                     std::int64_t server_version, bool keep_local);

// The whole file in place of the local one, with the local settings and,
// with `keep_local`, the unpublished changes carried over (pull.cpp).
void pull_whole_file(const std::string& db_path, const ConfigValues& cfg, const TlsSetting& tls,
                     std::int64_t size, std::int64_t server_version, bool keep_local,
                     EventSink& events);

}  // namespace ombrel::service::sync_detail

#endif  // OMBREL_SERVICE_SYNC_INTERNAL_H_
