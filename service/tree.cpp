// Folder tree and document reading.

#include "service/tree.h"

#include <deque>
#include <set>
#include <string_view>
#include <vector>

#include "service/db/connection.h"
#include "service/http/records.h"
#include "service/http/replies.h"

namespace ombrel::service {
namespace {

Json optional_text(const Statement& st, int i) {
  if (st.is_null(i)) return nullptr;
  return st.get_text(i);
}

Json optional_int(const Statement& st, int i) {
  if (st.is_null(i)) return nullptr;
  return st.get_int(i);
}

// The listing of one level: two statements, stepped side by side in sibling
// order, each row handed straight to `sink` (no rows are kept). The folders'
// statement answers "has_children" itself through the two parent-path
// indexes, so no count is run per folder and none is merged afterwards.
// `prepare(sql)` gives a statement for the text, reset and with nothing
// bound, that lives until the listing ends; whoever gives it resets it
// afterwards (a lease does when it ends).
template <typename Prepare, typename Sink>
void list_children(Prepare&& prepare, const std::optional<std::string>& parent_path, Sink& sink) {
  const bool top = !parent_path.has_value();
  Statement& folders = prepare(
      std::string("SELECT f.path, f.name, f.parent_path, f.description, f.category, "
                  "COALESCE(f.sort_order, f.id) AS sort_key, "
                  "EXISTS (SELECT 1 FROM folders c WHERE c.parent_path = f.path) OR "
                  "EXISTS (SELECT 1 FROM docs d WHERE d.folder_path = f.path) "
                  "FROM folders f WHERE ") +
      (top ? "(f.parent_path IS NULL OR f.parent_path = '')" : "f.parent_path = ?1") +
      " ORDER BY sort_key, f.id");
  // A null folder path counts as the top level. The planner reads the whole
  // table for "IS NULL OR = ''" even where the column is declared NOT NULL
  // (every file this service makes), so the null test is left out where no
  // null can occur and the folder index serves the listing.
  bool nullable_docs = true;
  if (top) {
    Statement& nullable = prepare(
        "SELECT \"notnull\" = 0 FROM pragma_table_info('docs') WHERE name = 'folder_path'");
    nullable_docs = !nullable.step() || nullable.get_int(0) != 0;
  }
  Statement& docs = prepare(
      std::string("SELECT id, title, rel_path, category, COALESCE(sort_order, id) AS sort_key "
                  "FROM docs WHERE ") +
      (!top ? "folder_path = ?1"
            : nullable_docs ? "(folder_path IS NULL OR folder_path = '')" : "folder_path = ''") +
      " ORDER BY sort_key, id");
  if (!top) {
    folders.bind(1, *parent_path);
    docs.bind(1, *parent_path);
  }
  // Stable merge of the two ordered selections; a folder goes first on
  // equal keys.
  bool folder_row = folders.step();
  bool doc_row = docs.step();
  while (folder_row || doc_row) {
    if (folder_row && (!doc_row || folders.get_int(5) <= docs.get_int(4))) {
      sink.folder(folders);
      folder_row = folders.step();
    } else {
      sink.doc(docs);
      doc_row = docs.step();
    }
  }
}

// Builds the listing as a JSON value.
struct JsonListing {
  Json items = Json::array();
  void folder(const Statement& st) {
    Json n = Json::object();
    json_put(n, "type", "folder");
    json_put(n, "path", st.get_text(0));
    json_put(n, "name", st.get_text(1));
    json_put(n, "parent_path", optional_text(st, 2));
    json_put(n, "description", optional_text(st, 3));
    json_put(n, "category", optional_text(st, 4));
    json_put(n, "has_children", st.get_int(6) != 0);
    items.push_back(std::move(n));
  }
  void doc(const Statement& st) {
    Json n = Json::object();
    json_put(n, "type", "doc");
    json_put(n, "id", st.get_int(0));
    json_put(n, "title", st.get_text(1));
    json_put(n, "rel_path", st.get_text(2));
    json_put(n, "category", optional_text(st, 3));
    items.push_back(std::move(n));
  }
};

// Writes the listing's reply text directly, in the form json_text gives the
// value JsonListing builds.
struct TextListing {
  std::string out = "{\"items\": [";
  bool first = true;
  void text(const Statement& st, int i) { append_json_string(st.get_text_view(i), &out); }
  void optional(const Statement& st, int i) {
    if (st.is_null(i)) {
      out += "null";
    } else {
      text(st, i);
    }
  }
  void start(const char* type) {
    if (!first) out += ", ";
    first = false;
    out += type;
  }
  void folder(const Statement& st) {
    start("{\"type\": \"folder\", \"path\": ");
    text(st, 0);
    out += ", \"name\": ";
    text(st, 1);
    out += ", \"parent_path\": ";
    optional(st, 2);
    out += ", \"description\": ";
    optional(st, 3);
    out += ", \"category\": ";
    optional(st, 4);
    out += st.get_int(6) != 0 ? ", \"has_children\": true}" : ", \"has_children\": false}";
  }
  void doc(const Statement& st) {
    start("{\"type\": \"doc\", \"id\": ");
    out += std::to_string(st.get_int(0));
    out += ", \"title\": ";
    text(st, 1);
    out += ", \"rel_path\": ";
    text(st, 2);
    out += ", \"category\": ";
    optional(st, 3);
    out += '}';
  }
  std::string finish() {
    out += "]}";
    return std::move(out);
  }
};

// Answers the listing, its text moved into the reply. Opening a folder is
// the commonest request of all, and reading the schema on a new connection
// costs more than listing a hundred children, so it reads on a kept one,
// with its statements kept prepared.
void reply_children(Call& call, const std::optional<std::string>& parent_path) {
  ReadConnection connection(call.ctx.db_path);
  reply_json_text(call.res, children_reply_text(connection, parent_path));
}

void get_tree(Call& call) { reply_children(call, std::nullopt); }

void get_tree_children(Call& call) {
  static const Record record = {required("path", FieldType::kText)};
  Json query;
  if (!read_query(call, record, &query)) return;
  reply_children(call, query["path"].get<std::string>());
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

std::string descendant_pattern(const std::string& path) {
  std::string pattern = _like_escape(path) + "/%";
  // SQLite refuses a LIKE pattern above this many bytes.
  constexpr std::size_t kMaxLikePattern = 50000;
  if (pattern.size() > kMaxLikePattern) throw Refusal(400, "Folder path too long");
  return pattern;
}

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
  JsonListing listing;
  std::deque<Statement> statements;
  list_children(
      [&](std::string_view sql) -> Statement& { return statements.emplace_back(db.prepare(sql)); },
      parent_path, listing);
  Json reply = Json::object();
  reply["items"] = std::move(listing.items);
  return reply;
}

std::string children_reply_text(ReadConnection& connection,
                                const std::optional<std::string>& parent_path) {
  TextListing listing;
  list_children([&](std::string_view sql) -> Statement& { return connection.prepared(sql); },
                parent_path, listing);
  return listing.finish();
}

void register_tree_routes(App& app) {
  app.add("GET", "/api/tree", get_tree, App::Reach::kLocal);
  app.add("GET", "/api/tree/children", get_tree_children, App::Reach::kLocal);
  app.add("POST", "/api/tree/categorize", categorize_sources);
  app.add("GET", "/api/doc/{doc_id:int}", get_document, App::Reach::kLocal);
}

}  // namespace ombrel::service
