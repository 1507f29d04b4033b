// Stored copies that are due: records, their upload and the start-up pass.

#include "service/stored_copies.h"

#include <openssl/evp.h>

#include <cstdio>
#include <optional>

#include "ombrel/core/config.h"
#include "ombrel/core/log.h"
#include "ombrel/storage/r2.h"
#include "service/db/connection.h"
#include "service/documents.h"
#include "service/import/passage_store.h"

namespace ombrel::service {
namespace {

// INSERT OR REPLACE on the primary key doc_id keeps at most one record per document, so a later
// save's record replaces the earlier one. record_due_copy and carry_due_copies both use this text,
// so they bind the same six columns in the same order.
constexpr char kRecordInsert[] =
    "INSERT OR REPLACE INTO pending_uploads "
    "(doc_id, storage_key, content, content_type, body_sha256, replace_passages) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// The record as read, with the row it was made for.
struct Due {
  std::string key;
  std::string content;
  std::string content_type;
  bool replace_passages = false;
  // True when the body now in the row hashes to something other than the recorded body_sha256.
  // upload_due_copy then drops the record unsent.
  bool stale = false;
};

// The document's record, checked against its row, or nullopt without one.
// REQUIRES: the row exists.
std::optional<Due> read_due(Database& db, std::int64_t doc_id) {
  // The join reads the record and the row's current body and storage_url in one query, as columns
  // 5 and 6. It returns no row when either side is missing, which the caller tells apart with
  // row_exists first.
  Statement st = db.prepare(
      "SELECT u.storage_key, u.content, u.content_type, u.replace_passages, u.body_sha256, "
      "d.body, d.storage_url FROM pending_uploads u JOIN docs d ON d.id = u.doc_id "
      "WHERE u.doc_id = ?1");
  st.bind(1, doc_id);
  if (!st.step()) return std::nullopt;
  Due due;
  // A key the row has by now (the key move ran since) wins over the one
  // recorded.
  const std::string row_key = st.get_text(6);
  due.key = row_key.empty() ? st.get_text(0) : row_key;
  due.content = st.get_text(1);
  due.content_type = st.get_text(2);
  due.replace_passages = st.get_int(3) != 0;
  // Compares the recorded hash with a hash of the current body. If a pull replaced body A with
  // body B, the two differ and the record is stale.
  due.stale = st.get_text(4) != sha256_hex(st.get_text_view(5));
  return due;
}

bool row_exists(Database& db, std::int64_t doc_id) {
  Statement st = db.prepare("SELECT 1 FROM docs WHERE id = ?1");
  st.bind(1, doc_id);
  return st.step();
}

std::string with_id(const char* text, std::int64_t doc_id) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s doc_id=%lld \xe2\x80\x94 ", text,
                static_cast<long long>(doc_id));
  return buf;
}

}  // namespace

// doc_id as INTEGER PRIMARY KEY is what makes the INSERT OR REPLACE of kRecordInsert replace
// rather than add. IF NOT EXISTS makes repeated calls harmless.
void ensure_pending_uploads(Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS pending_uploads ("
      " doc_id INTEGER PRIMARY KEY,"
      " storage_key TEXT NOT NULL,"
      " content TEXT NOT NULL,"
      " content_type TEXT NOT NULL,"
      " body_sha256 TEXT NOT NULL,"
      " replace_passages INTEGER NOT NULL DEFAULT 0)");
}

void record_due_copy(Database& db, std::int64_t doc_id, std::string_view body,
                     const DueCopy& copy) {
  Statement st = db.prepare(kRecordInsert);
  st.bind(1, doc_id).bind(2, copy.storage_key).bind(3, copy.content).bind(4, copy.content_type);
  // Only the body's hash is kept. read_due and carry_due_copies compare it with whatever body the
  // row holds later.
  st.bind(5, sha256_hex(body)).bind(6, copy.replace_passages ? 1 : 0);
  st.run();
}

void drop_due_copy(Database& db, std::int64_t doc_id) {
  db.run("DELETE FROM pending_uploads WHERE doc_id = ?1", doc_id);
}

DueCopyResult upload_due_copy(Database& db, std::int64_t doc_id) {
  DueCopyResult result;
  // Nothing of the caller stays open across the remote upload below, and the closing write starts
  // a transaction of its own.
  db.commit();
  // Without the table no record can exist, so the outcome only reports whether the row is there.
  if (!db.table_exists("pending_uploads")) {
    result.outcome = row_exists(db, doc_id) ? DueCopyOutcome::kNone : DueCopyOutcome::kGone;
    return result;
  }
  // A record whose row is gone is dropped and committed at once, and nothing is uploaded.
  if (!row_exists(db, doc_id)) {
    drop_due_copy(db, doc_id);
    db.commit();
    result.outcome = DueCopyOutcome::kGone;
    return result;
  }
  const std::optional<Due> due = read_due(db, doc_id);
  // An existing row with no record leaves the result at kNone with an empty key.
  if (!due) return result;  // kNone
  result.key = due->key;
  if (due->stale) {
    drop_due_copy(db, doc_id);
    db.commit();
    result.outcome = DueCopyOutcome::kStale;
    return result;
  }

  // The upload runs with no transaction open. On failure the record stays for the next save of the
  // document or the start-up pass.
  try {
    upload_bytes(due->content, due->key, due->content_type);
  } catch (const std::exception& e) {
    result.outcome = DueCopyOutcome::kFailed;
    result.error = e.what();
    return result;
  }

  // The write lock is taken before the row is read again, so a delete cannot commit between that
  // check and the update below.
  begin_write(db);
  try {
    if (!row_exists(db, doc_id)) {
      // Deleted while the page was on its way (a folder delete does not
      // wait for the document's writer lock): nothing names the object now.
      drop_due_copy(db, doc_id);
      db.commit();
      result.outcome = DueCopyOutcome::kGone;
      try {
        delete_file(due->key);
      } catch (const std::exception& e) {
        log_error(kLogService, with_id("[upload] stray upload not deleted for", doc_id) + e.what());
      }
      return result;
    }
    drop_due_copy(db, doc_id);
    // The condition fills storage_url only when it is empty. A row that already names a key keeps
    // it, and read_due already chose that key for the upload.
    db.run(
        "UPDATE docs SET storage_url = ?1 WHERE id = ?2 AND (storage_url IS NULL OR storage_url = '')",
        due->key, doc_id);
    // The old passage ids are collected before their rows go, so the caller can delete their
    // points. The document is marked pending so that new passages are made later.
    if (due->replace_passages) {
      Statement st = db.prepare("SELECT id FROM doc_chunks WHERE doc_id = ?1 ORDER BY id");
      st.bind(1, doc_id);
      while (st.step()) result.old_chunk_ids.push_back(st.get_int(0));
      st = Statement();
      ensure_pending_passages(db);
      mark_passages_pending(db, doc_id);
      db.run("DELETE FROM doc_chunks WHERE doc_id = ?1", doc_id);
      result.passages_replaced = true;
    }
    db.commit();
  } catch (...) {
    db.rollback();
    throw;
  }
  result.outcome = DueCopyOutcome::kUploaded;
  return result;
}

int upload_due_copies(const std::string& db_path) {
  int uploaded = 0;
  try {
    Database db = get_db(db_path);
    // Three cheap checks come before any work: no table, no records, or no worker URL each return
    // 0 and leave the records untouched.
    if (!db.table_exists("pending_uploads")) return 0;
    if (db.query_int("SELECT EXISTS (SELECT 1 FROM pending_uploads)").value_or(0) == 0) return 0;
    if (config().worker_url().empty()) return 0;  // nothing can be sent; the records wait
    // Records of deleted rows go in one statement, so the loop below only meets documents that
    // existed at this point.
    db.run("DELETE FROM pending_uploads WHERE doc_id NOT IN (SELECT id FROM docs)");
    db.commit();
    std::vector<std::int64_t> ids;
    {
      // The ids are read in full and the statement is closed before any upload. Each
      // upload_due_copy commits on this same connection.
      Statement st = db.prepare("SELECT doc_id FROM pending_uploads ORDER BY doc_id");
      while (st.step()) ids.push_back(st.get_int(0));
    }
    for (std::int64_t id : ids) {
      // The document's writer lock spans the whole record-to-upload step, so no save replaces the
      // record while it is being sent.
      DocumentLock lock(id);
      const DueCopyResult r = upload_due_copy(db, id);
      if (r.outcome == DueCopyOutcome::kFailed) {
        log_error(kLogService, with_id("[upload] stored copy not uploaded for", id) + r.error);
        // The loop stops at the first failed upload. With records 3, 7 and 9, a failure at 7
        // leaves 7 and 9 for the next save or start.
        break;
      }
      if (r.outcome != DueCopyOutcome::kUploaded) continue;
      ++uploaded;
      if (!r.old_chunk_ids.empty()) {
        // The new passages are the pending pass's (the document is marked).
        try {
          // Failures to delete the old points are only logged, and the upload still counts.
          delete_chunks(r.old_chunk_ids);
        } catch (const std::exception& e) {
          log_error(kLogService, with_id("[upload] Qdrant delete failed for", id) + e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    log_error(kLogService, std::string("[upload] stored copies not completed: ") + e.what());
  }
  if (uploaded > 0) {
    log_info(kLogService, "[upload] uploaded the stored copies of " + std::to_string(uploaded) +
                              " documents left due");
  }
  return uploaded;
}

// Only records whose body hash matches the copy's row are carried. A document whose body the
// download changed or dropped loses its record.
void carry_due_copies(Database& live, Database& copy) {
  if (!live.table_exists("pending_uploads")) return;
  ensure_pending_uploads(copy);
  Statement st = live.prepare(
      "SELECT doc_id, storage_key, content, content_type, body_sha256, replace_passages "
      "FROM pending_uploads ORDER BY doc_id");
  Statement body = copy.prepare("SELECT body FROM docs WHERE id = ?1");
  while (st.step()) {
    // reset lets the one prepared body query be rebound for each record.
    body.reset();
    body.bind(1, st.get_int(0));
    if (!body.step() || sha256_hex(body.get_text_view(0)) != st.get_text(4)) continue;
    copy.run(kRecordInsert, st.get_int(0), st.get_text(1), st.get_text(2), st.get_text(3),
             st.get_text(4), st.get_int(5));
  }
}

void leave_out_due_copies(Database& copy) {
  if (!copy.table_exists("pending_uploads")) return;
  // Freed pages are overwritten with zeros: the file keeps none of the text.
  copy.exec("PRAGMA secure_delete = ON");
  copy.exec("DROP TABLE pending_uploads");
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest with SHA-256 fills 32 bytes, so the loop below yields 64 characters. A failure
  // throws instead of returning a partial string.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // Each byte becomes two digits, high half first; for example, byte 171 becomes "ab".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace ombrel::service
