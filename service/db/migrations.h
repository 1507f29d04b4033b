// Start-up schema set-up and one-shot migrations of the library database.
//
// _migrate_db runs once at start, before the service listens, with no other
// connection of the service open. Guarded steps run once per file (their
// flag in `settings` is stored in the same commit as their work); the other
// steps run at every start and change nothing when their work is done. It
// ends by rebuilding the change-log triggers. A failure that is not one of
// the tolerated ones ("the column already exists") throws.

#ifndef OMBREL_SERVICE_DB_MIGRATIONS_H_
#define OMBREL_SERVICE_DB_MIGRATIONS_H_

#include <string>

#include "ombrel/core/sqlite.h"
#include "service/db/object_key_store.h"

namespace ombrel::service {

// Runs the whole start-up sequence on the file at `db_path`; `store` moves
// stored HTML to id-based keys (null: nothing can be moved). Without
// `move_keys` that step is left, flag and all, to the caller (the service
// runs it while it serves).
void _migrate_db(const std::string& db_path, ObjectKeyStore* store, bool move_keys = true);

// Moves each document's stored HTML to its id-based key (move_object_key),
// committing what is pending first and then each document on its own. A
// failure for one document is logged and the loop goes on; the document
// keeps a key whose object exists. Returns the number of documents moved.
int move_object_keys(Database& db, ObjectKeyStore& store);

// The flag of the full-text tables whose tokens keep Unicode marks.
inline constexpr const char* kFtsMarksFlag = "fts_marks_rebuild";

// Brings the full-text tables of the library open on `db` to the form this
// version makes (outdated_fts_tables): every outdated table is dropped,
// created anew and refilled from docs, all of them in one transaction
// together with the flag kFtsMarksFlag (set when the file has a settings
// table), so a kill at any moment leaves the old tables whole or the new
// ones. Commits what is pending first. Returns true when a table was
// rebuilt. Nothing is written when the tables are current and the flag is
// set. Throws DbError; the transaction is then rolled back.
bool bring_full_text_tables_to_form(Database& db);

// The flag of the one check of the full-text tables made after their update
// triggers came to re-index a row whose id changes.
inline constexpr const char* kFtsRepairFlag = "fts_id_repair";

// Once per file (flag kFtsRepairFlag, when the file has a settings table):
// runs each full-text table's integrity check and rebuilds those that fail,
// in one transaction with the flag. Returns true when a table was rebuilt.
// Throws DbError; the transaction is then rolled back.
bool repair_full_text_tables_once(Database& db);

// True when the settings flag `key` is present.
bool has_flag(Database& db, const std::string& key);
void set_flag(Database& db, const std::string& key);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_DB_MIGRATIONS_H_
