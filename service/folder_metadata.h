// Folder metadata, work roots and the review queue: GET /api/folders/search,
// GET and POST /api/folders/metadata, POST /api/docs/{doc_id}/work-root,
// GET /api/admin/metadata-status, GET /api/admin/review-queue.
//
// A folder is the root of a work when its folder_metadata row names the work
// with a null relative_path; tagging it with cascade gives every folder and
// document below it (the exact, case-sensitive descendant rule of tree.h)
// the work and its path below the root, in one transaction. Every row one
// request writes carries the same time.

#ifndef OMBREL_SERVICE_FOLDER_METADATA_H_
#define OMBREL_SERVICE_FOLDER_METADATA_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ombrel/core/sqlite.h"
#include "service/http/app.h"

namespace ombrel::service {

// `t` as UTC ISO 8601 text with microseconds and the offset +00:00, such as
// "2025-01-31T09:15:02.123456+00:00"; the fraction is left out when it is
// zero ("2025-01-31T09:15:02+00:00").
std::string iso_utc_time(std::chrono::system_clock::time_point t);

struct FolderTagCounts {
  std::int64_t sub_folders_tagged = 0;
  std::int64_t docs_tagged = 0;
};

// Tags `folder_path` as the root of `work_id`, or removes its tag when
// `work_id` is nullopt; with `cascade` also everything below it. Writes
// within the caller's transaction (the caller commits); `updated_at` is the
// time written into every row.
FolderTagCounts set_folder_tag(Database& db, const std::string& folder_path,
                               std::optional<std::int64_t> work_id, bool cascade,
                               const std::string& updated_at);

void register_folder_metadata_routes(App& app);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_FOLDER_METADATA_H_
