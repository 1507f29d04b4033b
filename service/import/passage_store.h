// The passage store: document rows, their stored HTML and their passages,
// and the one rule by which the library records remote side effects.
//
// A document has two kinds of remote effect, both named by local row ids: its
// stored HTML (the object documents/<id>.html) and the vector-index points of
// its passages (one per doc_chunks row, under the row's id). The desktop
// program ends the service with SIGKILL, so any line between a local write
// and a remote one may be the last. The rule, for every writer:
//
//   Each remote effect's key is recorded in the same short transaction that
//   makes its row visible, or the row is marked unfinished until it is.
//
// Stored HTML takes the first form. The document's id is reserved first
// (reserve_document_ids: no row has it and no later insert takes it), the
// object is uploaded under it with no transaction open, and the docs row is
// inserted together with its storage_url in one transaction
// (insert_document_row). A kill before that insert leaves an object that no
// row names and no row ever will, because ids are never reused; the orphan
// cleanup of the object store removes it. A row without a storage key (from
// an older version, or whose object the key move found missing) is unfinished
// work: an index run of its tree uploads it and records the key
// (record_storage_key).
//
// Passages take the second form, because a point needs its row's id. A row
// of `pending_passages` marks a document whose passages or points are not
// known to be stored. The mark is written in the transaction that makes the
// document (or its new body) visible; the passage rows are committed before
// their points are written; the mark goes only once the points are written
// (write_points). A marked document is unfinished work: an index run of its
// tree completes the documents of that tree, and complete_pending_passages
// (run once after start-up) completes all of them.
//
// No write transaction is ever open during a remote call: every function
// that calls out commits first and writes in short transactions after.
//
// Threads: each connection stays on one thread; the claim registry is shared
// by all threads of the process.

#ifndef OMBREL_SERVICE_IMPORT_PASSAGE_STORE_H_
#define OMBREL_SERVICE_IMPORT_PASSAGE_STORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/core/sqlite.h"
#include "ombrel/embedding/cohere.h"
#include "ombrel/storage/qdrant.h"

namespace ombrel::service {

/* Document rows and their stored HTML. */

// Reserves `count` consecutive ids of `docs` that no row has and no later
// insert, on any connection, takes. Commits what the connection holds.
// Returns the first id.
std::int64_t reserve_document_ids(Database& db, int count);

// A new docs row, inserted with the key of its already uploaded HTML.
struct DocumentRow {
  std::int64_t id = 0;  // a reserved id
  std::string folder_path;
  std::string title;
  std::string body;
  std::string rel_path;
  std::string source_type;  // "html" or "rtf"
  std::string language;     // empty: stored as null
  std::optional<std::int64_t> sort_order;
  std::string storage_url;  // documents/<id>.html, already uploaded
  bool has_passages = false;  // the body has passages: the row is marked pending
};

// Inserts `row` and, when it has passages, its pending mark, in the caller's
// transaction (nothing is committed). With `or_ignore` a rel_path that is
// taken gives false; otherwise, and for every other failure, DbError is
// thrown. Returns true when the row went in.
bool insert_document_row(Database& db, const DocumentRow& row, bool or_ignore);

// Records `key` as the storage key of a row that has none, in one short
// transaction. Returns false when the row is gone or has a key meanwhile.
bool record_storage_key(Database& db, std::int64_t doc_id, const std::string& key);

// Removes a document row with its passage rows and pending mark, and commits
// (with whatever else the connection holds).
void remove_document_row(Database& db, std::int64_t doc_id);

/* Pending passages. */

// Creates the `pending_passages` table when it is missing (a library file
// replaced while the service runs may lack it).
void ensure_pending_passages(Database& db);

// Marks the document's passages as pending, in the caller's transaction.
void mark_passages_pending(Database& db, std::int64_t doc_id);

/* Passages. */

// The passages of one document, and their rows once they exist.
struct PassageSet {
  std::int64_t doc_id = 0;
  std::optional<std::string> language;
  std::vector<std::string> passages;
  // Ids of the passages' doc_chunks rows, in passage order: given when the
  // rows exist already (only their points are missing), filled by
  // commit_passage_rows otherwise.
  std::vector<std::int64_t> chunk_ids;
  // The rows' chunk_index values when they exist already (else 0, 1, ...).
  std::vector<std::int64_t> chunk_indexes;
  // Set by commit_passage_rows when the document is gone or, with
  // only_without_rows, has passage rows from another writer: nothing of it
  // was stored.
  bool dropped = false;
};

// The set of an existing document whose passages are unfinished: its rows
// when it has any (their points are what is missing), else the passages of
// `body`.
PassageSet load_passage_set(Database& db, std::int64_t doc_id, const std::string& body,
                            const std::optional<std::string>& language);

// The vectors of the passages of `sets`, in order (embed_texts with input
// type "search_document"), each passage embedded as normalise_for_embedding
// gives it for its document's language; the texts are made one request's
// worth at a time. Throws as embed_texts does.
std::vector<Embedding> embed_passage_sets(const std::vector<PassageSet>& sets);

// Pairs the passages of `sets`, in order, with `vectors` (stopping at the
// shorter list), inserts the rows of the sets that have none, all in one
// short write transaction, and returns the points of every set kept, which
// take the vectors over. With
// `only_without_rows` a document that has rows by now (another writer stored
// them) is dropped; a document that no longer exists always is.
std::vector<ChunkPoint> commit_passage_rows(Database& db, std::vector<PassageSet>& sets,
                                            std::vector<Embedding> vectors, bool only_without_rows);

enum class OnPointFailure {
  kKeepRows,    // rows and marks stay: the next run writes the points
  kRemoveRows,  // the rows go (the marks stay): the next run stores anew
};

// Writes `points` in one upsert (none: no call), then, in one write that
// reads the rows again, clears the pending marks of the sets kept; a set
// whose document is gone by then is dropped, and the points whose rows are
// gone are deleted again (a failure is logged). On a failed upsert sets
// *error, applies `on_failure` and returns false. Never throws for a failed
// call; throws DbError for a failed local write.
bool write_points(Database& db, std::vector<PassageSet>& sets,
                  const std::vector<ChunkPoint>& points, OnPointFailure on_failure,
                  std::string* error);

// Chunks, embeds and stores the passages of one document: rows in doc_chunks
// and points in the vector index. Never throws, and never commits or rolls
// back work the caller left open. Called with no open work (the callers
// commit first), it marks the document pending and commits the mark before
// the remote calls, commits the passage rows before their points are
// written, and clears the mark once they are. When the points cannot be
// written the rows are removed again, so a document has passages that
// search can find or none; its mark stays and a later run stores them.
// Called with open work, it only adds the document's pending mark to that
// work and leaves the rest to the completion of pending passages. Returns
// true when the document ended with its passages stored (or has none to
// store).
bool _embed_and_store_chunks(Database& db, std::int64_t doc_id, const std::string& body,
                             const std::optional<std::string>& language);

enum class PassageOutcome {
  kStored,  // stored, or none to store
  kFailed,  // not stored; the document stays marked
  kGone,    // the document was deleted meanwhile; nothing of it stays
};

// _embed_and_store_chunks, telling a document that is gone from a failure.
PassageOutcome store_passages(Database& db, std::int64_t doc_id, const std::string& body,
                              const std::optional<std::string>& language);

// Completes every marked document of the library at `db_path`, in groups of
// 50: embeds, stores rows and points, clears marks; marks of documents that
// are gone are dropped. Does nothing without marks or without a worker URL;
// stops at the first failed remote call (the marks stay for the next start
// or index run). Documents an index run holds are left to it. Never throws.
// Returns the number of documents completed.
int complete_pending_passages(const std::string& db_path);

/* Claims. */

// The documents (by rel_path) that some run of this process is working on,
// so that two runs over one tree never both count or redo one document.
// A claim lasts until its DocumentClaims goes.
class DocumentClaims {
 public:
  DocumentClaims() = default;
  DocumentClaims(const DocumentClaims&) = delete;
  DocumentClaims& operator=(const DocumentClaims&) = delete;
  ~DocumentClaims();

  // True when the document was free and is now this holder's.
  bool claim(const std::string& rel_path);

 private:
  std::vector<std::string> held_;
};

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_IMPORT_PASSAGE_STORE_H_
