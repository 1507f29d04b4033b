// Works and authors catalogue.

#include "service/catalogue.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "service/db/connection.h"
#include "service/db/row_json.h"
#include "service/http/records.h"
#include "service/http/replies.h"

namespace ombrel::service {
namespace {

// The text members of a work besides its title, in column order around
// `source_work_id`: every one may be sent, null or absent.
const char* const kWorkTextColumns[] = {"language", "category", "subject", "subject_group",
                                        "focus",    "subtype",  "literary_type"};

// The members of WorkCreateRequest (`title_required`) or WorkUpdateRequest.
Record work_record(bool title_required) {
  // Members are pushed in the INSERT column order of create_work (title, the seven text columns,
  // source_work_id), because create_work binds the validated body by iteration position.
  Record record;
  record.push_back(title_required ? required("title", FieldType::kText)
                                  : optional_nullable("title", FieldType::kText));
  for (const char* c : kWorkTextColumns) record.push_back(optional_nullable(c, FieldType::kText));
  record.push_back(optional_nullable("source_work_id", FieldType::kInt));
  return record;
}

// Both records are built once and shared; their member order must match the INSERT column order in
// create_author (name, tradition, century, aliases), which binds by position.
const Record& author_record(bool name_required) {
  static const Record create = {
      required("name", FieldType::kText),
      optional_nullable("tradition", FieldType::kText),
      optional_nullable("century", FieldType::kText),
      optional_nullable("aliases", FieldType::kText),
  };
  static const Record update = {
      optional_nullable("name", FieldType::kText),
      optional_nullable("tradition", FieldType::kText),
      optional_nullable("century", FieldType::kText),
      optional_nullable("aliases", FieldType::kText),
  };
  // Only create demands a name; update lets every member be sent, be null or be absent.
  return name_required ? create : update;
}

// Binds a validated member: text, whole number or null.
void bind_json(Statement& st, int pos, const Json& value) {
  // Nulls are checked first and integers bind as int64; any other value is read as a string, so a
  // record given to this must admit only text, whole numbers and null.
  if (value.is_null()) {
    st.bind_null(pos);
  } else if (value.is_number_integer()) {
    st.bind(pos, value.get<std::int64_t>());
  } else {
    st.bind(pos, value.get_ref<const std::string&>());
  }
}

// A text filter of the list routes: nullopt (no filter) when absent or empty.
std::optional<std::string> text_filter(const Json& value) {
  // An empty string counts as no filter, so "?q=" takes the unfiltered row limit (200 works, 500
  // authors) rather than the filtered one of 50.
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return value.get<std::string>();
}

// The subject group that a work with `subject` takes when it is sent
// without one: the group of some work with the same subject. A non-empty
// group is preferred, then the oldest work.
std::optional<std::string> inherited_subject_group(Database& db, const std::string& subject) {
  // In `ORDER BY subject_group = ''` a non-empty group gives 0 and sorts before an empty one (1),
  // and id then picks the oldest. Example: work 3 with group '' and work 7 with group 'Poetry'
  // give 'Poetry'. If every match has '', that empty group is returned. The row being updated is
  // also a candidate.
  Statement st = db.prepare(
      "SELECT subject_group FROM works WHERE subject = ?1 AND subject_group IS NOT NULL "
      "ORDER BY subject_group = '', id LIMIT 1");
  st.bind(1, subject);
  if (!st.step()) return std::nullopt;
  return st.get_text(0);
}

// Null, numbers and "" all count as no text.
bool is_nonempty_text(const Json& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

// The members of `body` (a validated record) that the raw request body
// holds, in record order.
std::vector<std::pair<std::string, Json>> present_members(const Call& call, const Json& body) {
  // The raw body is parsed again, without exceptions, so that only members the client actually
  // sent are written. A body that does not parse to an object gives no members, and the update
  // routes then write nothing.
  std::vector<std::pair<std::string, Json>> present;
  Json raw = Json::parse(call.req.body, nullptr, false);
  if (!raw.is_object()) return present;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (raw.contains(it.key())) present.emplace_back(it.key(), it.value());
  }
  return present;
}

// UPDATE of `table` row `id` setting each of `members` (names from the
// table's record, never from the client); returns the rows changed. A
// value that the table refuses (a null title, a name already taken) is the
// caller's to report: DbError with SQLITE_CONSTRAINT.
int update_members(Database& db, const char* table, std::int64_t id,
                   const std::vector<std::pair<std::string, Json>>& members) {
  // Callers pass at least one member; with none the SQL would have no assignments. Example: title
  // and subject for id 5 build "UPDATE works SET title = ?1, subject = ?2 WHERE id = ?3".
  std::string sql = std::string("UPDATE ") + table + " SET ";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += members[i].first + " = ?" + std::to_string(i + 1);
  }
  sql += " WHERE id = ?" + std::to_string(members.size() + 1);
  Statement st = db.prepare(sql);
  for (size_t i = 0; i < members.size(); ++i) bind_json(st, static_cast<int>(i + 1), members[i].second);
  st.bind(static_cast<int>(members.size() + 1), id);
  st.run();
  // This is the count of rows the UPDATE changed; write_members does not use it.
  return db.changes();
}

// update_members and commit; a value the table refuses answers 400 with the
// database's text, as a refused create does, and nothing is written.
bool write_members(Call& call, Database& db, const char* table, std::int64_t id,
                   const std::vector<std::pair<std::string, Json>>& members) {
  // The & 0xff mask reduces an extended result code to its primary code. Example:
  // SQLITE_CONSTRAINT_UNIQUE (2067) & 0xff gives 19, SQLITE_CONSTRAINT. Any other database error
  // is rethrown after nothing is rolled back here.
  try {
    update_members(db, table, id, members);
    db.commit();
  } catch (const DbError& e) {
    if ((e.code() & 0xff) != SQLITE_CONSTRAINT) throw;
    // Rolling back drops the partial UPDATE, so a refused PATCH leaves the row as it was.
    db.rollback();
    reply_detail(call.res, 400, e.what());
    return false;
  }
  return true;
}

// ---- Works ----

void list_works(Call& call) {
  // Both filters are optional; a null or empty value falls through text_filter as no filter.
  static const Record record = {
      optional_nullable("q", FieldType::kText),
      optional_nullable("category", FieldType::kText),
  };
  Json query;
  if (!read_query(call, record, &query)) return;
  std::optional<std::string> q = text_filter(query["q"]);
  std::optional<std::string> category = text_filter(query["category"]);

  Database db = get_db(call.ctx);
  // The LEFT JOIN keeps works that have no source (source_title is then null). The `?n IS NULL`
  // clauses let an absent filter match every row. The id in ORDER BY keeps works with equal titles
  // in a fixed order.
  Statement st = db.prepare(
      "SELECT w.id, w.title, w.language, w.category, w.source_work_id, s.title "
      "FROM works w LEFT JOIN works s ON s.id = w.source_work_id "
      "WHERE (?1 IS NULL OR w.title LIKE '%' || ?1 || '%') AND (?2 IS NULL OR w.category = ?2) "
      "ORDER BY w.title, w.id LIMIT ?3");
  // A title search returns at most 50 rows; the plain listing returns at most 200.
  st.bind(1, q).bind(2, category).bind(3, q ? 50 : 200);
  Json list = Json::array();
  while (st.step()) {
    Json w = Json::object();
    json_put(w, "id", st.get_int(0));
    json_put(w, "title", column_json(st, 1));
    json_put(w, "language", column_json(st, 2));
    json_put(w, "category", column_json(st, 3));
    json_put(w, "source_work_id", column_json(st, 4));
    json_put(w, "source_title", column_json(st, 5));
    list.push_back(std::move(w));
  }
  reply_json(call.res, list);
}

void create_work(Call& call) {
  // The record is built on the first call only.
  static const Record record = work_record(true);
  Json body;
  if (!read_body(call, record, &body)) return;

  Database db = get_db(call.ctx);
  // `subject_group` is always a member of the validated body, so this reference is valid. A null
  // or empty group with a non-empty subject takes the inherited group. Example: {"subject":
  // "Ethics"} gets the group of another work filed under "Ethics", if one has a non-null group.
  const Json& group = body["subject_group"];
  if (is_nonempty_text(body["subject"]) &&
      (group.is_null() || group.get_ref<const std::string&>().empty())) {
    if (auto inherited = inherited_subject_group(db, body["subject"].get<std::string>())) {
      body["subject_group"] = *inherited;
    }
  }
  Statement st = db.prepare(
      "INSERT INTO works (title, language, category, subject, subject_group, focus, subtype, "
      "literary_type, source_work_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  // Positions 1 to 9 follow the body's member order, which is the record order given by
  // work_record.
  int pos = 1;
  for (auto it = body.begin(); it != body.end(); ++it) bind_json(st, pos++, it.value());
  st.run();
  // The rowid is read before commit, while it still belongs to this connection's insert.
  std::int64_t id = db.last_insert_rowid();
  db.commit();
  Json reply = Json::object();
  json_put(reply, "id", id);
  // The reply echoes only the new id and the title as sent.
  json_put(reply, "title", body["title"]);
  reply_json(call.res, reply);
}

void update_work(Call& call) {
  static const Record record = work_record(false);
  Json body;
  if (!read_body(call, record, &body)) return;
  // The sent members are collected before the database is opened; a refused body has already
  // answered.
  std::vector<std::pair<std::string, Json>> members = present_members(call, body);
  const std::int64_t id = call.path_int("work_id");

  Database db = get_db(call.ctx);
  // The write transaction starts before the existence check, so the check and the UPDATE see the
  // same state.
  begin_write(db);
  if (!work_exists(db, id)) return reply_detail(call.res, 404, "Work not found");
  // An update with no members sent answers success without writing.
  if (members.empty()) return reply_ok(call.res);

  // Inheritance happens only when a non-empty subject is sent without any subject_group member.
  // Example: {"subject": "Ethics", "subject_group": null} stores a null group; {"subject":
  // "Ethics"} inherits one.
  bool group_present = false;
  const Json* subject = nullptr;
  for (const auto& m : members) {
    if (m.first == "subject_group") group_present = true;
    if (m.first == "subject") subject = &m.second;
  }
  if (!group_present && subject != nullptr && is_nonempty_text(*subject)) {
    if (auto inherited = inherited_subject_group(db, subject->get<std::string>())) {
      members.emplace_back("subject_group", *inherited);
    }
  }
  if (!write_members(call, db, "works", id, members)) return;
  reply_ok(call.res);
}

// A work that still has roots answers 409 with their count, and nothing is deleted.
void delete_work(Call& call) {
  const std::int64_t id = call.path_int("work_id");
  Database db = get_db(call.ctx);
  begin_write(db);
  std::int64_t roots = count_work_roots(db, id);
  if (roots > 0) {
    return reply_detail(call.res, 409,
                        "Cannot delete: " + std::to_string(roots) +
                            " root(s) linked to this work. Unlink them first.");
  }
  // Author links are deleted before the work row, inside the same transaction, so no link is left
  // pointing at a deleted work.
  db.run("DELETE FROM work_authors WHERE work_id = ?1", id);
  db.run("DELETE FROM works WHERE id = ?1", id);
  db.commit();
  reply_ok(call.res);
}

void add_work_author(Call& call) {
  static const Record record = {
      required("author_id", FieldType::kInt),
      required("role", FieldType::kText),
  };
  Json body;
  if (!read_body(call, record, &body)) return;
  Database db = get_db(call.ctx);
  // A link already present is left as it is (and not logged again).
  db.run(
      "INSERT INTO work_authors (work_id, author_id, role) SELECT ?1, ?2, ?3 WHERE NOT EXISTS "
      "(SELECT 1 FROM work_authors WHERE work_id = ?1 AND author_id = ?2 AND role = ?3)",
      call.path_int("work_id"), body["author_id"].get<std::int64_t>(),
      body["role"].get<std::string>());
  db.commit();
  reply_ok(call.res);
}

// The role comes from the query string. Removing a link that does not exist still answers success.
void remove_work_author(Call& call) {
  static const Record record = {required("role", FieldType::kText)};
  Json query;
  if (!read_query(call, record, &query)) return;
  Database db = get_db(call.ctx);
  db.run("DELETE FROM work_authors WHERE work_id = ?1 AND author_id = ?2 AND role = ?3",
         call.path_int("work_id"), call.path_int("author_id"), query["role"].get<std::string>());
  db.commit();
  reply_ok(call.res);
}

void get_works_catalog(Call& call) {
  static const Record record = {
      optional_nullable("letter", FieldType::kText),
      optional_nullable("author_id", FieldType::kInt),
  };
  Json query;
  if (!read_query(call, record, &query)) return;
  std::optional<std::int64_t> author_id;
  // A missing or null author_id means no author filter.
  if (!query["author_id"].is_null()) author_id = query["author_id"].get<std::int64_t>();
  Database db = get_db(call.ctx);
  // works_catalog returns finished JSON text, so the reply is sent as text and not re-encoded.
  reply_json_text(call.res, works_catalog(db, text_filter(query["letter"]), author_id));
}

void get_works_metadata_options(Call& call) {
  Database db = get_db(call.ctx);
  Json subjects = Json::array();
  // Each subject appears once for each distinct group it has. Example: "Ethics" filed under both
  // "A" and null gives two pairs, the null one first.
  Statement s = db.prepare(
      "SELECT DISTINCT subject, subject_group FROM works WHERE subject IS NOT NULL AND "
      "subject <> '' ORDER BY subject, subject_group");
  while (s.step()) {
    Json pair = Json::object();
    json_put(pair, "subject", column_json(s, 0));
    json_put(pair, "subject_group", column_json(s, 1));
    subjects.push_back(std::move(pair));
  }
  Json types = Json::array();
  Statement t = db.prepare(
      "SELECT DISTINCT literary_type FROM works WHERE literary_type IS NOT NULL AND "
      "literary_type <> '' ORDER BY literary_type");
  while (t.step()) types.push_back(column_json(t, 0));
  Json reply = Json::object();
  json_put(reply, "subjects", std::move(subjects));
  json_put(reply, "literary_types", std::move(types));
  reply_json(call.res, reply);
}

// An unknown work answers empty arrays, not 404.
void get_work_structure(Call& call) {
  const std::int64_t id = call.path_int("work_id");
  Database db = get_db(call.ctx);
  Json folders = Json::array();
  Json doc_roots = Json::array();
  if (work_exists(db, id)) {
    // Only folder roots of the work count here, meaning metadata rows whose relative_path is null.
    Statement f = db.prepare(
        "SELECT f.name, f.path FROM folder_metadata m JOIN folders f ON f.path = m.folder_path "
        "WHERE m.work_id = ?1 AND m.relative_path IS NULL ORDER BY f.path");
    f.bind(1, id);
    while (f.step()) {
      Json row = Json::object();
      json_put(row, "name", column_json(f, 0));
      json_put(row, "path", column_json(f, 1));
      folders.push_back(std::move(row));
    }
    // The document fallback runs only when the work has no folder root, and it gives at most one
    // document.
    if (folders.empty()) {
      // Nulls sort first in SQLite's ascending order.
      Statement d = db.prepare(
          "SELECT id, title, rel_path, folder_path FROM docs WHERE work_id = ?1 "
          "ORDER BY sort_order, id LIMIT 1");
      d.bind(1, id);
      if (d.step()) {
        Json row = Json::object();
        json_put(row, "id", d.get_int(0));
        json_put(row, "title", column_json(d, 1));
        json_put(row, "rel_path", column_json(d, 2));
        json_put(row, "folder_path", column_json(d, 3));
        doc_roots.push_back(std::move(row));
      }
    }
  }
  Json reply = Json::object();
  json_put(reply, "folders", std::move(folders));
  json_put(reply, "doc_roots", std::move(doc_roots));
  reply_json(call.res, reply);
}

void get_work(Call& call) {
  const std::int64_t id = call.path_int("work_id");
  Database db = get_db(call.ctx);
  // The joined source title is the last column, after every column of works.
  Statement w = db.prepare(
      "SELECT w.*, s.title FROM works w LEFT JOIN works s ON s.id = w.source_work_id "
      "WHERE w.id = ?1");
  w.bind(1, id);
  if (!w.step()) return reply_detail(call.res, 404, "Work not found");
  Json work = Json::object();
  // If works has N columns, indexes 0 to N-1 are copied under their own column names and index N
  // becomes source_title.
  const int source_title = w.column_count() - 1;
  for (int i = 0; i < source_title; ++i) work[w.column_name(i)] = column_json(w, i);
  work["source_title"] = column_json(w, source_title);

  Json authors = Json::array();
  // The l.rowid order lists authors in the order their links were added.
  Statement a = db.prepare(
      "SELECT l.role, a.id, a.name, a.tradition, a.century FROM work_authors l "
      "JOIN authors a ON a.id = l.author_id WHERE l.work_id = ?1 ORDER BY l.rowid");
  a.bind(1, id);
  while (a.step()) {
    Json row = Json::object();
    json_put(row, "role", column_json(a, 0));
    json_put(row, "id", a.get_int(1));
    json_put(row, "name", column_json(a, 2));
    json_put(row, "tradition", column_json(a, 3));
    json_put(row, "century", column_json(a, 4));
    authors.push_back(std::move(row));
  }
  work["authors"] = std::move(authors);
  reply_json(call.res, work);
}

// ---- Authors ----

void list_authors(Call& call) {
  static const Record record = {optional_nullable("q", FieldType::kText)};
  Json query;
  if (!read_query(call, record, &query)) return;
  std::optional<std::string> q = text_filter(query["q"]);
  Database db = get_db(call.ctx);
  // work_count counts links, not distinct works. An author linked to one work as both author and
  // translator counts 2.
  Statement st = db.prepare(
      "SELECT a.id, a.name, a.tradition, a.century, "
      "(SELECT COUNT(*) FROM work_authors l WHERE l.author_id = a.id) FROM authors a "
      "WHERE (?1 IS NULL OR a.name LIKE '%' || ?1 || '%') ORDER BY a.name, a.id LIMIT ?2");
  // Name searches return at most 50 rows; the full list returns at most 500.
  st.bind(1, q).bind(2, q ? 50 : 500);
  Json list = Json::array();
  while (st.step()) {
    Json a = Json::object();
    json_put(a, "id", st.get_int(0));
    json_put(a, "name", column_json(st, 1));
    json_put(a, "tradition", column_json(st, 2));
    json_put(a, "century", column_json(st, 3));
    json_put(a, "work_count", st.get_int(4));
    list.push_back(std::move(a));
  }
  reply_json(call.res, list);
}

void create_author(Call& call) {
  Json body;
  if (!read_body(call, author_record(true), &body)) return;
  Database db = get_db(call.ctx);
  std::int64_t id = 0;
  // Here every DbError, not only a constraint failure, answers 400 with the database's text.
  try {
    Statement st = db.prepare(
        "INSERT INTO authors (name, tradition, century, aliases) VALUES (?1, ?2, ?3, ?4)");
    int pos = 1;
    // Binding by position relies on the body following author_record's order, which is the INSERT
    // column order.
    for (auto it = body.begin(); it != body.end(); ++it) bind_json(st, pos++, it.value());
    st.run();
    id = db.last_insert_rowid();
    db.commit();
  } catch (const DbError& e) {
    return reply_detail(call.res, 400, e.what());
  }
  Json reply = Json::object();
  json_put(reply, "id", id);
  json_put(reply, "name", body["name"]);
  reply_json(call.res, reply);
}

void update_author(Call& call) {
  Json body;
  if (!read_body(call, author_record(false), &body)) return;
  std::vector<std::pair<std::string, Json>> members;
  // Null members are dropped, so PATCH cannot clear an author field. Example: {"tradition": null}
  // changes nothing.
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!it.value().is_null()) members.emplace_back(it.key(), it.value());
  }
  const std::int64_t id = call.path_int("author_id");
  Database db = get_db(call.ctx);
  begin_write(db);
  Statement exists = db.prepare("SELECT 1 FROM authors WHERE id = ?1");
  exists.bind(1, id);
  if (!exists.step()) return reply_detail(call.res, 404, "Author not found");
  // When nothing is sent, the update is skipped and the transaction is only committed.
  if (!members.empty() && !write_members(call, db, "authors", id, members)) return;
  db.commit();
  reply_ok(call.res);
}

// ---- Documents ----

void update_doc_metadata(Call& call) {
  static const Record record = {
      optional_nullable("work_id", FieldType::kInt),
      optional_nullable("chapter", FieldType::kText),
  };
  Json body;
  if (!read_body(call, record, &body)) return;
  const std::int64_t id = call.path_int("doc_id");
  Database db = get_db(call.ctx);
  begin_write(db);
  if (!document_exists(db, id)) return reply_detail(call.res, 404, "Document not found");
  // Both columns are set on every call from the validated body, unlike the work and author PATCH
  // routes, which write only the members that were sent.
  Statement st = db.prepare("UPDATE docs SET work_id = ?1, chapter = ?2 WHERE id = ?3");
  bind_json(st, 1, body["work_id"]);
  bind_json(st, 2, body["chapter"]);
  st.bind(3, id);
  st.run();
  db.commit();
  reply_ok(call.res);
}

}  // namespace

bool work_exists(Database& db, std::int64_t id) {
  Statement st = db.prepare("SELECT 1 FROM works WHERE id = ?1");
  st.bind(1, id);
  return st.step();
}

bool document_exists(Database& db, std::int64_t id) {
  Statement st = db.prepare("SELECT 1 FROM docs WHERE id = ?1");
  st.bind(1, id);
  return st.step();
}

std::int64_t count_work_roots(Database& db, std::int64_t work_id) {
  // The result adds the folder roots to the document roots. A document counts as a root when
  // is_work_root is 1 or relative_path is null. Example: one folder root and two such documents
  // give 3.
  Statement st = db.prepare(
      "SELECT (SELECT COUNT(*) FROM folder_metadata WHERE work_id = ?1 AND relative_path IS NULL)"
      " + (SELECT COUNT(*) FROM docs WHERE work_id = ?1 AND "
      "(is_work_root = 1 OR relative_path IS NULL))");
  st.bind(1, work_id);
  // A scalar SELECT always yields exactly one row, so the step result is not checked.
  st.step();
  return st.get_int(0);
}

std::string works_catalog(Database& db, const std::optional<std::string>& letter,
                          std::optional<std::int64_t> author_id) {
  // The same filter text appears in both queries with the same parameters. The letter compares the
  // first character of the title, case-folded by SQLite's upper().
  const std::string filter =
      "(?1 IS NULL OR upper(substr(w.title, 1, 1)) = upper(?1)) AND (?2 IS NULL OR EXISTS "
      "(SELECT 1 FROM work_authors f WHERE f.work_id = w.id AND f.author_id = ?2))";
  // Without filters, the link query reads every link and takes no parameters.
  const bool filtered = letter.has_value() || author_id.has_value();

  // Each work's author list as text, in the order the links were made. The
  // reply is large, so it is written as text rather than built as values.
  std::unordered_map<std::int64_t, std::string> authors;
  Statement links = db.prepare(
      "SELECT l.work_id, a.id, a.name, l.role FROM work_authors l "
      "JOIN authors a ON a.id = l.author_id" +
      (filtered ? " WHERE l.work_id IN (SELECT w.id FROM works w WHERE " + filter + ")"
                : std::string()) +
      " ORDER BY l.rowid");
  // Binding happens only when the filter text, and so its parameters, is part of the SQL.
  if (filtered) links.bind(1, letter).bind(2, author_id);
  while (links.step()) {
    // operator[] creates an empty string on a work's first link, so that entry gets no leading
    // comma. Example: two links give `{"id": 4, ...}, {"id": 9, ...}`.
    std::string& text = authors[links.get_int(0)];
    text += text.empty() ? "{\"id\": " : ", {\"id\": ";
    append_column_text(links, 1, &text);
    text += ", \"name\": ";
    append_column_text(links, 2, &text);
    text += ", \"role\": ";
    append_column_text(links, 3, &text);
    text += '}';
  }

  Statement works = db.prepare(
      "SELECT w.id, w.title, w.language, w.category, w.literary_type, w.subtype, w.subject, "
      "w.subject_group, w.focus FROM works w WHERE " +
      filter + " ORDER BY w.title COLLATE NOCASE, w.id");
  works.bind(1, letter).bind(2, author_id);
  // Entry i is the key prefix for select column i. Only the first entry has no comma, because it
  // opens the object.
  static const char* const kMembers[] = {
      "{\"id\": ",        ", \"title\": ",   ", \"language\": ",      ", \"category\": ",
      ", \"literary_type\": ", ", \"subtype\": ", ", \"subject\": ", ", \"subject_group\": ",
      ", \"focus\": "};
  std::string out = "[";
  bool first = true;
  while (works.step()) {
    if (!first) out += ", ";
    first = false;
    // 9 is the number of kMembers entries and of selected columns; changing one means changing
    // both.
    for (int i = 0; i < 9; ++i) {
      out += kMembers[i];
      append_column_text(works, i, &out);
    }
    out += ", \"authors\": [";
    auto found = authors.find(works.get_int(0));
    // A work with no links gets "authors": [].
    if (found != authors.end()) out += found->second;
    out += "]}";
  }
  // No matching works gives "[]".
  out += ']';
  return out;
}

// Each route maps a method and path to its handler; handlers read the `{name:int}` segments
// through call.path_int.
void register_catalogue_routes(App& app) {
  app.add("GET", "/api/works", list_works);
  app.add("POST", "/api/works", create_work);
  app.add("GET", "/api/works/catalog", get_works_catalog);
  app.add("GET", "/api/works/metadata-options", get_works_metadata_options);
  app.add("GET", "/api/works/{work_id:int}/structure", get_work_structure);
  app.add("GET", "/api/works/{work_id:int}", get_work);
  app.add("PATCH", "/api/works/{work_id:int}", update_work);
  app.add("DELETE", "/api/works/{work_id:int}", delete_work);
  app.add("POST", "/api/works/{work_id:int}/authors", add_work_author);
  app.add("DELETE", "/api/works/{work_id:int}/authors/{author_id:int}", remove_work_author);
  app.add("GET", "/api/authors", list_authors);
  app.add("POST", "/api/authors", create_author);
  app.add("PATCH", "/api/authors/{author_id:int}", update_author);
  app.add("PATCH", "/api/documents/{doc_id:int}/metadata", update_doc_metadata);
}

}  // namespace ombrel::service
