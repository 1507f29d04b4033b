// Folder metadata, work roots and the review queue.

#include "service/folder_metadata.h"

#include <cstdio>
#include <ctime>

#include "service/catalogue.h"
#include "service/db/connection.h"
#include "service/db/row_json.h"
#include "service/http/records.h"
#include "service/http/replies.h"
#include "service/tree.h"

namespace ombrel::service {
namespace {

// A JSON null, which the optional_nullable fields can carry, becomes nullopt; any other value is
// read as a 64-bit integer.
std::optional<std::int64_t> optional_id(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::int64_t>();
}

// Runs `sql`, a statement over the folder path ?1, its descendant pattern
// ?2, the work ?3 and the time ?4 (the ones up to the highest it names are
// bound), and returns the rows it changed.
std::int64_t run_below(Database& db, const std::string& sql, const std::string& folder_path,
                       std::optional<std::int64_t> work_id, const std::string& updated_at) {
  Statement st = db.prepare(sql);
  // SQLite reports the highest parameter index the statement names, so a statement using ?1, ?3
  // and ?4 counts 4 and also gets ?2 bound, unused. A statement naming only ?1 gets just the
  // folder path.
  const int params = sqlite3_bind_parameter_count(st.raw());
  st.bind(1, folder_path);
  if (params >= 2) st.bind(2, descendant_pattern(folder_path));
  if (params >= 3) st.bind(3, work_id);
  if (params >= 4) st.bind(4, updated_at);
  st.run();
  // db.changes() reports the rows touched by the statement just run, so for INSERT OR REPLACE it
  // counts each row written, whether new or replaced.
  return db.changes();
}

std::int64_t count_docs_below(Database& db, const std::string& folder_path) {
  // Counts every document under the folder by the descendant rule on rel_path, whatever its
  // current tags, so the count includes documents the following UPDATE leaves as they are.
  Statement st =
      db.prepare("SELECT COUNT(*) FROM docs WHERE " + descendant_sql("rel_path", 1, 2));
  st.bind(1, folder_path).bind(2, descendant_pattern(folder_path));
  st.step();
  return st.get_int(0);
}

void search_folders(Call& call) {
  static const Record record = {optional("q", FieldType::kText, "")};
  Json query;
  if (!read_query(call, record, &query)) return;
  Database db = get_db(call.ctx);
  // A substring match on the folder name: the default empty q matches every folder. The results
  // are sorted by path and cut at the first 40.
  Statement st = db.prepare(
      "SELECT path, name FROM folders WHERE name LIKE '%' || ?1 || '%' ORDER BY path LIMIT 40");
  st.bind(1, query["q"].get<std::string>());
  Json list = Json::array();
  while (st.step()) {
    Json f = Json::object();
    json_put(f, "path", column_json(st, 0));
    json_put(f, "name", column_json(st, 1));
    list.push_back(std::move(f));
  }
  reply_json(call.res, list);
}

void get_folder_metadata(Call& call) {
  static const Record record = {required("path", FieldType::kText)};
  Json query;
  if (!read_query(call, record, &query)) return;
  const std::string path = query["path"].get<std::string>();
  Database db = get_db(call.ctx);
  Statement st = db.prepare(
      "SELECT m.work_id, w.title, m.relative_path FROM folder_metadata m "
      "LEFT JOIN works w ON w.id = m.work_id WHERE m.folder_path = ?1");
  st.bind(1, path);
  // A folder with no metadata row still answers 200, with the requested path echoed and the three
  // fields null.
  const bool found = st.step();
  Json reply = Json::object();
  json_put(reply, "folder_path", path);
  json_put(reply, "work_id", found ? column_json(st, 0) : Json(nullptr));
  json_put(reply, "work_title", found ? column_json(st, 1) : Json(nullptr));
  json_put(reply, "relative_path", found ? column_json(st, 2) : Json(nullptr));
  reply_json(call.res, reply);
}

void set_folder_metadata(Call& call) {
  static const Record record = {
      required("folder_path", FieldType::kText),
      optional_nullable("work_id", FieldType::kInt),
      optional("cascade", FieldType::kBool, true),
  };
  Json body;
  if (!read_body(call, record, &body)) return;
  // The time is taken once, before any write, so every row this request touches carries the same
  // updated_at.
  const std::string updated_at = iso_utc_time(std::chrono::system_clock::now());
  Database db = get_db(call.ctx);
  // cascade defaults to true. A null or absent work_id removes the tag instead of setting one.
  FolderTagCounts counts =
      set_folder_tag(db, body["folder_path"].get<std::string>(), optional_id(body["work_id"]),
                     body["cascade"].get<bool>(), updated_at);
  // set_folder_tag leaves committing to its caller, so its deletes, inserts and updates land
  // together here.
  db.commit();
  Json reply = Json::object();
  json_put(reply, "ok", true);
  json_put(reply, "sub_folders_tagged", counts.sub_folders_tagged);
  json_put(reply, "docs_tagged", counts.docs_tagged);
  reply_json(call.res, reply);
}

void set_doc_work_root(Call& call) {
  static const Record record = {
      optional_nullable("work_id", FieldType::kInt),
      optional_nullable("category", FieldType::kText),
  };
  Json body;
  if (!read_body(call, record, &body)) return;
  const std::int64_t doc_id = call.path_int("doc_id");
  const std::optional<std::int64_t> work_id = optional_id(body["work_id"]);

  Database db = get_db(call.ctx);
  // The write transaction starts before the existence checks, so the checks and the updates see
  // the same state.
  begin_write(db);
  if (!document_exists(db, doc_id)) return reply_detail(call.res, 404, "Document not found");
  if (work_id) {
    if (!work_exists(db, *work_id)) return reply_detail(call.res, 404, "Work not found");
    // A document made a work root carries the work and a null relative_path, in the same way a
    // root folder's metadata row does.
    db.run("UPDATE docs SET work_id = ?1, is_work_root = 1, relative_path = NULL WHERE id = ?2",
           *work_id, doc_id);
    // The category is written to the work row only when a work is given. With a null work_id it is
    // ignored.
    if (!body["category"].is_null()) {
      db.run("UPDATE works SET category = ?1 WHERE id = ?2", body["category"].get<std::string>(),
             *work_id);
    }
  } else {
    // Clearing drops the work, the root flag and the relative path together.
    db.run("UPDATE docs SET work_id = NULL, is_work_root = 0, relative_path = NULL WHERE id = ?1",
           doc_id);
  }
  db.commit();
  reply_ok(call.res);
}

void metadata_status(Call& call) {
  Database db = get_db(call.ctx);
  // All seven counts come from one row of scalar subqueries, read by column index below.
  Statement st = db.prepare(
      "SELECT (SELECT COUNT(*) FROM docs), (SELECT COUNT(*) FROM docs WHERE work_id IS NOT NULL),"
      " (SELECT COUNT(*) FROM folders),"
      " (SELECT COUNT(*) FROM folder_metadata WHERE relative_path IS NULL AND work_id IS NOT NULL),"
      " (SELECT COUNT(*) FROM folder_metadata WHERE work_id IS NULL),"
      " (SELECT COUNT(*) FROM works), (SELECT COUNT(*) FROM authors)");
  st.step();
  Json docs = Json::object();
  json_put(docs, "total", st.get_int(0));
  json_put(docs, "with_work_id", st.get_int(1));
  // Documents without a work are derived as the total minus those with one. For example, 120
  // documents with 80 tagged gives 40.
  json_put(docs, "without_work_id", st.get_int(0) - st.get_int(1));
  Json folders = Json::object();
  json_put(folders, "total", st.get_int(2));
  // Work roots are metadata rows that name a work with a null relative_path. "unlinked" counts
  // rows with no work at all.
  json_put(folders, "work_roots", st.get_int(3));
  json_put(folders, "unlinked", st.get_int(4));
  Json reply = Json::object();
  json_put(reply, "docs", std::move(docs));
  json_put(reply, "folders", std::move(folders));
  json_put(reply, "works", st.get_int(5));
  json_put(reply, "authors", st.get_int(6));
  reply_json(call.res, reply);
}

void review_queue(Call& call) {
  static const Record record = {
      optional("limit", FieldType::kInt, 100),
      optional("offset", FieldType::kInt, 0),
  };
  Json query;
  if (!read_query(call, record, &query)) return;
  Database db = get_db(call.ctx);
  Statement st = db.prepare(
      "SELECT folder_path, work_id, relative_path, updated_at FROM folder_metadata "
      "WHERE work_id IS NULL AND updated_at IS NOT NULL ORDER BY folder_path LIMIT ?1 OFFSET ?2");
  st.bind(1, query["limit"].get<std::int64_t>()).bind(2, query["offset"].get<std::int64_t>());
  Json list = Json::array();
  while (st.step()) {
    Json row = Json::object();
    json_put(row, "folder_path", column_json(st, 0));
    json_put(row, "work_id", column_json(st, 1));
    json_put(row, "relative_path", column_json(st, 2));
    json_put(row, "updated_at", column_json(st, 3));
    list.push_back(std::move(row));
  }
  reply_json(call.res, list);
}

}  // namespace

std::string iso_utc_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::int64_t seconds = micros / 1000000;
  std::int64_t fraction = micros % 1000000;
  // Integer division truncates toward zero, so times before the epoch are floored here. For
  // example, -500000 µs gives seconds 0 and fraction -500000, which becomes seconds -1 and
  // fraction 500000, or "1969-12-31T23:59:59.500000+00:00".
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fills the caller's tm rather than shared storage.
  gmtime_r(&tt, &tm);
  char text[48];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(text, n);
  // A time exactly on the second gets no fraction, which the header comment states.
  if (fraction != 0) {
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(fraction));
    out += text;
  }
  out += "+00:00";
  return out;
}

FolderTagCounts set_folder_tag(Database& db, const std::string& folder_path,
                               std::optional<std::int64_t> work_id, bool cascade,
                               const std::string& updated_at) {
  FolderTagCounts counts;
  // Rows below are rewritten only where they differ, but all are counted.
  const std::string below_rel = "substr(rel_path, length(?1) + 2)";
  // Without a work, only the folder's own row is deleted unless cascade is set. sub_folders_tagged
  // stays 0 on this branch either way.
  if (!work_id) {
    run_below(db, "DELETE FROM folder_metadata WHERE folder_path = ?1", folder_path, work_id,
              updated_at);
    if (cascade) {
      run_below(db, "DELETE FROM folder_metadata WHERE " + descendant_sql("folder_path", 1, 2),
                folder_path, work_id, updated_at);
      counts.docs_tagged = count_docs_below(db, folder_path);
      // The condition skips documents that are already clear, so only those rows are rewritten.
      run_below(db,
                "UPDATE docs SET work_id = NULL, relative_path = NULL WHERE " +
                    descendant_sql("rel_path", 1, 2) +
                    " AND (work_id IS NOT NULL OR relative_path IS NOT NULL)",
                folder_path, work_id, updated_at);
    }
    return counts;
  }

  // The folder's own row gets relative_path NULL, which marks it as the root. It is written
  // whether or not cascade is set.
  run_below(db,
            "INSERT OR REPLACE INTO folder_metadata (folder_path, work_id, relative_path, "
            "updated_at) VALUES (?1, ?3, NULL, ?4)",
            folder_path, work_id, updated_at);
  if (cascade) {
    // Each descendant in the folders table gets a row naming the work and its path below the root.
    // For example, "a/b/c" under "a/b" gets "c". The count is of rows written, since all of them
    // are replaced.
    counts.sub_folders_tagged = run_below(
        db,
        "INSERT OR REPLACE INTO folder_metadata (folder_path, work_id, relative_path, updated_at) "
        "SELECT path, ?3, substr(path, length(?1) + 2), ?4 FROM folders WHERE " +
            descendant_sql("path", 1, 2),
        folder_path, work_id, updated_at);
    counts.docs_tagged = count_docs_below(db, folder_path);
    // IS NOT compares nulls as values, so documents with a null work_id or relative_path still
    // count as differing and get rewritten.
    run_below(db,
              "UPDATE docs SET work_id = ?3, relative_path = " + below_rel + " WHERE " +
                  descendant_sql("rel_path", 1, 2) + " AND (work_id IS NOT ?3 OR relative_path IS NOT " +
                  below_rel + ")",
              folder_path, work_id, updated_at);
  }
  return counts;
}

void register_folder_metadata_routes(App& app) {
  app.add("GET", "/api/folders/search", search_folders);
  app.add("GET", "/api/folders/metadata", get_folder_metadata);
  app.add("POST", "/api/folders/metadata", set_folder_metadata);
  // The document id comes from the {doc_id:int} path segment, which set_doc_work_root reads with
  // call.path_int.
  app.add("POST", "/api/docs/{doc_id:int}/work-root", set_doc_work_root);
  app.add("GET", "/api/admin/metadata-status", metadata_status);
  app.add("GET", "/api/admin/review-queue", review_queue);
}

}  // namespace ombrel::service
