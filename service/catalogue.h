// Works and authors catalogue: the routes under /api/works and /api/authors,
// and the work and chapter of single documents
// (PATCH /api/documents/{doc_id}/metadata).
//
// Catalogue values are free text: the service stores what it is sent. A
// work's roots are the folders whose folder_metadata row names it with a null
// relative_path, and the documents that name it and are roots themselves
// (see count_work_roots). Each handler opens its own connection and commits
// once; a read-then-write handler holds the write lock from its first read,
// so handlers running at once on several threads cannot interleave.

#ifndef OMBREL_SERVICE_CATALOGUE_H_
#define OMBREL_SERVICE_CATALOGUE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "ombrel/core/json_text.h"
#include "ombrel/core/sqlite.h"
#include "service/http/app.h"

namespace ombrel::service {

// The JSON text of GET /api/works/catalog: works ordered by title
// without regard to ASCII case, equal titles by id, each with its authors in
// the order they were linked. `letter` (when set and not empty) keeps the
// works whose title starts with it, both upper-cased; `author_id` keeps the
// works linked at least once to that author. Two queries in all.
std::string works_catalog(Database& db, const std::optional<std::string>& letter,
                          std::optional<std::int64_t> author_id);

bool work_exists(Database& db, std::int64_t id);
bool document_exists(Database& db, std::int64_t id);

// The number of roots of work `work_id`: its folder_metadata rows with a null
// relative_path, plus the documents naming it that are marked as roots or
// carry no path below a root (a document linked on its own).
std::int64_t count_work_roots(Database& db, std::int64_t work_id);

void register_catalogue_routes(App& app);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_CATALOGUE_H_
