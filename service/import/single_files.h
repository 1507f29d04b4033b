// Single-file import: the work of POST /api/import-files.
//
// Files are numbered after the folder's children and imported one after
// another. A document appears only whole as far as its stored HTML goes: its
// id is reserved, its HTML uploaded, and the row inserted with its storage
// key in one transaction, so a kill during the upload leaves no row (the
// retry imports the file under the same number). A kill during embedding
// leaves the document with its pending mark; complete_pending_passages
// finishes it at the next start.

#ifndef OMBREL_SERVICE_IMPORT_SINGLE_FILES_H_
#define OMBREL_SERVICE_IMPORT_SINGLE_FILES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/core/json_text.h"
#include "ombrel/core/sqlite.h"

namespace ombrel::service {

// The highest leading number of the names directly in `folder` (documents'
// titles, folders' names; digits of any script followed by "_") and the pad
// width (the largest digit count, at least 2).
struct PrefixFormat {
  std::int64_t highest = 0;
  int width = 2;
};
PrefixFormat _detect_prefix_format(Database& db, const std::string& folder);

// Assigns the work of the longest work root covering `rel_path`. Returns
// whether a work was assigned. Leaves the commit to the caller.
bool _inherit_work_metadata(Database& db, std::int64_t doc_id, const std::string& rel_path);

// Imports `file_paths` into `folder` ("" for the top level) and returns the
// reply {"imported": [...], "errors": [...]}. REQUIRES: the folder exists
// (or is the top level); the caller holds the single-file import lock.
Json import_single_files(Database& db, const std::string& folder,
                         const std::vector<std::string>& file_paths,
                         const std::string& language_override);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_IMPORT_SINGLE_FILES_H_
