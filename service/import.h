// Document import and folder indexing: POST /api/import-files and the
// stream POST /api/index, with the helpers that document editing shares.
//
// Every new document is converted to clean HTML, its plain text stored as
// the body, the HTML uploaded under documents/<id>.html and the body cut
// into embedded passages. Database work is done in short transactions: a
// row is committed before anything remote names its id, and no transaction
// is open while files are uploaded or passages embedded, so other writers
// keep working during a long import.

#ifndef OMBREL_SERVICE_IMPORT_H_
#define OMBREL_SERVICE_IMPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/core/sqlite.h"
#include "service/http/app.h"
#include "service/http/replies.h"

namespace ombrel::service {

inline constexpr int IMPORT_BATCH_SIZE = 50;
inline constexpr int kMaxUploadThreads = 20;

// NFC, and every run of blank lines (empty or white space only) cut to its
// first two lines. Lines are split and joined on "\n"; nothing is trimmed.
std::string normalize_text(std::string_view text);

// Chunks, embeds and stores the passages of one document: rows in
// doc_chunks and points in the vector index. Never throws. It commits the
// connection's open work before the remote calls and commits the passage
// rows before their points are written; when the points cannot be written
// the rows are removed again, so a document either has passages that search
// can find or has none (and a later index run embeds it). Returns true when
// the document ended with its passages stored (or has none to store).
bool _embed_and_store_chunks(Database& db, std::int64_t doc_id, const std::string& body,
                             const std::optional<std::string>& language);

// The highest leading number of the names directly in `folder` (documents'
// titles, folders' names; digits of any script followed by "_") and the pad
// width (the largest digit count, at least 2).
struct PrefixFormat {
  std::int64_t highest = 0;
  int width = 2;
};
PrefixFormat _detect_prefix_format(Database& db, const std::string& folder);

// The leading number of `name` (digits of any script) followed by one of
// `separators`, or nullopt; *digits receives its digit count.
std::optional<std::int64_t> leading_number(std::string_view name, std::string_view separators,
                                           int* digits = nullptr);

// "_index" gives 5; digits followed by "_" or "-" give ten times their
// value; anything else nullopt.
std::optional<std::int64_t> _sort_order_from_name(std::string_view name);

// Assigns the work of the longest work root covering `rel_path`. Returns
// whether a work was assigned. Leaves the commit to the caller.
bool _inherit_work_metadata(Database& db, std::int64_t doc_id, const std::string& rel_path);

// `path` relative to `root` with "/" as separator.
std::string get_relative_path(const std::string& path, const std::string& root);

// One file of folder indexing.
struct ImportRecord {
  std::string file_path;
  std::string rel_path;
  std::string folder_path;
  std::string title;
  std::string ext;  // lower-cased, with its dot; empty when none
};

struct BatchCounts {
  int indexed = 0;
  int skipped = 0;
  int errors = 0;
  int unembedded = 0;  // documents left without passages (embedding failed)
};

BatchCounts _process_import_batch(Database& db, const std::vector<ImportRecord>& records);

// Produces the events of indexing the local folder `path` under the library
// folder `dest_path` (empty: the top level).
void index_generator(const std::string& db_path, const std::string& path,
                     const std::optional<std::string>& dest_path, EventSink& events);

void register_import_routes(App& app);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_IMPORT_H_
