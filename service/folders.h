// Folder creation, renaming and deletion: POST, PUT and DELETE /api/folder.
//
// A folder's path is its parent's path, "/" and its name (its name alone at
// the top level, where the parent is null or empty text). Everything below a
// folder is found by the exact, case-sensitive descendant rule of tree.h.
// Each route makes its database change in one transaction; a delete commits
// before it calls the worker service and keeps no connection open while it
// waits, and its stored objects go after the reply.

#ifndef OMBREL_SERVICE_FOLDERS_H_
#define OMBREL_SERVICE_FOLDERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/core/sqlite.h"
#include "service/http/app.h"

namespace ombrel::service {

// Rewrites the folder at `old_path` and everything below it to `new_path`:
// the folder itself (also its name, to `new_name`), the folders below it
// with their parents, the documents in and below it (`folder_path`, and
// `rel_path` where it begins with the old path and "/") and the
// folder_metadata rows at and below it. Nothing else changes. Runs inside
// the caller's transaction and does not commit; a uniqueness conflict in any
// rewritten row is thrown as DbError (see is_unique_conflict) and the caller
// abandons the whole change. A new path, or one of the subtree under it,
// that a later rename or delete could not take (descendant_pattern) is
// refused before anything is written: Refusal 400 "Folder path too long".
// REQUIRES: `new_path` does not lie below
// `old_path`.
void _cascade_folder_rename(Database& db, const std::string& old_path, const std::string& new_path,
                            const std::string& new_name);

// True when `error`, just thrown by a statement of `db`, is a UNIQUE or
// PRIMARY KEY conflict.
bool is_unique_conflict(Database& db, const DbError& error);

// The text after the last "/" of `path` (all of it without one).
std::string last_segment(const std::string& path);

// The child path of `name` in `parent`: parent + "/" + name, or the name
// alone when the parent is null or empty.
std::string child_path(const std::optional<std::string>& parent, const std::string& name);

// The condition that `column` equals ?1, or, when `top`, that it names the
// top level (null or empty text).
std::string level_sql(const std::string& column, bool top);

// The largest sort_order among the child folders (`folders`) or documents
// of `level` (the top level when nullopt or empty), 0 when none has one.
std::int64_t highest_sort_order(Database& db, bool folders, const std::optional<std::string>& level);

// The after-response task of a folder delete: deletes `keys` from the object
// store in batches and logs the outcome for `folder_path`. Never throws.
void _r2_bulk_cleanup(const std::vector<std::string>& keys, const std::string& folder_path);

void register_folder_routes(App& app);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_FOLDERS_H_
