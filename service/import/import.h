// Document import and folder indexing: POST /api/import-files and the
// stream POST /api/index, with the helpers that document editing shares.
//
// The module lives in service/import/, one file per stage:
//   names.h          names, numbers and library paths of imported files
//   walk.h           the local tree: walk, counts, descriptions, records
//   convert.h        one file to clean HTML and body; normalize_text
//   passage_store.h  document rows, stored HTML, passages and points, and
//                    the rule for remote side effects (read it first)
//   batch.h          the batch step of folder indexing
//   index_run.h      the index stream
//   single_files.h   the single-file import
// This header gathers them for callers, document editing among them
// (normalize_text, _embed_and_store_chunks).

#ifndef OMBREL_SERVICE_IMPORT_H_
#define OMBREL_SERVICE_IMPORT_H_

#include "service/http/app.h"
#include "service/import/batch.h"
#include "service/import/convert.h"
#include "service/import/index_run.h"
#include "service/import/names.h"
#include "service/import/passage_store.h"
#include "service/import/single_files.h"
#include "service/import/walk.h"

namespace ombrel::service {

void register_import_routes(App& app);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_IMPORT_H_
