// Document editing and deletion.

#include "service/documents.h"

#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "ombrel/core/log.h"
#include "ombrel/processing/html_clean.h"
#include "ombrel/storage/qdrant.h"
#include "ombrel/storage/r2.h"
#include "service/db/connection.h"
#include "service/db/object_key_store.h"
#include "service/document_content.h"
#include "service/http/after_response.h"
#include "service/http/records.h"
#include "service/http/replies.h"
#include "service/import/import.h"
#include "service/stored_copies.h"

namespace ombrel::service {
namespace {

// ---- Writer locks ----

struct LockEntry {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  int users = 0;
};

std::mutex& lock_table_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::int64_t, LockEntry>& lock_table() {
  static std::map<std::int64_t, LockEntry> table;
  return table;
}

// ---- Rows and texts ----

struct DocRow {
  std::int64_t id = 0;
  std::optional<std::string> folder_path;
  std::optional<std::string> body;
  std::string rel_path;
  std::optional<std::string> language;
  std::string source_type;
  std::string storage_url;
};

std::optional<DocRow> read_doc(Database& db, std::int64_t doc_id) {
  Statement st = db.prepare(
      "SELECT id, folder_path, body, rel_path, language, source_type, storage_url "
      "FROM docs WHERE id = ?1");
  st.bind(1, doc_id);
  if (!st.step()) return std::nullopt;
  DocRow row;
  row.id = st.get_int(0);
  row.folder_path = st.get_optional_text(1);
  row.body = st.get_optional_text(2);
  row.rel_path = st.get_text(3);
  row.language = st.get_optional_text(4);
  row.source_type = st.get_text(5);
  row.storage_url = st.get_text(6);
  return row;
}

bool has_stored_html(const DocRow& row) {
  return row.source_type == "html" || row.source_type == "rtf";
}

std::string doc_message(const char* prefix, std::int64_t doc_id, const std::string& what) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s for doc_id=%lld \xe2\x80\x94 ", prefix,
                static_cast<long long>(doc_id));
  return buf + what;
}

// A title becomes a file name: empty text, "/" and control characters
// (C0, DEL, C1) are refused. Appends a 422 entry and returns false then.
bool check_title(const std::string& title, Json* errors) {
  std::string problem;
  if (title.empty()) {
    problem = "title must not be empty";
  } else if (title.find('/') != std::string::npos) {
    problem = "title must not contain \"/\"";
  } else {
    for (size_t i = 0; i < title.size(); ++i) {
      const auto c = static_cast<unsigned char>(title[i]);
      const bool c1 = c == 0xC2 && i + 1 < title.size() &&
                      static_cast<unsigned char>(title[i + 1]) >= 0x80 &&
                      static_cast<unsigned char>(title[i + 1]) <= 0x9F;
      if (c < 0x20 || c == 0x7F || c1) {
        problem = "title must not contain control characters";
        break;
      }
    }
  }
  if (problem.empty()) return true;
  errors->push_back(error_entry("body", "title", problem, "value_error.title"));
  return false;
}

// Reads the body record and checks its title; answers 422 on failure.
bool read_save_request(Call& call, const Record& record, Json* body) {
  if (!read_body(call, record, body)) return false;
  Json errors = Json::array();
  if (!check_title((*body)["title"].get<std::string>(), &errors)) {
    reply_validation(call.res, errors);
    return false;
  }
  return true;
}

bool rel_path_taken(Database& db, const std::string& rel_path, std::int64_t doc_id) {
  Statement st = db.prepare("SELECT 1 FROM docs WHERE rel_path = ?1 AND id != ?2");
  st.bind(1, rel_path).bind(2, doc_id);
  return st.step();
}

const char kNameTaken[] = "A document with that title already exists in this folder";

std::vector<std::int64_t> chunk_ids(Database& db, std::int64_t doc_id) {
  std::vector<std::int64_t> ids;
  Statement st = db.prepare("SELECT id FROM doc_chunks WHERE doc_id = ?1 ORDER BY id");
  st.bind(1, doc_id);
  while (st.step()) ids.push_back(st.get_int(0));
  return ids;
}

// What a save commits in one transaction.
struct SaveChange {
  std::string title;
  std::optional<std::string> body;  // set: the body is written
  bool replace_passages = false;    // the old passage rows go
  std::string default_extension;    // of a file name without one
  std::optional<DueCopy> due_copy;  // recorded as due with the row
  bool drop_due_copy = false;       // an earlier record no longer fits the body
};

enum class SaveOutcome { kSaved, kGone, kNameTaken };

// What the commit found and wrote.
struct SavedRow {
  SaveOutcome outcome = SaveOutcome::kSaved;
  std::optional<std::string> folder_path;   // as committed
  std::string rel_path;                     // as committed
  std::string body;                         // as committed
  std::vector<std::int64_t> old_chunk_ids;  // the passage rows that went
};

// Writes `change` and commits, in one transaction that holds the write lock
// from the first read: the row is read there, so a folder rename, move or
// delete that committed since the request read it is seen. A moved row keeps
// its current folder and takes its new rel_path from its current one; a row
// that is gone gives kGone, and a rel_path another row has gives kNameTaken;
// nothing is written for either. The stored copy the change makes due is
// recorded with it, and old passage rows go together with the document's
// pending mark, so a kill at any later line leaves both to the start-up
// pass.
SavedRow commit_save(Database& db, std::int64_t doc_id, const SaveChange& change) {
  SavedRow out;
  if (change.replace_passages) ensure_pending_passages(db);
  if (change.due_copy || change.drop_due_copy) ensure_pending_uploads(db);
  begin_write(db);
  try {
    std::optional<DocRow> current = read_doc(db, doc_id);
    if (!current) {
      db.rollback();
      out.outcome = SaveOutcome::kGone;
      return out;
    }
    out.folder_path = current->folder_path;
    out.rel_path = renamed_rel_path(current->rel_path, change.title, change.default_extension);
    out.body = change.body ? *change.body : current->body.value_or("");
    if (rel_path_taken(db, out.rel_path, doc_id)) {
      db.rollback();
      out.outcome = SaveOutcome::kNameTaken;
      return out;
    }
    Statement st = db.prepare(
        "UPDATE docs SET title = ?1, rel_path = ?2, body = COALESCE(?3, body) WHERE id = ?4");
    st.bind(1, change.title).bind(2, out.rel_path).bind(3, change.body).bind(4, doc_id);
    st.run();
    st = Statement();
    if (change.due_copy) {
      record_due_copy(db, doc_id, out.body, *change.due_copy);
    } else if (change.drop_due_copy) {
      drop_due_copy(db, doc_id);
    }
    if (change.replace_passages) {
      out.old_chunk_ids = chunk_ids(db, doc_id);
      mark_passages_pending(db, doc_id);
      db.run("DELETE FROM doc_chunks WHERE doc_id = ?1", doc_id);
    }
    db.commit();
    return out;
  } catch (const DbError& e) {
    db.rollback();
    if (e.code() == SQLITE_CONSTRAINT) {
      out.outcome = SaveOutcome::kNameTaken;
      return out;
    }
    throw;
  }
}

// Deletes the points of passage rows that a commit removed (a failure is
// logged; the ids are never used again).
void delete_old_points(std::int64_t doc_id, const std::vector<std::int64_t>& old_ids,
                       const char* log_prefix) {
  try {
    delete_chunks(old_ids);
  } catch (const std::exception& e) {
    log_error(kLogService, doc_message((std::string(log_prefix) + " Qdrant delete failed").c_str(),
                                       doc_id, e.what()));
  }
}

// After the commit that removed the old passage rows and marked the
// document pending: deletes their points and writes the new passages,
// which clears the mark.
PassageOutcome rebuild_passages(Database& db, const DocRow& row,
                                const std::vector<std::int64_t>& old_ids, const std::string& body,
                                const char* log_prefix) {
  delete_old_points(row.id, old_ids, log_prefix);
  const PassageOutcome outcome = store_passages(db, row.id, body, row.language);
  db.commit();
  return outcome;
}

Json saved_reply(std::int64_t doc_id, const std::string& title, const std::string& body,
                 const SavedRow& saved) {
  Json reply = Json::object();
  reply["id"] = doc_id;
  reply["title"] = title;
  reply["body"] = body;
  reply["folder_path"] = saved.folder_path ? Json(*saved.folder_path) : Json(nullptr);
  reply["rel_path"] = saved.rel_path;
  return reply;
}

void reply_gone(Call& call) { reply_detail(call.res, 404, "Document not found"); }

// ---- Routes ----

void update_document(Call& call) {
  static const Record DocUpdateRequest = {
      required("title", FieldType::kText),
      required("body", FieldType::kText),
  };
  Json req;
  if (!read_save_request(call, DocUpdateRequest, &req)) return;
  const std::string title = req["title"].get<std::string>();
  const std::string body = req["body"].get<std::string>();
  const std::int64_t doc_id = call.path_int("doc_id");

  DocumentLock lock(doc_id);
  Database db = get_db(call.ctx);
  std::optional<DocRow> row = read_doc(db, doc_id);
  if (!row) return reply_gone(call);
  const bool body_changed = !row->body || *row->body != body;

  SaveChange change;
  change.title = title;
  change.default_extension = ".txt";
  if (body_changed) {
    change.body = body;
    change.replace_passages = true;
    if (has_stored_html(*row) && !row->storage_url.empty()) {
      change.due_copy = DueCopy{row->storage_url, text_page_html(title, body),
                                "text/html; charset=utf-8", false};
    } else {
      change.drop_due_copy = true;  // a page of the old body must not go up
    }
  }
  const SavedRow saved = commit_save(db, doc_id, change);
  if (saved.outcome == SaveOutcome::kGone) return reply_gone(call);
  if (saved.outcome == SaveOutcome::kNameTaken) return reply_detail(call.res, 409, kNameTaken);

  // The page this save made due, or one an earlier save or a kill left due.
  const DueCopyResult up = upload_due_copy(db, doc_id);
  if (up.outcome == DueCopyOutcome::kGone) {
    // Deleted during the upload: the rows this save removed were no longer
    // there for the delete to name their points.
    delete_old_points(doc_id, saved.old_chunk_ids, "[update_document]");
    return reply_gone(call);
  }
  if (up.outcome == DueCopyOutcome::kFailed) {
    // The save stands; the page stays due for the next save or start.
    log_error(kLogService, doc_message("[update_document] R2 upload failed", doc_id, up.error));
  }

  Json reply = saved_reply(doc_id, title, body, saved);
  if (body_changed || up.passages_replaced) {
    std::vector<std::int64_t> old_ids = saved.old_chunk_ids;
    old_ids.insert(old_ids.end(), up.old_chunk_ids.begin(), up.old_chunk_ids.end());
    const PassageOutcome passages = rebuild_passages(db, *row, old_ids, body, "[update_document]");
    if (passages == PassageOutcome::kGone) return reply_gone(call);
    if (passages == PassageOutcome::kFailed) reply["passages_stored"] = false;
  }
  reply_json(call.res, reply);
}

void update_html_document(Call& call) {
  static const Record HtmlDocUpdateRequest = {
      required("title", FieldType::kText),
      required("html", FieldType::kText),
  };
  Json req;
  if (!read_save_request(call, HtmlDocUpdateRequest, &req)) return;
  const std::string title = req["title"].get<std::string>();
  const std::int64_t doc_id = call.path_int("doc_id");

  DocumentLock lock(doc_id);
  Database db = get_db(call.ctx);
  std::optional<DocRow> row = read_doc(db, doc_id);
  if (!row) return reply_gone(call);
  if (!has_stored_html(*row)) return reply_detail(call.res, 400, "Not an HTML/RTF document");

  std::string cleaned = clean_html(wrap_edited_html(title, req["html"].get<std::string>()));
  const std::string body = normalize_text(extract_text_from_string(cleaned));
  const std::string key = row->storage_url.empty() ? document_object_key(doc_id) : row->storage_url;

  // The old passages stay until the page is stored: the upload's own write
  // replaces them.
  SaveChange change;
  change.title = title;
  change.body = body;
  change.default_extension = ".html";
  change.due_copy = DueCopy{key, std::move(cleaned), "text/html", true};
  const SavedRow saved = commit_save(db, doc_id, change);
  if (saved.outcome == SaveOutcome::kGone) return reply_gone(call);
  if (saved.outcome == SaveOutcome::kNameTaken) return reply_detail(call.res, 409, kNameTaken);

  const DueCopyResult up = upload_due_copy(db, doc_id);
  if (up.outcome == DueCopyOutcome::kGone) return reply_gone(call);
  if (up.outcome == DueCopyOutcome::kFailed) {
    // Title, text and rel_path stand and the old passages stay; the page
    // stays due. The reply is the plain 500 of an unexpected failure.
    const std::string text = doc_message("[edit] R2 upload failed", doc_id, up.error);
    log_error(kLogService, text);
    throw std::runtime_error(text);
  }
  if (up.outcome != DueCopyOutcome::kUploaded) {
    throw std::logic_error("the page of the save was not due after its commit");
  }

  Json reply = saved_reply(doc_id, title, body, saved);
  reply["source_type"] = row->source_type;
  reply["storage_url"] = up.key;
  const PassageOutcome passages = rebuild_passages(db, *row, up.old_chunk_ids, body, "[edit]");
  if (passages == PassageOutcome::kGone) return reply_gone(call);
  if (passages == PassageOutcome::kFailed) reply["passages_stored"] = false;
  reply_json(call.res, reply);
}

void delete_document(Call& call) {
  const std::int64_t doc_id = call.path_int("doc_id");
  DocumentLock lock(doc_id);
  Database db = get_db(call.ctx);
  std::optional<DocRow> row = read_doc(db, doc_id);
  if (!row) return reply_detail(call.res, 404, "Document not found");
  const std::vector<std::int64_t> ids = chunk_ids(db, doc_id);
  db.run("DELETE FROM doc_chunks WHERE doc_id = ?1", doc_id);
  if (db.table_exists("pending_uploads")) drop_due_copy(db, doc_id);
  db.run("DELETE FROM docs WHERE id = ?1", doc_id);
  db.commit();

  try {
    delete_chunks(ids);
  } catch (const std::exception& e) {
    log_error(kLogService, doc_message("[delete_document] Qdrant cleanup failed", doc_id, e.what()));
  }
  if (!row->storage_url.empty()) {
    const std::string key = row->storage_url;
    run_after_response("delete_document", [key] {
      try {
        delete_file(key);
      } catch (...) {
        // The object stays in the store; the orphan clean-up can remove it.
      }
    });
  }
  reply_json(call.res, Json{{"ok", true}});
}

}  // namespace

DocumentLock::DocumentLock(std::int64_t doc_id) : doc_id_(doc_id) {
  {
    std::lock_guard<std::mutex> guard(lock_table_mutex());
    LockEntry& entry = lock_table()[doc_id];
    ++entry.users;
    mutex_ = entry.mutex;
  }
  mutex_->lock();
}

DocumentLock::~DocumentLock() {
  mutex_->unlock();
  std::lock_guard<std::mutex> guard(lock_table_mutex());
  auto it = lock_table().find(doc_id_);
  if (it != lock_table().end() && --it->second.users == 0) lock_table().erase(it);
}

int DocumentLock::users(std::int64_t doc_id) {
  std::lock_guard<std::mutex> guard(lock_table_mutex());
  auto it = lock_table().find(doc_id);
  return it == lock_table().end() ? 0 : it->second.users;
}

std::string renamed_rel_path(std::string_view old_rel_path, std::string_view title,
                             std::string_view default_extension) {
  const size_t slash = old_rel_path.rfind('/');
  const std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : old_rel_path.substr(0, slash + 1);
  const std::string_view name =
      slash == std::string_view::npos ? old_rel_path : old_rel_path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? default_extension : name.substr(dot);
  std::string out;
  out.reserve(dir.size() + title.size() + ext.size());
  out.append(dir).append(title).append(ext);
  return out;
}

std::string escape_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string text_page_html(std::string_view title, std::string_view body) {
  std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  out += escape_html_text(title);
  out += "</title></head><body>";
  size_t start = 0;
  while (true) {
    const size_t nl = body.find('\n', start);
    out += "<p>";
    out += escape_html_text(body.substr(start, nl == std::string_view::npos ? nl : nl - start));
    out += "</p>";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += "</body></html>";
  return out;
}

std::string wrap_edited_html(std::string_view title, std::string_view html) {
  std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  out += escape_html_text(title);
  out += "</title></head><body>";
  out.append(html);
  out += "</body></html>";
  return out;
}

void register_document_routes(App& app) {
  app.add("PUT", "/api/doc/{doc_id:int}", update_document);
  app.add("DELETE", "/api/doc/{doc_id:int}", delete_document);
  app.add("PUT", "/api/doc/{doc_id:int}/html", update_html_document);
  register_document_content_routes(app);
}

}  // namespace ombrel::service
