// Folder indexing: the event stream of POST /api/index.
//
// Walks a local tree three times (count, folders, documents), writes the
// folders in short transactions and the documents through the batch step.
// A second run of the same tree, also one running at the same time, adds
// only what is new and completes what an interrupted run left unfinished.

#ifndef OMBREL_SERVICE_IMPORT_INDEX_RUN_H_
#define OMBREL_SERVICE_IMPORT_INDEX_RUN_H_

#include <cstdint>
#include <optional>
#include <string>

#include "ombrel/core/sqlite.h"
#include "service/http/replies.h"
#include "service/import/walk.h"

namespace ombrel::service {

// Inserts the folder of local directory `dir` unless its path exists
// (insert-or-ignore, so a run that created it a moment ago counts too), in
// the caller's transaction. Returns true when it was new.
bool insert_tree_folder(Database& db, const IndexTree& tree, const std::string& dir);

// Produces the events of indexing the local folder `path` under the library
// folder `dest_path` (empty or null: the top level), in the library at
// `db_path`. Never throws: failures become an "error" event.
void index_generator(const std::string& db_path, const std::string& path,
                     const std::optional<std::string>& dest_path, EventSink& events);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_IMPORT_INDEX_RUN_H_
