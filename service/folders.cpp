// Folder creation, renaming and deletion.

#include "service/folders.h"

#include <exception>
#include <utility>

#include "ombrel/core/log.h"
#include "ombrel/core/unicode.h"
#include "ombrel/search/log_text.h"
#include "ombrel/storage/qdrant.h"
#include "ombrel/storage/r2.h"
#include "service/db/connection.h"
#include "service/http/after_response.h"
#include "service/http/records.h"
#include "service/http/replies.h"
#include "service/tree.h"

namespace ombrel::service {
namespace {

// %r of a log text: the value in single quotes.
std::string repr(const std::string& s) { return search::quoted(s); }

// The refusal of a folder name, or nullopt when it can be used. A name
// holding "/" would make a path that says the folder lies one level deeper
// than it does; renaming 'A' to 'A/x' would even rewrite its own subtree.
std::optional<std::string> name_problem(const std::string& name) {
  if (is_blank(name)) return std::string("Folder name must not be empty");
  if (name.find('/') != std::string::npos) return std::string("Folder name must not contain '/'");
  return std::nullopt;
}

void create_folder(Call& call) {
  static const Record record = {
      required("name", FieldType::kText),
      optional_nullable("parent_path", FieldType::kText),
  };
  Json body;
  if (!read_body(call, record, &body)) return;
  const std::string name(strip_space(body["name"].get_ref<const std::string&>()));
  if (auto problem = name_problem(name)) return reply_detail(call.res, 400, *problem);
  std::optional<std::string> parent;
  if (!body["parent_path"].is_null()) parent = body["parent_path"].get<std::string>();
  const std::string path = child_path(parent, name);
  // A path that a later rename or delete could not take is refused now.
  descendant_pattern(path);

  const char* kExists = "A folder with that name already exists here";
  Database db = get_db(call.ctx);
  db.exec("BEGIN IMMEDIATE");
  {
    Statement st = db.prepare("SELECT 1 FROM folders WHERE path = ?1");
    st.bind(1, path);
    if (st.step()) return reply_detail(call.res, 409, kExists);
  }
  const std::int64_t sort_order = highest_sort_order(db, true, parent) + 10;
  try {
    db.run("INSERT INTO folders (path, name, parent_path, sort_order) VALUES (?1, ?2, ?3, ?4)",
           path, name, parent, sort_order);
  } catch (const DbError& e) {
    if (!is_unique_conflict(db, e)) throw;
    db.rollback();
    return reply_detail(call.res, 409, kExists);
  }
  db.commit();
  reply_json(call.res, Json{{"ok", true}, {"path", path}});
}

void rename_folder(Call& call) {
  static const Record record = {
      required("path", FieldType::kText),
      required("new_name", FieldType::kText),
  };
  Json body;
  if (!read_body(call, record, &body)) return;
  const std::string path = body["path"].get<std::string>();
  const std::string new_name = body["new_name"].get<std::string>();
  if (auto problem = name_problem(new_name)) return reply_detail(call.res, 400, *problem);

  Database db = get_db(call.ctx);
  db.exec("BEGIN IMMEDIATE");
  std::optional<std::string> parent;
  {
    Statement st = db.prepare("SELECT parent_path FROM folders WHERE path = ?1");
    st.bind(1, path);
    if (!st.step()) return reply_detail(call.res, 404, "Folder not found");
    parent = st.get_optional_text(0);
  }
  const std::string new_path = child_path(parent, new_name);
  try {
    _cascade_folder_rename(db, path, new_path, new_name);
  } catch (const DbError& e) {
    if (!is_unique_conflict(db, e)) throw;
    db.rollback();
    return reply_detail(call.res, 409, "A folder with that name already exists at this level");
  }
  db.commit();
  reply_json(call.res, Json{{"ok", true}, {"new_path", new_path}});
}

// What a folder delete removed, read inside its transaction.
struct Removed {
  std::int64_t docs = 0;
  std::int64_t folders = 0;
  std::vector<std::int64_t> chunk_ids;
  std::vector<std::string> object_keys;
};

// Deletes the folder at `path` with everything below it and the passages
// and due stored copies of its documents, in one transaction.
// Returns nullopt when no folder has that path.
std::optional<Removed> remove_folder_rows(Database& db, const std::string& path) {
  const std::string pattern = descendant_pattern(path);
  const std::string docs_below = "folder_path = ?1 OR " + descendant_sql("folder_path", 1, 2);
  const std::string folders_below = descendant_or_self_sql("path", 1, 2);
  auto bound = [&](const std::string& sql) {
    Statement st = db.prepare(sql);
    st.bind(1, path).bind(2, pattern);
    return st;
  };

  db.exec("BEGIN IMMEDIATE");
  {
    Statement st = db.prepare("SELECT 1 FROM folders WHERE path = ?1");
    st.bind(1, path);
    if (!st.step()) return std::nullopt;
  }
  Removed r;
  {
    Statement st = bound("SELECT id, storage_url FROM docs WHERE " + docs_below + " ORDER BY id");
    while (st.step()) {
      ++r.docs;
      std::optional<std::string> key = st.get_optional_text(1);
      if (key && !key->empty()) r.object_keys.push_back(*key);
    }
  }
  {
    Statement st = bound("SELECT COUNT(*) FROM folders WHERE " + folders_below);
    st.step();
    r.folders = st.get_int(0);
  }
  {
    Statement st = bound("SELECT id FROM doc_chunks WHERE doc_id IN (SELECT id FROM docs WHERE " +
                         docs_below + ") ORDER BY id");
    while (st.step()) r.chunk_ids.push_back(st.get_int(0));
  }
  bound("DELETE FROM doc_chunks WHERE doc_id IN (SELECT id FROM docs WHERE " + docs_below + ")")
      .run();
  if (db.table_exists("pending_uploads")) {
    bound("DELETE FROM pending_uploads WHERE doc_id IN (SELECT id FROM docs WHERE " + docs_below +
          ")")
        .run();
  }
  bound("DELETE FROM docs WHERE " + docs_below).run();
  bound("DELETE FROM folders WHERE " + folders_below).run();
  // The folder_metadata rows of these paths stay as they are.
  db.commit();
  return r;
}

void delete_folder(Call& call) {
  static const Record record = {required("path", FieldType::kText)};
  Json body;
  if (!read_body(call, record, &body)) return;
  const std::string path = body["path"].get<std::string>();

  std::optional<Removed> removed;
  {
    // Closed before any remote call: no lock or transaction waits on the worker.
    Database db = get_db(call.ctx);
    removed = remove_folder_rows(db, path);
  }
  if (!removed) return reply_detail(call.res, 404, "Folder not found");

  Json reply = Json::object();
  reply["ok"] = true;
  reply["docs_deleted"] = removed->docs;
  reply["folders_deleted"] = removed->folders;
  if (!removed->chunk_ids.empty()) {
    try {
      delete_chunks(removed->chunk_ids);
    } catch (const std::exception& e) {
      log_error(kLogService,
                "[delete_folder] Qdrant cleanup failed for " + repr(path) + " \u2014 " + e.what());
      reply["cleanup_error"] = e.what();
    }
  }
  if (!removed->object_keys.empty()) {
    run_after_response("_r2_bulk_cleanup", [keys = std::move(removed->object_keys), path] {
      _r2_bulk_cleanup(keys, path);
    });
  }
  reply_json(call.res, reply);
}

}  // namespace

bool is_unique_conflict(Database& db, const DbError& error) {
  if (error.code() != SQLITE_CONSTRAINT) return false;
  const int extended = sqlite3_extended_errcode(db.raw());
  return extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY;
}

std::string last_segment(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string child_path(const std::optional<std::string>& parent, const std::string& name) {
  if (!parent || parent->empty()) return name;
  return *parent + "/" + name;
}

std::string level_sql(const std::string& column, bool top) {
  return top ? "(" + column + " IS NULL OR " + column + " = '')" : column + " = ?1";
}

std::int64_t highest_sort_order(Database& db, bool folders, const std::optional<std::string>& level) {
  const bool top = !level || level->empty();
  Statement st = db.prepare(std::string("SELECT COALESCE(MAX(sort_order), 0) FROM ") +
                            (folders ? "folders WHERE " + level_sql("parent_path", top)
                                     : "docs WHERE " + level_sql("folder_path", top)));
  if (!top) st.bind(1, *level);
  st.step();
  return st.get_int(0);
}

void _cascade_folder_rename(Database& db, const std::string& old_path, const std::string& new_path,
                            const std::string& new_name) {
  // ?1 old path, ?2 its descendant pattern, ?3 new path. "rest" is what
  // follows the old path and "/": substr(x, length(?1) + 2).
  auto run = [&](const std::string& sql) {
    Statement st = db.prepare(sql);
    st.bind(1, old_path).bind(2, descendant_pattern(old_path)).bind(3, new_path);
    st.run();
  };
  const std::string rest = " || '/' || substr(";
  auto moved = [&](const std::string& column) {
    return "?3" + rest + column + ", length(?1) + 2)";
  };

  // Every path written must stay one that a later rename or delete can
  // take: the new path, and the longest the subtree gets under it.
  descendant_pattern(new_path);
  if (old_path != new_path) {
    Statement st = db.prepare("SELECT substr(path, length(?1) + 2) FROM folders WHERE " +
                              descendant_sql("path", 1, 2));
    st.bind(1, old_path).bind(2, descendant_pattern(old_path));
    std::string longest;
    while (st.step()) {
      std::string rest = st.get_text(0);
      if (_like_escape(rest).size() > _like_escape(longest).size()) longest = std::move(rest);
    }
    if (!longest.empty()) descendant_pattern(new_path + "/" + longest);
  }
  {
    Statement st = db.prepare("UPDATE folders SET path = ?2, name = ?3 WHERE path = ?1 AND "
                              "(path IS NOT ?2 OR name IS NOT ?3)");
    st.bind(1, old_path).bind(2, new_path).bind(3, new_name);
    st.run();
  }
  if (old_path == new_path) return;  // nothing below changes
  run("UPDATE folders SET path = " + moved("path") + ", parent_path = CASE WHEN " +
      descendant_sql("parent_path", 1, 2) + " THEN " + moved("parent_path") +
      " ELSE ?3 END WHERE " + descendant_sql("path", 1, 2));
  const std::string rel_path = "rel_path = CASE WHEN " + descendant_sql("rel_path", 1, 2) +
                               " THEN " + moved("rel_path") + " ELSE rel_path END";
  // The documents of the folder itself take their new rel_path in the same
  // write as their folder_path, so each row is written (re-indexed and
  // logged) once. What is left for the last document step is a document
  // that already named the new path as its folder.
  run("UPDATE docs SET folder_path = ?3, " + rel_path + " WHERE folder_path = ?1");
  run("UPDATE docs SET folder_path = " + moved("folder_path") + ", " + rel_path + " WHERE " +
      descendant_sql("folder_path", 1, 2));
  run("UPDATE docs SET rel_path = " + moved("rel_path") + " WHERE folder_path = ?3 AND " +
      descendant_sql("rel_path", 1, 2));
  run("UPDATE folder_metadata SET folder_path = CASE WHEN folder_path = ?1 THEN ?3 ELSE " +
      moved("folder_path") + " END WHERE " + descendant_or_self_sql("folder_path", 1, 2));
}

void _r2_bulk_cleanup(const std::vector<std::string>& keys, const std::string& folder_path) {
  try {
    log_info(kLogService, "delete_folder: removing " + std::to_string(keys.size()) +
                              " R2 objects for " + repr(folder_path));
    const std::size_t sent = delete_files_batch(keys);
    log_info(kLogService, "delete_folder: R2 cleanup done (" + std::to_string(sent) + " objects)");
  } catch (const std::exception& e) {
    log_error(kLogService,
              "delete_folder: R2 cleanup failed for " + repr(folder_path) + "\n" + e.what());
  }
}

void register_folder_routes(App& app) {
  app.add("POST", "/api/folder", create_folder);
  app.add("PUT", "/api/folder", rename_folder);
  app.add("DELETE", "/api/folder", delete_folder);
}

}  // namespace ombrel::service
