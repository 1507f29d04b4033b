// Folder tree and document reading.

#include "service/tree.h"

#include <map>
#include <set>
#include <vector>

#include "service/db/connection.h"
#include "service/http/records.h"
#include "service/http/replies.h"

namespace ombrel::service {
namespace {

struct Node {
  std::int64_t key;
  Json json;
};

Json optional_text(const Statement& st, int i) {
  if (st.is_null(i)) return nullptr;
  return st.get_text(i);
}

Json optional_int(const Statement& st, int i) {
  if (st.is_null(i)) return nullptr;
  return st.get_int(i);
}

// Counts the rows of `table` whose `column` is each of `paths`, in one query.
std::map<std::string, std::int64_t> count_by_path(Database& db, const char* table,
                                                  const char* column, const Json& paths) {
  std::map<std::string, std::int64_t> counts;
  Statement st = db.prepare(std::string("SELECT ") + column + ", COUNT(*) FROM " + table +
                            " WHERE " + column +
                            " IN (SELECT value FROM json_each(?1)) GROUP BY " + column);
  st.bind(1, json_text(paths));
  while (st.step()) counts[st.get_text(0)] = st.get_int(1);
  return counts;
}

void get_tree(Call& call) {
  Database db = get_db(call.ctx);
  reply_json(call.res, _get_children(db, std::nullopt));
}

void get_tree_children(Call& call) {
  static const Record record = {required("path", FieldType::kText)};
  Json query;
  if (!read_query(call, record, &query)) return;
  Database db = get_db(call.ctx);
  reply_json(call.res, _get_children(db, query["path"].get<std::string>()));
}

// The folder paths of a categorise without repeats and without the paths
// that lie below another one of them, which the other's update already
// covers. Sorted byte-wise.
std::vector<std::string> outermost_paths(const Json& paths) {
  std::set<std::string> all;
  for (const Json& p : paths) all.insert(p.get<std::string>());
  std::vector<std::string> out;
  for (const std::string& path : all) {
    bool covered = false;
    for (std::size_t i = path.find('/'); i != std::string::npos && !covered;
         i = path.find('/', i + 1)) {
      covered = all.count(path.substr(0, i)) > 0;
    }
    if (!covered) out.push_back(path);
  }
  return out;
}

void categorize_sources(Call& call) {
  static const Record record = {
      optional("folder_paths", FieldType::kTextList, Json::array()),
      optional("doc_ids", FieldType::kIntList, Json::array()),
      required_nullable("category", FieldType::kText),
  };
  Json body;
  if (!read_body(call, record, &body)) return;
  std::optional<std::string> category;
  if (!body["category"].is_null()) category = body["category"].get<std::string>();

  // One transaction. Each folder is one range read of a path index, and
  // rows that already carry the category are not written again.
  Database db = get_db(call.ctx);
  Statement folders = db.prepare("UPDATE folders SET category = ?1 WHERE " +
                                 descendant_or_self_range_sql("path", 2) +
                                 " AND category IS NOT ?1");
  Statement docs = db.prepare("UPDATE docs SET category = ?1 WHERE " +
                              descendant_or_self_range_sql("folder_path", 2) +
                              " AND category IS NOT ?1");
  for (const std::string& path : outermost_paths(body["folder_paths"])) {
    for (Statement* st : {&folders, &docs}) {
      st->reset();
      st->bind(1, category).bind(2, path);
      st->run();
    }
  }
  if (!body["doc_ids"].empty()) {
    Statement doc = db.prepare(
        "UPDATE docs SET category = ?1 WHERE id IN (SELECT value FROM json_each(?2))"
        " AND category IS NOT ?1");
    doc.bind(1, category).bind(2, json_text(body["doc_ids"]));
    doc.run();
  }
  db.commit();
  reply_json(call.res, Json{{"ok", true}});
}

void get_document(Call& call) {
  Database db = get_db(call.ctx);
  Statement st = db.prepare(
      "SELECT id, title, folder_path, rel_path, body, source_type, storage_url, work_id, "
      "chapter, relative_path FROM docs WHERE id = ?1");
  st.bind(1, call.path_int("doc_id"));
  if (!st.step()) return reply_detail(call.res, 404, "Document not found");
  Json doc = Json::object();
  doc["id"] = st.get_int(0);
  doc["title"] = optional_text(st, 1);
  doc["folder_path"] = optional_text(st, 2);
  doc["rel_path"] = optional_text(st, 3);
  doc["body"] = optional_text(st, 4);
  doc["source_type"] = optional_text(st, 5);
  doc["storage_url"] = optional_text(st, 6);
  doc["work_id"] = optional_int(st, 7);
  doc["chapter"] = optional_text(st, 8);
  doc["relative_path"] = optional_text(st, 9);
  reply_json(call.res, doc);
}

}  // namespace

std::string _like_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string descendant_pattern(const std::string& path) { return _like_escape(path) + "/%"; }

std::string descendant_sql(const std::string& column, int path_param, int pattern_param) {
  const std::string p = "?" + std::to_string(path_param);
  return "(" + column + " LIKE ?" + std::to_string(pattern_param) + " ESCAPE '\\' AND substr(" +
         column + ", 1, length(" + p + ") + 1) = " + p + " || '/')";
}

std::string descendant_range_sql(const std::string& column, int path_param) {
  const std::string p = "?" + std::to_string(path_param);
  return "(" + column + " >= " + p + " || '/' AND " + column + " < " + p + " || '0')";
}

std::string descendant_or_self_range_sql(const std::string& column, int path_param) {
  return "(" + column + " = ?" + std::to_string(path_param) + " OR " +
         descendant_range_sql(column, path_param) + ")";
}

std::string descendant_or_self_sql(const std::string& column, int path_param, int pattern_param) {
  return "(" + column + " = ?" + std::to_string(path_param) + " OR " +
         descendant_sql(column, path_param, pattern_param) + ")";
}

Json _get_children(Database& db, const std::optional<std::string>& parent_path) {
  const bool top = !parent_path.has_value();
  Statement folders = db.prepare(
      std::string("SELECT id, path, name, parent_path, description, category, "
                  "COALESCE(sort_order, id) AS sort_key FROM folders WHERE ") +
      (top ? "(parent_path IS NULL OR parent_path = '')" : "parent_path = ?1") +
      " ORDER BY sort_key, id");
  // A null folder path counts as the top level. The planner reads the whole
  // table for "IS NULL OR = ''" even where the column is declared NOT NULL
  // (every file this service makes), so the null test is left out where no
  // null can occur and the folder index serves the listing.
  const bool nullable_docs = top && db.query_int(
      "SELECT \"notnull\" = 0 FROM pragma_table_info('docs') WHERE name = 'folder_path'").value_or(1);
  Statement docs = db.prepare(
      std::string("SELECT id, title, rel_path, category, COALESCE(sort_order, id) AS sort_key "
                  "FROM docs WHERE ") +
      (!top ? "folder_path = ?1"
            : nullable_docs ? "(folder_path IS NULL OR folder_path = '')" : "folder_path = ''") +
      " ORDER BY sort_key, id");
  if (!top) {
    folders.bind(1, *parent_path);
    docs.bind(1, *parent_path);
  }

  std::vector<Node> folder_nodes;
  Json paths = Json::array();
  while (folders.step()) {
    Json n = Json::object();
    json_put(n, "type", "folder");
    json_put(n, "path", folders.get_text(1));
    json_put(n, "name", folders.get_text(2));
    json_put(n, "parent_path", optional_text(folders, 3));
    json_put(n, "description", optional_text(folders, 4));
    json_put(n, "category", optional_text(folders, 5));
    json_put(n, "has_children", false);
    paths.push_back(folders.get_text(1));
    folder_nodes.push_back({folders.get_int(6), std::move(n)});
  }
  std::vector<Node> doc_nodes;
  while (docs.step()) {
    Json n = Json::object();
    json_put(n, "type", "doc");
    json_put(n, "id", docs.get_int(0));
    json_put(n, "title", docs.get_text(1));
    json_put(n, "rel_path", docs.get_text(2));
    json_put(n, "category", optional_text(docs, 3));
    doc_nodes.push_back({docs.get_int(4), std::move(n)});
  }

  if (!folder_nodes.empty()) {
    auto sub = count_by_path(db, "folders", "parent_path", paths);
    auto own = count_by_path(db, "docs", "folder_path", paths);
    for (Node& f : folder_nodes) {
      const std::string& path = f.json["path"].get_ref<const std::string&>();
      auto a = sub.find(path);
      auto b = own.find(path);
      std::int64_t total = (a != sub.end() ? a->second : 0) + (b != own.end() ? b->second : 0);
      f.json["has_children"] = total > 0;
    }
  }

  // Stable merge; a folder goes first on equal keys.
  Json items = Json::array();
  size_t i = 0, j = 0;
  while (i < folder_nodes.size() || j < doc_nodes.size()) {
    bool take_folder = j >= doc_nodes.size() ||
                       (i < folder_nodes.size() && folder_nodes[i].key <= doc_nodes[j].key);
    items.push_back(std::move(take_folder ? folder_nodes[i++].json : doc_nodes[j++].json));
  }
  Json reply = Json::object();
  reply["items"] = std::move(items);
  return reply;
}

void register_tree_routes(App& app) {
  app.add("GET", "/api/tree", get_tree);
  app.add("GET", "/api/tree/children", get_tree_children);
  app.add("POST", "/api/tree/categorize", categorize_sources);
  app.add("GET", "/api/doc/{doc_id:int}", get_document);
}

}  // namespace ombrel::service
