// Whole-file replacement of the library database.
//
// A downloaded copy is checked before it may replace anything, then moved
// over the live file in one rename while the live file's writers are held
// off and its journal is resolved, so that a kill at any moment leaves the
// old library or the new one, whole.

#ifndef OMBREL_SERVICE_DB_FILE_SWAP_H_
#define OMBREL_SERVICE_DB_FILE_SWAP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace ombrel::service {

// How long a replacement waits for the service's connections to the live
// file to close (LibraryClosed).
inline constexpr double kLibraryCloseWaitSeconds = 15;

// Checks the file at `path` as a library copy: at least `expected_bytes`
// long when that is not negative, the SQLite header, and quick_check "ok";
// then brings it to the library's form (bring_copy_to_library_form: this
// version's tables, indexes and views exactly, the library's own triggers,
// full-text tables that pass their integrity check), so that whatever puts
// the copy in place (a pull, the first-launch download) runs nothing of the
// copy's making and serves searches at once. Returns empty when it passes,
// else the reason (the copy is then not to be used).
std::string check_database_copy(const std::string& path, std::int64_t expected_bytes);

// Moves the checked copy `copy_path` over `db_path`: the copy is synced; the
// live file leaves write-ahead logging (its log folded in, "-wal" and "-shm"
// deleted) and is locked exclusively (which rolls back a journal a killed
// writer left and keeps every other writer waiting); then one rename, then
// the folder synced. The copy's bytes are moved unchanged. REQUIRES: no other
// connection of this process to `db_path` is open (LibraryClosed, or before
// the service serves). Throws std::runtime_error when the live file is still
// in use or the rename fails; the live file is then whole (old content).
void replace_database_file(const std::string& copy_path, const std::string& db_path);

// One whole-library transfer at a time (the on-request first-launch
// download, a push, a pull): true when the caller took the slot and must
// give it back with end_library_transfer(); false when another transfer
// holds it. The start-up move of stored copies to their id-based keys holds
// the slot too, with begin_startup_transfer(), which waits for a transfer
// that holds it. The move belongs to the start and only runs while the
// service already serves, so a transfer asked for during the move waits
// for it to end instead of being refused as if a sync were running.
bool begin_library_transfer();
void begin_startup_transfer();
void end_library_transfer();
bool library_transfer_running();
// How many transfers wait for the start-up move now.
int library_transfers_waiting();
// A mark of the slot's state now, and whether a transfer has held the slot
// at any moment since that mark (it is held now, or was taken or given back
// meanwhile). A write that waited out the busy time-out asks this of the
// mark it took when it began: the transfer that held it may have ended in
// the instant between the time-out and the question.
uint64_t library_transfer_mark();
bool library_transfer_since(uint64_t mark);

// The details of the 503 that a write gets when it found the library held
// past the busy time-out: by a transfer (a pull applying patches, a push), or
// by anything else.
inline constexpr char kSyncRunningDetail[] =
    "A sync is running: the change was not saved. Try again when the sync has finished.";
inline constexpr char kLibraryBusyDetail[] =
    "The library is busy: the change was not saved. Try again in a moment.";

// The length a reply's "content-length" header announces (names in lower
// case); -1 when there is none or it is not a whole number.
std::int64_t announced_length(const std::map<std::string, std::string>& headers);

// Writes `bytes` to `fd` in pieces of at most `piece_bytes`, calling
// `after_piece` with each piece's size once it is written. Returns empty,
// or the reason (a failed write naming `what`, or "stopped" when
// `after_piece` returned false).
std::string write_in_pieces(int fd, std::string_view bytes, std::size_t piece_bytes,
                            const std::string& what,
                            const std::function<bool(std::size_t)>& after_piece);

// Flushes the file at `path` to disk; false when it cannot.
bool sync_file(const std::string& path);
// Flushes the entries of folder `dir`; false when it cannot.
bool sync_folder(const std::string& dir);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_DB_FILE_SWAP_H_
