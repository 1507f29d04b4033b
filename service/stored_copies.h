// Stored copies that are due: the HTML page of a saved document that has
// still to reach the object store.
//
// A save commits its row first and records, in that same transaction, what
// must be uploaded and under which key (record_due_copy: one row of the
// local table `pending_uploads` per document). upload_due_copy then uploads
// it and clears the record in one short write that also reads the row again;
// a failed upload, or a kill at any line, leaves the record, and the next
// save of that document or the start-up pass (upload_due_copies) uploads it.
// So a row never stays ahead of its stored copy for good, and a refused save
// (nothing committed) uploads nothing.
//
// A record is made for the row's body as it was committed: it keeps the
// body's SHA-256, and a record whose row has another body by now (a pull
// brought another device's edit, which uploaded its own page) is dropped
// unsent. The table is local bookkeeping: no change-log trigger captures it,
// and a whole-file push leaves it out of the copy it sends
// (leave_out_due_copies).
//
// Threads: one connection per thread, as everywhere. Callers hold the
// document's writer lock (DocumentLock) from the record to its upload, so a
// record is never replaced while it is being sent.

#ifndef OMBREL_SERVICE_STORED_COPIES_H_
#define OMBREL_SERVICE_STORED_COPIES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/core/sqlite.h"

namespace ombrel::service {

// What a save records as due.
struct DueCopy {
  std::string storage_key;   // used when the row has no storage_url by then
  std::string content;       // the page, as uploaded
  std::string content_type;
  // The upload also replaces the document's passages: the old rows go, the
  // document is marked pending, in the write that clears the record. (The
  // HTML save keeps its old passages until its page is stored.)
  bool replace_passages = false;
};

// Creates `pending_uploads` when missing (a library file replaced while the
// service runs may lack it). Leaves the commit to the caller when a
// transaction is open.
void ensure_pending_uploads(Database& db);

// Records `copy` as due for document `doc_id` whose committed body is
// `body`, replacing an earlier record, in the caller's transaction.
void record_due_copy(Database& db, std::int64_t doc_id, std::string_view body,
                     const DueCopy& copy);

// Drops the document's record, if any, in the caller's transaction.
void drop_due_copy(Database& db, std::int64_t doc_id);

enum class DueCopyOutcome {
  kNone,      // nothing was due
  kUploaded,  // sent and cleared
  kFailed,    // the upload failed; the record stays
  kGone,      // the row is gone (before the upload, or by the time it was
              // cleared: the object just stored is deleted again)
  kStale,     // the row's body is not the recorded one: dropped unsent
};

struct DueCopyResult {
  DueCopyOutcome outcome = DueCopyOutcome::kNone;
  std::string key;    // the key the page went to (or would have)
  std::string error;  // kFailed: the failure's text
  // kUploaded with replace_passages: the passage rows that went, whose
  // points the caller deletes before it stores the new passages.
  bool passages_replaced = false;
  std::vector<std::int64_t> old_chunk_ids;
};

// Uploads what is due for `doc_id`, if anything, under the row's
// storage_url (or the recorded key when it has none), then, in one write
// that reads the row again: clears the record, records the key as the row's
// storage_url when it has none, and replaces the passages when the record
// says so. Commits what the connection holds first. Throws DbError for a
// failed local write; a failed remote call is an outcome.
DueCopyResult upload_due_copy(Database& db, std::int64_t doc_id);

// Uploads every record of the library at `db_path`, oldest document first,
// each under the document's writer lock; records of rows that are gone or
// stale are dropped. Stops at the first failed upload (the records wait for
// the next save or start). Does nothing without records or without a worker
// URL. Never throws. Returns the number uploaded.
int upload_due_copies(const std::string& db_path);

// Carries the records of `live` into `copy` (a downloaded library about to
// replace it) for each document whose row in `copy` has the recorded body,
// in the caller's transaction on `copy`.
void carry_due_copies(Database& live, Database& copy);

// Removes the records from `copy`, a copy of the library about to leave the
// device, so that neither its rows nor their freed pages hold them.
void leave_out_due_copies(Database& copy);

// SHA-256 of `text` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view text);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_STORED_COPIES_H_
