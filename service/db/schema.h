// The library database's schema: base objects and the change log.
//
// init_db_schema creates what is missing of the base objects (folders, docs,
// doc_chunks, pending_passages, their indexes, the three full-text tables
// over docs and their nine triggers) and never drops anything. The
// full-text tables' tokens keep Unicode marks, so an Indic word with its
// vowel signs and viramas is one token; outdated_fts_tables and
// rebuild_fts_table bring a file made otherwise to that form. The
// change-log triggers capture
// every insert, update and delete of the six logged tables as one replayable
// statement in op_log.sql_text; they are rebuilt from the tables' current
// columns at every start.

#ifndef OMBREL_SERVICE_DB_SCHEMA_H_
#define OMBREL_SERVICE_DB_SCHEMA_H_

#include <array>
#include <string>
#include <vector>

#include "ombrel/core/library_tables.h"
#include "ombrel/core/sqlite.h"

namespace ombrel::service {

// Creates each missing base object, then commits.
void init_db_schema(Database& db);

// Creates doc_chunks and its index when missing.
void create_doc_chunks(Database& db);

// Creates pending_passages when missing: one row per document whose passages
// or their vector points are not yet known to be stored (see
// service/import/passage_store.h). Local bookkeeping, not in the change log.
void create_pending_passages(Database& db);

// Creates the full-text table `docs_fts_nd` or `docs_fts_ai` (and its three
// triggers) when missing. REQUIRES: `table` is one of the three full-text
// tables.
void create_fts_table(Database& db, const std::string& table);

// The full-text tables of the file that are missing or not made as this
// version makes them (an older tokenizer: marks were separators), in the
// order of FULL_TEXT_TABLES. Empty when the file has no docs table (it is
// not a library). Throws DbError.
std::vector<std::string> outdated_fts_tables(Database& db);

// Drops `table` and its three triggers where they exist and creates them
// anew, the table filled from docs at once ("rebuild"). Leaves the commit
// to the caller, so that several tables can be rebuilt in one transaction.
// REQUIRES: `table` is one of the three full-text tables.
void rebuild_fts_table(Database& db, const std::string& table);

// Replaces the full-text update trigger of each full-text table that exists
// when its text is not the current one: a file made by an older version
// re-indexed a row on the update of any column, or (later) not on a change
// of the row id. Each replacement commits on
// its own. Returns the number replaced.
int renew_fts_update_triggers(Database& db);

// The full-text tables of the file whose FTS5 'integrity-check' command,
// against the content (rank 1), fails (their index does not match the docs
// rows, or is damaged), in the
// order of FULL_TEXT_TABLES; tables the file lacks are left out. Throws
// DbError for a failure that is not the check's own finding.
std::vector<std::string> failing_fts_tables(Database& db);

// Issues the FTS5 "rebuild" command on each of `tables` (the index made anew
// from docs). Leaves the commit to the caller. REQUIRES: each is one of the
// three full-text tables.
void refill_fts_tables(Database& db, const std::vector<std::string>& tables);

// Drops every trigger of the file and creates the library's own: the nine
// full-text triggers (for the full-text tables the file has) and the
// change-log triggers from the tables' current columns. What a file from
// elsewhere brought as triggers is gone after it. Leaves the commit to the
// caller.
void recreate_library_triggers(Database& db);

// Drops every trigger whose name begins with "_oplog_". Leaves the commit to
// the caller.
void drop_op_log_triggers(Database& db);

// Drops and recreates the change-log triggers from the tables' current
// columns; tables that are missing or have no key are skipped. Leaves the
// commit to the caller.
void _rebuild_op_log_triggers(Database& db);

// The statements that create one table's three change-log triggers, given
// its columns in table order and its key columns in column order.
std::vector<std::string> op_log_trigger_sql(const std::string& table,
                                            const std::vector<std::string>& columns,
                                            const std::vector<std::string>& key_columns);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_DB_SCHEMA_H_
