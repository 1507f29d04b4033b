// The script sandbox: runs SQL that came from outside this process (a patch
// script of the shared library, another device's change log) so that it can
// change the catalogued rows and nothing else.
//
// While a script runs, an authorizer on the connection allows:
//   - reading anything, selecting, transaction control (BEGIN, COMMIT,
//     ROLLBACK, savepoints) and SQL functions other than load_extension and
//     fts3_tokenizer;
//   - INSERT, UPDATE and DELETE on the tables of OPLOG_TABLES (library_tables.h)
//     in `main`;
//   - from inside a trigger only, the writes those tables' triggers make:
//     `op_log` and the three full-text tables over `docs`;
//   - the full-text tables' own writes to their shadow tables (defensive
//     mode keeps ordinary SQL from writing those directly);
//   - `PRAGMA data_version` without a value, which the full-text module
//     issues itself.
// Everything else is refused before the statement runs: ATTACH and DETACH
// (and so VACUUM, which attaches), every other PRAGMA, CREATE, DROP, ALTER,
// REINDEX, ANALYZE, virtual-table creation, and writes to any other table
// (`settings`, `doc_chunks`, temporary tables, ...). The connection is put in
// defensive mode with extension loading off and `recursive_triggers` on, so
// that INSERT OR REPLACE fires the delete triggers of the row it replaces and
// the full-text tables stay in step with `docs`.
//
// A script also runs under a budget, so that one that never ends or that
// builds values of any size cannot hold the write lock for good or take the
// machine's memory: a progress handler stops it once it has taken more
// virtual-machine steps than its bound (SQLITE_INTERRUPT), and the thread
// that runs it may hold no more than a bound of SQLite heap (SQLITE_NOMEM).
// Either way the script fails as a refused statement would.
//
// Used by the loopback database server on its copies and by the pull of
// patches into the library database. A connection is used by one thread.

#ifndef OMBREL_CORE_SCRIPT_SANDBOX_H_
#define OMBREL_CORE_SCRIPT_SANDBOX_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ombrel/core/sqlite.h"

namespace ombrel {

// What a script may take; 0 leaves that side unbounded.
struct ScriptBudget {
  std::int64_t steps = 0;       // virtual-machine steps of all its statements, triggers included
  std::int64_t heap_bytes = 0;  // SQLite heap the running thread holds at once on top of what it held
};

// The steps a script is granted: a base that any short script stays far
// inside (about 3 s of an endless query on a busy machine), and per byte of
// script fifty times what an honest patch takes (about one step per byte,
// bench/patch_budget.cpp), so an honest 200 MiB patch stays inside, and a
// script that loops on its own is stopped within the base and that share of
// its length: some minutes for 200 MiB, about what an honest patch of that
// size takes to apply.
inline constexpr std::int64_t kScriptBaseSteps = 200000000;
inline constexpr std::int64_t kScriptStepsPerByte = 50;
// The heap a script's thread may hold: room for a document row of some tens
// of megabytes with its change-log text and index entries, and far from
// what the machine has.
inline constexpr std::int64_t kScriptHeapBytes = std::int64_t{256} << 20;

// The budget of a script of `script_bytes` bytes.
ScriptBudget script_budget(std::size_t script_bytes);

// Runs `script` (any number of statements) on `db` in the sandbox, one
// statement after the other as sqlite3_exec would; a transaction the
// connection had open is committed first. Statements run unchanged: a script
// that brings its own BEGIN and COMMIT is applied whole or not at all.
// Throws DbError with SQLite's message ("not authorized" for a refused
// statement) at the first statement that is refused or fails; a transaction
// then open is rolled back. A transaction the script leaves open stays open
// for the caller to commit. The authorizer is removed on return; defensive
// mode, extension loading off and `recursive_triggers` stay set. A script
// past its budget (script_budget of its length unless `budget` is given)
// fails with a DbError whose text says which bound it passed.
void run_sandboxed_script(Database& db, std::string_view script);
void run_sandboxed_script(Database& db, std::string_view script, const ScriptBudget& budget);

// The same sandbox, inside the transaction the caller holds open on `db`, so
// that the script's changes and the caller's own writes commit together: the
// script's BEGIN, COMMIT and END do nothing, and a ROLLBACK (which would end
// the caller's transaction) is refused; savepoints nest inside it. Throws
// DbError at the first statement that is refused or fails and leaves the
// transaction for the caller to roll back (SQLite may already have rolled it
// back for some errors). The budget as for run_sandboxed_script. REQUIRES: a
// transaction is open on `db`.
void run_sandboxed_script_in_transaction(Database& db, std::string_view script);
void run_sandboxed_script_in_transaction(Database& db, std::string_view script,
                                         const ScriptBudget& budget);

}  // namespace ombrel

#endif  // OMBREL_CORE_SCRIPT_SANDBOX_H_
