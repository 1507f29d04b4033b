// Whole-file replacement of the library database.
//
// A downloaded copy is checked before it may replace anything, then moved
// over the live file in one rename while the live file's writers are held
// off and its journal is resolved, so that a kill at any moment leaves the
// old library or the new one, whole.

#ifndef OMBREL_SERVICE_DB_FILE_SWAP_H_
#define OMBREL_SERVICE_DB_FILE_SWAP_H_

#include <cstdint>
#include <string>

namespace ombrel::service {

// Checks the file at `path` as a database copy: at least `expected_bytes`
// long when that is not negative, the SQLite header, and quick_check "ok".
// Returns empty when it passes, else the reason.
std::string check_database_copy(const std::string& path, std::int64_t expected_bytes);

// Moves the checked copy `copy_path` over `db_path`: the copy is synced, the
// live file locked exclusively (which rolls back a journal a killed writer
// left and keeps every other writer waiting) and a write-ahead log folded into
// it, then one rename, then the folder synced. Throws std::runtime_error
// when the rename fails; the live file is then untouched.
void replace_database_file(const std::string& copy_path, const std::string& db_path);

// Flushes the file at `path` to disk; false when it cannot.
bool sync_file(const std::string& path);
// Flushes the entries of folder `dir`; false when it cannot.
bool sync_folder(const std::string& dir);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_DB_FILE_SWAP_H_
