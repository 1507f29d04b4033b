// The batch step of folder indexing.
//
// 1. Look up every record: a complete document is skipped; a new file, or a
//    row left unfinished by an earlier run, goes on.
// 2. Reserve ids for the new documents, then convert the files whose HTML
//    must be uploaded (new ones, and rows without a storage key), one after
//    another;
// 3. as each is converted, upload its HTML, up to 20 at a time, with no
//    transaction open, and let it go.
// 4. Record: insert the new rows with their storage keys (one transaction),
//    and the keys of the completed rows.
// 5. Passages: one embedding call for the batch, the rows committed, the
//    points written, the pending marks cleared.

#include "service/import/batch.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>

#include "ombrel/core/log.h"
#include "ombrel/embedding/cohere.h"
#include "ombrel/ingestion/chunker.h"
#include "ombrel/ingestion/language.h"
#include "ombrel/storage/r2.h"
#include "service/db/object_key_store.h"
#include "service/import/convert.h"
#include "service/import/names.h"
#include "service/import/passage_store.h"

namespace ombrel::service {
namespace {

using Clock = std::chrono::steady_clock;

const char kDash[] = " \xe2\x80\x94 ";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Adds the wall-clock time of its scope to *slot.
class Timed {
 public:
  explicit Timed(double* slot) : slot_(slot), start_(Clock::now()) {}
  ~Timed() { *slot_ += seconds_since(start_); }

 private:
  double* slot_;
  Clock::time_point start_;
};

std::optional<std::string> language_or_null(const std::string& code) {
  if (code.empty()) return std::nullopt;
  return code;
}

// One record of the batch on its way.
struct BatchDoc {
  const ImportRecord* record = nullptr;
  bool existing = false;  // the row is there: only its unfinished work is done
  std::int64_t doc_id = 0;  // the row's id, or the one reserved for it
  bool needs_upload = false;
  bool needs_passages = false;
  // A new document: its conversion and passages.
  Converted converted;
  std::string language;
  std::vector<std::string> passages;
  // An existing row whose passages are unfinished.
  std::string stored_body;
  std::optional<std::string> stored_language;
  std::string upload_error;
  bool failed = false;    // counted as an error
  bool recorded = false;  // the row went in, or its key was recorded
  bool lost = false;      // another writer inserted the rel_path first
};

// Step 1.
std::vector<BatchDoc> look_up_records(Database& db, const std::vector<ImportRecord>& records,
                                      DocumentClaims* claims, BatchCounts* counts) {
  std::vector<BatchDoc> docs;
  Statement st = db.prepare(
      "SELECT id, COALESCE(storage_url, '') <> '', "
      "EXISTS (SELECT 1 FROM pending_passages p WHERE p.doc_id = docs.id), "
      "EXISTS (SELECT 1 FROM doc_chunks c WHERE c.doc_id = docs.id), body, language "
      "FROM docs WHERE rel_path = ?1");
  for (const ImportRecord& r : records) {
    if (!claims->claim(r.rel_path)) {  // another run of this process is at it
      ++counts->skipped;
      continue;
    }
    BatchDoc d;
    d.record = &r;
    st.reset();
    st.bind(1, r.rel_path);
    if (st.step()) {
      d.existing = true;
      d.doc_id = st.get_int(0);
      d.needs_upload = st.get_int(1) == 0 && is_document_extension(r.ext);
      const bool pending = st.get_int(2) != 0;
      const bool has_rows = st.get_int(3) != 0;
      if (pending || !has_rows) {
        d.stored_body = st.get_text(4);
        d.stored_language = st.get_optional_text(5);
        d.needs_passages = pending || !chunk_text(d.stored_body).empty();
      }
      if (!d.needs_upload && !d.needs_passages) {
        ++counts->skipped;
        continue;
      }
    } else if (!is_document_extension(r.ext)) {
      log_warning(kLogService, "[batch] skipping unsupported format: " + r.rel_path);
      ++counts->skipped;
      continue;
    } else {
      d.needs_upload = true;
      d.needs_passages = true;
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

// Step 2 for one record.
void convert_record(BatchDoc& d, BatchCounts* counts) {
  const ImportRecord& r = *d.record;
  Timed t(&counts->seconds.conversion);
  try {
    if (!r.refused.empty()) throw std::runtime_error(r.refused);
    d.converted = convert_file(r.file_path, r.ext);
    if (!d.existing) d.language = detect(d.converted.body);
  } catch (const std::exception& e) {
    log_error(kLogService, "[batch] read/insert failed: " + r.rel_path + kDash + e.what());
    d.failed = true;
    ++counts->errors;
  }
}

// The converted documents waiting for an upload thread. The converting
// thread waits while their HTML passes kMaxQueuedUploadBytes, so that a batch
// of large files never holds the HTML of all of them at once; small files
// still go up side by side.
class UploadQueue {
 public:
  static constexpr std::size_t kMaxQueuedUploadBytes = 32u << 20;

  void push(BatchDoc* d) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return bytes_ == 0 || bytes_ + d->converted.html.size() <= kMaxQueuedUploadBytes; });
    bytes_ += d->converted.html.size();
    waiting_.push_back(d);
    ready_.notify_one();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  // The next document to upload; null once the queue is closed and empty.
  BatchDoc* pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
    if (waiting_.empty()) return nullptr;
    BatchDoc* d = waiting_.front();
    waiting_.pop_front();
    return d;
  }
  // The HTML of a popped document is gone.
  void release(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ -= bytes;
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<BatchDoc*> waiting_;
  std::size_t bytes_ = 0;  // HTML converted and not yet sent
  bool closed_ = false;
};

// Steps 2 and 3: each file is converted and handed to up to
// kMaxUploadThreads threads, which upload its HTML and let it go. The new
// documents' ids are reserved first; one whose file then fails to convert
// leaves its id unused, which no row or object ever takes.
void convert_and_upload(Database& db, std::vector<BatchDoc>* docs, BatchCounts* counts) {
  std::vector<BatchDoc*> uploads;
  int fresh = 0;
  for (BatchDoc& d : *docs) {
    if (!d.needs_upload) continue;
    uploads.push_back(&d);
    if (!d.existing) ++fresh;
  }
  if (uploads.empty()) return;
  if (fresh > 0) {
    Timed t(&counts->seconds.database);
    std::int64_t next_id = reserve_document_ids(db, fresh);
    for (BatchDoc* d : uploads) {
      if (!d->existing) d->doc_id = next_id++;
    }
  }
  const auto start = Clock::now();
  const double converting_before = counts->seconds.conversion;
  UploadQueue queue;
  const size_t threads = std::min<size_t>(kMaxUploadThreads, uploads.size());
  std::vector<std::thread> pool;
  for (size_t n = 0; n < threads; ++n) {
    pool.emplace_back([&] {
      while (BatchDoc* d = queue.pop()) {
        try {
          upload_bytes(d->converted.html, document_object_key(d->doc_id), "text/html");
        } catch (const std::exception& e) {
          d->upload_error = e.what();
          if (d->upload_error.empty()) d->upload_error = "upload failed";
        }
        const std::size_t bytes = d->converted.html.size();
        std::string().swap(d->converted.html);  // sent, or never will be
        queue.release(bytes);
      }
    });
  }
  for (BatchDoc* d : uploads) {
    convert_record(*d, counts);
    if (!d->failed) queue.push(d);
  }
  queue.close();
  for (std::thread& th : pool) th.join();
  counts->seconds.remote +=
      seconds_since(start) - (counts->seconds.conversion - converting_before);
  int ok = 0, failed = 0;
  for (BatchDoc* d : uploads) {
    if (d->failed) continue;  // not converted: counted already
    if (d->upload_error.empty()) {
      ++ok;
      continue;
    }
    ++failed;
    d->failed = true;
    ++counts->errors;
    char line[96];
    std::snprintf(line, sizeof line, "[batch] R2 upload failed doc_id=%lld: ",
                  static_cast<long long>(d->doc_id));
    log_error(kLogService, line + d->upload_error);
  }
  char line[128];
  std::snprintf(line, sizeof line, "[batch] R2: %d ok, %d failed in %.1fs", ok, failed,
                seconds_since(start));
  log_info(kLogService, line);
}

// Step 4. A new row goes in with its key and its pending mark; the object
// of a row that lost its rel_path to another writer is deleted again.
void record_records(Database& db, std::vector<BatchDoc>* docs, BatchCounts* counts) {
  std::vector<std::string> unused_keys;
  {
    Timed t(&counts->seconds.database);
    ensure_pending_passages(db);
    try {
      for (BatchDoc& d : *docs) {
        if (d.failed || d.existing) continue;
        const ImportRecord& r = *d.record;
        DocumentRow row;
        row.id = d.doc_id;
        row.folder_path = r.folder_path;
        row.title = r.title;
        // Cut here rather than when converted: the batch then never holds
        // both the bodies and the passages of all its documents.
        d.passages = chunk_text(d.converted.body);
        row.body = std::move(d.converted.body);  // the row is its last reader
        row.rel_path = r.rel_path;
        row.source_type = d.converted.source_type;
        row.language = d.language;
        row.sort_order = _sort_order_from_name(r.title);
        row.storage_url = document_object_key(d.doc_id);
        row.has_passages = !d.passages.empty();
        d.recorded = insert_document_row(db, row, /*or_ignore=*/true);
        if (!d.recorded) {
          d.lost = true;
          unused_keys.push_back(row.storage_url);
        }
      }
      db.commit();
    } catch (...) {
      db.rollback();
      throw;
    }
    for (BatchDoc& d : *docs) {
      if (d.failed || !d.existing || !d.needs_upload) continue;
      record_storage_key(db, d.doc_id, document_object_key(d.doc_id));
      d.recorded = true;
    }
  }
  Timed t(&counts->seconds.remote);
  for (const std::string& key : unused_keys) {
    try {
      delete_file(key);
    } catch (const std::exception& e) {
      log_warning(kLogService, "[batch] could not delete the unused object " + key + kDash + e.what());
    }
  }
}

// Step 5.
void store_batch_passages(Database& db, std::vector<BatchDoc>* docs, BatchCounts* counts) {
  std::vector<PassageSet> sets;
  {
    Timed t(&counts->seconds.database);
    for (BatchDoc& d : *docs) {
      if (d.failed || d.lost || !d.needs_passages) continue;
      if (d.existing) {
        sets.push_back(load_passage_set(db, d.doc_id, d.stored_body, d.stored_language));
      } else if (!d.passages.empty()) {
        PassageSet s;
        s.doc_id = d.doc_id;
        s.language = language_or_null(d.language);
        s.passages = std::move(d.passages);
        sets.push_back(std::move(s));
      }
    }
  }
  if (sets.empty()) return;
  try {
    std::vector<Embedding> vectors;
    {
      // The texts are made as the requests go: their time counts as remote.
      Timed t(&counts->seconds.remote);
      const auto start = Clock::now();
      vectors = embed_passage_sets(sets);
      std::size_t texts = 0;
      for (const PassageSet& s : sets) texts += s.passages.size();
      char line[160];
      std::snprintf(line, sizeof line, "[batch] Cohere: %zu texts \xe2\x86\x92 %zu vectors in %.1fs",
                    texts, vectors.size(), seconds_since(start));
      log_info(kLogService, line);
    }
    std::vector<ChunkPoint> points;
    {
      Timed t(&counts->seconds.database);
      points = commit_passage_rows(db, sets, std::move(vectors), /*only_without_rows=*/true);
    }
    std::string error;
    bool written;
    {
      Timed t(&counts->seconds.remote);
      written = write_points(db, sets, points, OnPointFailure::kKeepRows, &error);
    }
    if (!written) {
      log_error(kLogService, std::string("[batch] Qdrant upsert failed") + kDash + error);
      for (const PassageSet& s : sets) counts->unembedded += s.dropped ? 0 : 1;
    }
  } catch (const std::exception& e) {
    log_error(kLogService, std::string("[batch] embed failed: ") + e.what());
    db.rollback();
    counts->unembedded += static_cast<int>(sets.size());
  }
}

}  // namespace

BatchCounts _process_import_batch(Database& db, const std::vector<ImportRecord>& records) {
  BatchCounts counts;
  DocumentClaims claims;  // released when the batch ends
  std::vector<BatchDoc> docs;
  {
    Timed t(&counts.seconds.database);
    docs = look_up_records(db, records, &claims, &counts);
  }
  if (docs.empty()) return counts;
  convert_and_upload(db, &docs, &counts);
  record_records(db, &docs, &counts);
  store_batch_passages(db, &docs, &counts);
  for (const BatchDoc& d : docs) {
    if (d.failed) continue;  // counted already
    if (d.lost) {
      ++counts.skipped;
    } else {
      ++counts.indexed;
    }
  }
  db.commit();
  return counts;
}

}  // namespace ombrel::service
