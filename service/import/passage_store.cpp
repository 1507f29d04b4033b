// The passage store: document rows, stored HTML keys, passages and points.

#include "service/import/passage_store.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <set>
#include <tuple>

#include "ombrel/core/config.h"
#include "ombrel/core/log.h"
#include "ombrel/ingestion/chunker.h"
#include "ombrel/ingestion/transliteration.h"
#include "service/db/connection.h"
#include "service/db/schema.h"

namespace ombrel::service {
namespace {

std::string with_id(const char* fmt, std::int64_t id) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, static_cast<long long>(id));
  return buf;
}

// Binds `text` where it stands, without the copy Statement::bind makes; it
// must outlive the statement's run. SQLite is also told that it ends with a
// NUL (by a negative length), so the triggers and full-text tables that read
// a document's body take no copy of it of their own to add one. A text
// holding a NUL byte is bound by Statement::bind.
void bind_in_place(Statement& st, int pos, const std::string& text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX) ||
      std::memchr(text.data(), '\0', text.size()) != nullptr ||
      sqlite3_bind_text(st.raw(), pos, text.c_str(), -1, SQLITE_STATIC) != SQLITE_OK) {
    st.bind(pos, text);
  }
}

std::mutex& claims_mutex() {
  static std::mutex m;
  return m;
}

std::set<std::string>& claimed_paths() {
  static std::set<std::string> paths;
  return paths;
}

}  // namespace

/* Document rows. */

std::int64_t reserve_document_ids(Database& db, int count) {
  begin_write(db);
  try {
    // AUTOINCREMENT hands out ids above both the stored sequence and the
    // largest id, so raising the sequence reserves the ids below it.
    const std::int64_t largest = db.query_int("SELECT COALESCE(MAX(id), 0) FROM docs").value_or(0);
    Statement seq = db.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'docs'");
    const bool has_seq = seq.step();
    const std::int64_t base = std::max(largest, has_seq ? seq.get_int(0) : 0);
    seq = Statement();
    if (has_seq) {
      db.run("UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'docs'", base + count);
    } else {
      db.run("INSERT INTO sqlite_sequence (name, seq) VALUES ('docs', ?1)", base + count);
    }
    db.commit();
    return base + 1;
  } catch (...) {
    db.rollback();
    throw;
  }
}

bool insert_document_row(Database& db, const DocumentRow& row, bool or_ignore) {
  Statement st = db.prepare(std::string(or_ignore ? "INSERT OR IGNORE" : "INSERT") +
                            " INTO docs (id, folder_path, title, body, rel_path, source_type, "
                            "language, sort_order, storage_url) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  st.bind(1, row.id).bind(2, row.folder_path).bind(3, row.title);
  bind_in_place(st, 4, row.body);
  st.bind(5, row.rel_path).bind(6, row.source_type);
  if (row.language.empty()) {
    st.bind_null(7);
  } else {
    st.bind(7, row.language);
  }
  st.bind(8, row.sort_order).bind(9, row.storage_url);
  st.run();
  if (db.changes() == 0) return false;
  if (row.has_passages) mark_passages_pending(db, row.id);
  return true;
}

bool record_storage_key(Database& db, std::int64_t doc_id, const std::string& key) {
  db.commit();
  db.run("UPDATE docs SET storage_url = ?1 WHERE id = ?2 AND (storage_url IS NULL OR storage_url = '')",
         key, doc_id);
  const bool took = db.changes() > 0;
  db.commit();
  return took;
}

void remove_document_row(Database& db, std::int64_t doc_id) {
  db.run("DELETE FROM doc_chunks WHERE doc_id = ?1", doc_id);
  db.run("DELETE FROM pending_passages WHERE doc_id = ?1", doc_id);
  db.run("DELETE FROM docs WHERE id = ?1", doc_id);
  db.commit();
}

/* Pending passages. */

void ensure_pending_passages(Database& db) { create_pending_passages(db); }

void mark_passages_pending(Database& db, std::int64_t doc_id) {
  db.run("INSERT OR IGNORE INTO pending_passages (doc_id) VALUES (?1)", doc_id);
}

/* Passages. */

PassageSet load_passage_set(Database& db, std::int64_t doc_id, const std::string& body,
                            const std::optional<std::string>& language) {
  PassageSet set;
  set.doc_id = doc_id;
  set.language = language;
  Statement st = db.prepare(
      "SELECT id, chunk_text, chunk_index FROM doc_chunks WHERE doc_id = ?1 ORDER BY chunk_index, id");
  st.bind(1, doc_id);
  while (st.step()) {
    set.chunk_ids.push_back(st.get_int(0));
    set.passages.push_back(st.get_text(1));
    set.chunk_indexes.push_back(st.get_int(2));
  }
  if (set.chunk_ids.empty()) set.passages = chunk_text(body);
  return set;
}

std::vector<Embedding> embed_passage_sets(const std::vector<PassageSet>& sets) {
  // Passage i of the batch, by a walk that only moves forward, as the
  // client asks for them in order.
  std::size_t total = 0;
  for (const PassageSet& s : sets) total += s.passages.size();
  std::size_t set = 0;
  std::size_t first = 0;  // place of sets[set].passages[0]
  auto text_at = [&](std::size_t i) {
    while (i - first >= sets[set].passages.size()) first += sets[set++].passages.size();
    const PassageSet& s = sets[set];
    return normalise_for_embedding(s.passages[i - first], s.language.value_or(""));
  };
  return embed_texts(total, text_at, "search_document");
}

std::vector<ChunkPoint> commit_passage_rows(Database& db, std::vector<PassageSet>& sets,
                                            std::vector<Embedding> vectors, bool only_without_rows) {
  std::vector<ChunkPoint> points;
  begin_write(db);
  try {
    Statement exists = db.prepare("SELECT 1 FROM docs WHERE id = ?1");
    Statement has_rows = db.prepare("SELECT 1 FROM doc_chunks WHERE doc_id = ?1 LIMIT 1");
    Statement insert = db.prepare(
        "INSERT INTO doc_chunks (doc_id, chunk_index, chunk_text, language) VALUES (?1, ?2, ?3, ?4)");
    size_t next = 0;  // the next vector to pair
    for (PassageSet& s : sets) {
      const size_t first_vector = next;
      next += s.passages.size();
      exists.reset();
      exists.bind(1, s.doc_id);
      s.dropped = !exists.step();
      const bool new_rows = s.chunk_ids.empty();
      if (!s.dropped && new_rows && only_without_rows) {
        has_rows.reset();
        has_rows.bind(1, s.doc_id);
        s.dropped = has_rows.step();
      }
      if (s.dropped) continue;
      for (size_t i = 0; i < s.passages.size() && first_vector + i < vectors.size(); ++i) {
        ChunkPoint p;
        if (new_rows) {
          insert.reset();
          insert.bind(1, s.doc_id).bind(2, static_cast<std::int64_t>(i)).bind(3, s.passages[i]);
          insert.bind(4, s.language);
          insert.run();
          s.chunk_ids.push_back(db.last_insert_rowid());
        }
        p.id = s.chunk_ids[i];
        p.vector = std::move(vectors[first_vector + i]);
        p.doc_id = s.doc_id;
        p.chunk_index = i < s.chunk_indexes.size() ? s.chunk_indexes[i] : static_cast<std::int64_t>(i);
        p.language = s.language;
        points.push_back(std::move(p));
      }
    }
    db.commit();
  } catch (...) {
    db.rollback();
    throw;
  }
  return points;
}

bool write_points(Database& db, std::vector<PassageSet>& sets,
                  const std::vector<ChunkPoint>& points, OnPointFailure on_failure,
                  std::string* error) {
  db.commit();
  if (!points.empty()) {
    try {
      upsert_chunks(points);
    } catch (const std::exception& e) {
      if (error != nullptr) *error = e.what();
      if (on_failure == OnPointFailure::kRemoveRows) {
        Statement del = db.prepare("DELETE FROM doc_chunks WHERE id = ?1");
        for (const ChunkPoint& p : points) {
          del.reset();
          del.bind(1, p.id);
          del.run();
        }
        db.commit();
      }
      return false;
    }
  }
  // The rows may have gone while their points were on the way: a folder
  // delete waits for no document's writer lock, and its own vector delete
  // may have reached the index before this upsert. One write reads them
  // again: the marks of the documents still there go, a document that is
  // gone counts as dropped, and points whose rows are gone are deleted again
  // below, so no point stays that no row names.
  std::vector<std::int64_t> stray;
  begin_write(db);
  try {
    Statement row = db.prepare("SELECT 1 FROM doc_chunks WHERE id = ?1");
    for (const ChunkPoint& p : points) {
      row.reset();
      row.bind(1, p.id);
      if (!row.step()) stray.push_back(p.id);
    }
    Statement doc = db.prepare("SELECT 1 FROM docs WHERE id = ?1");
    Statement clear = db.prepare("DELETE FROM pending_passages WHERE doc_id = ?1");
    for (PassageSet& s : sets) {
      if (s.dropped) continue;
      doc.reset();
      doc.bind(1, s.doc_id);
      s.dropped = !doc.step();
      clear.reset();
      clear.bind(1, s.doc_id);
      clear.run();
    }
    db.commit();
  } catch (...) {
    db.rollback();
    throw;
  }
  if (!stray.empty()) {
    try {
      delete_chunks(stray);
    } catch (const std::exception& e) {
      log_error(kLogService,
                "[embed] Qdrant delete of points without rows failed \xe2\x80\x94 " +
                    std::string(e.what()));
    }
  }
  return true;
}

PassageOutcome store_passages(Database& db, std::int64_t doc_id, const std::string& body,
                              const std::optional<std::string>& language) {
  if (db.in_transaction()) {
    // The open work is the caller's to commit or roll back. The remote calls
    // cannot wait inside it (they would hold the write lock, and points
    // would name rows not yet committed), so the document is only marked
    // pending, with that work, and its passages are stored by the next
    // completion of pending passages.
    try {
      if (chunk_text(body).empty()) return PassageOutcome::kStored;
      ensure_pending_passages(db);
      mark_passages_pending(db, doc_id);
    } catch (const std::exception& e) {
      log_error(kLogService, with_id("[embed] doc_id=%lld FAILED \xe2\x80\x94 ", doc_id) + e.what());
    }
    return PassageOutcome::kFailed;
  }
  try {
    ensure_pending_passages(db);
    mark_passages_pending(db, doc_id);
    db.commit();  // the mark alone: no transaction stays open across the calls
    std::vector<PassageSet> sets(1);
    sets[0].doc_id = doc_id;
    sets[0].language = language;
    sets[0].passages = chunk_text(body);
    std::vector<Embedding> vectors;
    if (!sets[0].passages.empty()) vectors = embed_passage_sets(sets);
    std::vector<ChunkPoint> points = commit_passage_rows(db, sets, std::move(vectors), false);
    std::string error;
    if (!write_points(db, sets, points, OnPointFailure::kRemoveRows, &error)) {
      log_error(kLogService,
                with_id("[embed] Qdrant upsert failed for doc_id=%lld \xe2\x80\x94 ", doc_id) + error);
      return PassageOutcome::kFailed;
    }
    return sets[0].dropped ? PassageOutcome::kGone : PassageOutcome::kStored;
  } catch (const std::exception& e) {
    log_error(kLogService, with_id("[embed] doc_id=%lld FAILED \xe2\x80\x94 ", doc_id) + e.what());
    try {
      db.rollback();
    } catch (...) {
    }
    return PassageOutcome::kFailed;
  }
}

bool _embed_and_store_chunks(Database& db, std::int64_t doc_id, const std::string& body,
                             const std::optional<std::string>& language) {
  return store_passages(db, doc_id, body, language) == PassageOutcome::kStored;
}

int complete_pending_passages(const std::string& db_path) {
  int completed = 0;
  try {
    Database db = get_db(db_path);
    ensure_pending_passages(db);
    if (db.query_int("SELECT EXISTS (SELECT 1 FROM pending_passages)").value_or(0) == 0) return 0;
    if (config().worker_url().empty()) return 0;  // nothing can be embedded; the marks wait
    // Marks of documents that are gone.
    db.run("DELETE FROM pending_passages WHERE doc_id NOT IN (SELECT id FROM docs)");
    db.commit();
    std::int64_t after = 0;
    while (true) {
      DocumentClaims claims;
      std::vector<PassageSet> sets;
      bool any = false;
      {
        Statement st = db.prepare(
            "SELECT d.id, d.body, d.language, d.rel_path FROM pending_passages p "
            "JOIN docs d ON d.id = p.doc_id WHERE p.doc_id > ?1 ORDER BY p.doc_id LIMIT 50");
        st.bind(1, after);
        std::vector<std::tuple<std::int64_t, std::string, std::optional<std::string>>> found;
        while (st.step()) {
          any = true;
          after = st.get_int(0);
          if (!claims.claim(st.get_text(3))) continue;  // an index run has it
          found.emplace_back(st.get_int(0), st.get_text(1), st.get_optional_text(2));
        }
        st = Statement();
        for (auto& [id, body, language] : found) {
          sets.push_back(load_passage_set(db, id, body, language));
        }
      }
      if (!any) break;
      if (sets.empty()) continue;
      std::vector<ChunkPoint> points = commit_passage_rows(db, sets, embed_passage_sets(sets), true);
      std::string error;
      if (!write_points(db, sets, points, OnPointFailure::kKeepRows, &error)) {
        log_error(kLogService, "[embed] Qdrant upsert of pending passages failed \xe2\x80\x94 " + error);
        break;
      }
      for (const PassageSet& s : sets) completed += s.dropped ? 0 : 1;
    }
  } catch (const std::exception& e) {
    log_error(kLogService, std::string("[embed] pending passages not completed: ") + e.what());
  }
  if (completed > 0) {
    log_info(kLogService, "[embed] completed the passages of " + std::to_string(completed) +
                              " documents left unfinished");
  }
  return completed;
}

/* Claims. */

bool DocumentClaims::claim(const std::string& rel_path) {
  std::lock_guard<std::mutex> lock(claims_mutex());
  if (!claimed_paths().insert(rel_path).second) return false;
  held_.push_back(rel_path);
  return true;
}

DocumentClaims::~DocumentClaims() {
  std::lock_guard<std::mutex> lock(claims_mutex());
  for (const std::string& p : held_) claimed_paths().erase(p);
}

}  // namespace ombrel::service
