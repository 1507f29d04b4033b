// The batch step of folder indexing: up to IMPORT_BATCH_SIZE files converted,
// uploaded, recorded and embedded together.
//
// Writes through the passage store (passage_store.h), so a kill at any line
// leaves either nothing of a document or a row that the next run of the
// same tree completes. Runs on the index stream's thread with its own
// connection; the uploads run on up to kMaxUploadThreads threads that only
// send bytes.

#ifndef OMBREL_SERVICE_IMPORT_BATCH_H_
#define OMBREL_SERVICE_IMPORT_BATCH_H_

#include <vector>

#include "ombrel/core/sqlite.h"
#include "service/import/walk.h"

namespace ombrel::service {

inline constexpr int IMPORT_BATCH_SIZE = 50;
inline constexpr int kMaxUploadThreads = 20;

// Wall-clock seconds of a batch by kind of work.
struct StageSeconds {
  double conversion = 0;  // reading and converting files, chunking bodies
  double database = 0;    // local reads and writes
  double remote = 0;      // uploads, embedding, vector upserts
};

struct BatchCounts {
  int indexed = 0;     // documents new or completed by this batch
  int skipped = 0;     // documents already complete, unsupported, or held by another run
  int errors = 0;
  int unembedded = 0;  // documents left without passages (embedding failed)
  StageSeconds seconds;
};

// Existing rows are skipped when complete; a row without its storage key, or
// whose passages or points are unfinished, is completed and counts as
// indexed.
BatchCounts _process_import_batch(Database& db, const std::vector<ImportRecord>& records);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_IMPORT_BATCH_H_
