// Shared database sync: unpublished local changes carried over a pull.
//
// Ids are handed out on each device, so a row that the device wrote and did
// not push may bear the key of a row that the server made or changed
// meanwhile. A pull that keeps the local changes therefore never re-runs
// them over the server's rows: it finds the rows the change log names and
// carries a local row only where the server's copy has no row of that key
// (or the very same row). Any other row is a clash, and the pull is refused
// with nothing changed.

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/db/connection.h"
#include "service/db/schema.h"
#include "ombrel/core/script_sandbox.h"
#include "service/import/passage_store.h"
#include "service/sync/sync.h"
#include "service/stored_copies.h"
#include "service/sync/internal.h"

namespace ombrel::service {
namespace sync_detail {
namespace {

namespace fs = std::filesystem;

// A literal as the change-log triggers render values with quote().
struct Literal {
  enum Kind { kNull, kInt, kReal, kText, kBlob } kind = kNull;
  std::int64_t i = 0;
  double d = 0;
  std::string text;
  std::string source;  // as written in the statement
};

// A reader over one change-log statement.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  void blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t')) ++pos_;
  }
  bool eat(std::string_view word) {
    blanks();
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool at_end() {
    blanks();
    return pos_ == s_.size();
  }
  // A plain name, or one in double quotes ("" inside stands for ").
  bool name(std::string* out) {
    blanks();
    out->clear();
    if (pos_ < s_.size() && s_[pos_] == '"') {
      for (++pos_; pos_ < s_.size(); ++pos_) {
        if (s_[pos_] == '"') {
          if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '"') {
            *out += '"';
            ++pos_;
            continue;
          }
          ++pos_;
          return !out->empty();
        }
        *out += s_[pos_];
      }
      return false;
    }
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) {
      *out += s_[pos_++];
    }
    return !out->empty();
  }
  // NULL, a whole number, a real number, a text in single quotes or a blob
  // (X'..', kept as written); anything else is not read.
  bool literal(Literal* out) {
    blanks();
    const size_t start = pos_;
    *out = Literal();
    if (pos_ + 1 < s_.size() && (s_[pos_] == 'X' || s_[pos_] == 'x') && s_[pos_ + 1] == '\'') {
      const size_t close = s_.find('\'', pos_ + 2);
      if (close == std::string_view::npos) return false;
      for (size_t i = pos_ + 2; i < close; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(s_[i]))) return false;
      }
      pos_ = close + 1;
      out->kind = Literal::kBlob;
    } else if (s_.substr(pos_, 4) == "NULL") {
      pos_ += 4;
      out->kind = Literal::kNull;
    } else if (pos_ < s_.size() && s_[pos_] == '\'') {
      out->kind = Literal::kText;
      bool closed = false;
      for (++pos_; pos_ < s_.size(); ++pos_) {
        if (s_[pos_] == '\'') {
          if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '\'') {
            out->text += '\'';
            ++pos_;
            continue;
          }
          ++pos_;
          closed = true;
          break;
        }
        out->text += s_[pos_];
      }
      if (!closed) return false;
    } else {
      while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) ||
                                  std::string_view("+-.eE").find(s_[pos_]) != std::string_view::npos)) {
        ++pos_;
      }
      const std::string number(s_.substr(start, pos_ - start));
      if (number.empty()) return false;
      char* end = nullptr;
      if (number.find_first_of(".eE") == std::string::npos) {
        errno = 0;
        out->i = std::strtoll(number.c_str(), &end, 10);
        if (errno != 0) return false;
        out->kind = Literal::kInt;
      } else {
        out->d = std::strtod(number.c_str(), &end);
        out->kind = Literal::kReal;
      }
      if (end == nullptr || *end != 0) return false;
    }
    out->source = std::string(s_.substr(start, pos_ - start));
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// One statement read: its table and the names and values it gives.
struct Parsed {
  std::string table;
  std::vector<std::string> columns;
  std::vector<Literal> values;
};

// "INSERT OR REPLACE INTO t (a, b) VALUES (1,'x');" or
// "DELETE FROM t WHERE a=1 AND b='x';"; nullopt for any other text.
std::optional<Parsed> parse_statement(std::string_view text) {
  Cursor c(text);
  Parsed p;
  if (c.eat("INSERT OR REPLACE INTO")) {
    if (!c.name(&p.table) || !c.eat("(")) return std::nullopt;
    do {
      std::string col;
      if (!c.name(&col)) return std::nullopt;
      p.columns.push_back(col);
    } while (c.eat(","));
    if (!c.eat(")") || !c.eat("VALUES") || !c.eat("(")) return std::nullopt;
    do {
      Literal v;
      if (!c.literal(&v)) return std::nullopt;
      p.values.push_back(v);
    } while (c.eat(","));
    if (!c.eat(")")) return std::nullopt;
  } else if (c.eat("DELETE FROM")) {
    if (!c.name(&p.table) || !c.eat("WHERE")) return std::nullopt;
    do {
      std::string col;
      Literal v;
      if (!c.name(&col) || !c.eat("=") || !c.literal(&v)) return std::nullopt;
      p.columns.push_back(col);
      p.values.push_back(v);
    } while (c.eat("AND"));
  } else {
    return std::nullopt;
  }
  c.eat(";");
  if (!c.at_end() || p.columns.size() != p.values.size()) return std::nullopt;
  return p;
}

// The columns of `table` in `db` and which of them make its key.
struct TableShape {
  std::vector<std::string> columns;
  std::vector<std::string> keys;
};

TableShape table_shape(Database& db, const std::string& table) {
  TableShape shape;
  Statement st = db.prepare("SELECT name, pk FROM pragma_table_info(?1) ORDER BY cid");
  st.bind(1, table);
  while (st.step()) {
    shape.columns.push_back(st.get_text(0));
    if (st.get_int(1) > 0) shape.keys.push_back(st.get_text(0));
  }
  return shape;
}

bool is_logged_table(const std::string& table) {
  for (const char* t : OPLOG_TABLES) {
    if (table == t) return true;
  }
  return false;
}

// A row that an unpublished statement wrote or deleted.
struct LoggedRow {
  std::string table;
  std::vector<std::string> key_columns;
  std::vector<Literal> key;

  std::string label() const {
    std::string out = table + " ";
    for (size_t i = 0; i < key.size(); ++i) {
      if (i > 0) out += "/";
      out += key[i].kind == Literal::kText ? key[i].text : key[i].source;
    }
    return out;
  }
  // One text per row: the table and the key literals as written.
  std::string identity() const {
    std::string out = table;
    for (const Literal& k : key) out += '\x1f' + k.source;
    return out;
  }
};

// The distinct rows that `statements` name, keyed by the tables' key
// columns in `db`; nullopt when a statement is not one that the change log
// writes (it cannot be checked, so it cannot be carried).
std::optional<std::vector<LoggedRow>> logged_rows(Database& db,
                                                  const std::vector<std::string>& statements) {
  std::vector<LoggedRow> rows;
  std::set<std::string> seen;
  std::map<std::string, TableShape> shapes;
  for (const std::string& text : statements) {
    std::optional<Parsed> p = parse_statement(text);
    if (!p || !is_logged_table(p->table)) return std::nullopt;
    auto it = shapes.find(p->table);
    if (it == shapes.end()) it = shapes.emplace(p->table, table_shape(db, p->table)).first;
    const TableShape& shape = it->second;
    if (shape.keys.empty()) return std::nullopt;
    LoggedRow row;
    row.table = p->table;
    row.key_columns = shape.keys;
    for (const std::string& key : shape.keys) {
      size_t at = 0;
      while (at < p->columns.size() && p->columns[at] != key) ++at;
      // A key that is a blob cannot be looked up here: not checked, not carried.
      if (at == p->columns.size() || p->values[at].kind == Literal::kBlob) return std::nullopt;
      row.key.push_back(p->values[at]);
    }
    if (seen.insert(row.identity()).second) rows.push_back(std::move(row));
  }
  return rows;
}

void bind_literal(Statement& st, int pos, const Literal& v) {
  switch (v.kind) {
    case Literal::kNull: st.bind_null(pos); break;
    case Literal::kInt: st.bind(pos, v.i); break;
    case Literal::kReal: st.bind(pos, v.d); break;
    case Literal::kText: st.bind(pos, v.text); break;
    case Literal::kBlob: st.bind_null(pos); break;  // never a key (logged_rows)
  }
}

std::string key_condition(const LoggedRow& row) {
  std::string where;
  for (size_t i = 0; i < row.key_columns.size(); ++i) {
    if (i > 0) where += " AND ";
    where += quote_identifier(row.key_columns[i]) + " IS ?" + std::to_string(i + 1);
  }
  return where;
}

// The row's values as quote() renders them, by column, nulls left out (so a
// column that one file lacks compares as null); nullopt when `db` has no
// such row.
using RowImage = std::map<std::string, std::string>;

std::optional<RowImage> row_image(Database& db, const LoggedRow& row) {
  if (!db.table_exists(row.table)) return std::nullopt;
  const TableShape shape = table_shape(db, row.table);
  std::string select;
  for (size_t i = 0; i < shape.columns.size(); ++i) {
    if (i > 0) select += ", ";
    select += "quote(" + quote_identifier(shape.columns[i]) + ")";
  }
  Statement st = db.prepare("SELECT " + select + " FROM " + quote_identifier(row.table) +
                            " WHERE " + key_condition(row));
  for (size_t i = 0; i < row.key.size(); ++i) bind_literal(st, static_cast<int>(i + 1), row.key[i]);
  if (!st.step()) return std::nullopt;
  RowImage image;
  for (size_t i = 0; i < shape.columns.size(); ++i) {
    std::string v = st.get_text(static_cast<int>(i));
    if (v != "NULL") image[shape.columns[i]] = std::move(v);
  }
  return image;
}

// Inserts the row `image` (quote() texts of the live library) into `copy`,
// plain INSERT: a key or unique value the copy already holds fails.
void insert_image(Database& copy, const std::string& table, const RowImage& image) {
  const TableShape shape = table_shape(copy, table);
  std::string names, values;
  for (const auto& [column, value] : image) {
    bool known = false;
    for (const std::string& c : shape.columns) known = known || c == column;
    if (!known) throw std::runtime_error("the server's copy of " + table + " has no column " + column);
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += quote_identifier(column);
    values += value;  // quote() output of the live library: a literal
  }
  copy.exec("INSERT INTO " + quote_identifier(table) + " (" + names + ") VALUES (" + values + ")");
}

// The text of a refused pull.
std::string refusal(const std::vector<std::string>& clashes) {
  std::string rows;
  const size_t shown = std::min<size_t>(clashes.size(), 5);
  for (size_t i = 0; i < shown; ++i) rows += (i > 0 ? ", " : "") + clashes[i];
  if (clashes.size() > shown) rows += " and " + std::to_string(clashes.size() - shown) + " more";
  return "Pull refused: unpushed local changes clash with the server's rows (" + rows +
         "). Nothing was changed. Push them first, or discard them with a forced pull.";
}

// The text of a pull refused because the server's copy lacks the folders
// that unpublished rows are in.
std::string orphan_refusal(const std::vector<std::string>& orphans) {
  std::string rows;
  const size_t shown = std::min<size_t>(orphans.size(), 5);
  for (size_t i = 0; i < shown; ++i) rows += (i > 0 ? ", " : "") + orphans[i];
  if (orphans.size() > shown) rows += " and " + std::to_string(orphans.size() - shown) + " more";
  return "Pull refused: the server's copy no longer has the folders of unpushed local changes (" +
         rows + "). Nothing was changed. Move them to a folder the server keeps and push them, or "
         "discard them with a forced pull.";
}

// The rows of `rows` that `db` holds outside the tree: a document whose
// folder is not a folder row, a folder whose parent is not one (an empty or
// null folder is the top level). Labels as "docs 9 in Alpha".
std::vector<std::string> orphaned_rows(Database& db, const std::vector<LoggedRow>& rows) {
  std::vector<std::string> orphans;
  for (const LoggedRow& r : rows) {
    const char* container = r.table == "docs" ? "folder_path" : r.table == "folders" ? "parent_path" : nullptr;
    if (container == nullptr || !db.table_exists(r.table)) continue;
    Statement st = db.prepare(std::string("SELECT ") + container + " FROM " + r.table +
                              " AS t WHERE " + key_condition(r) + " AND ifnull(" + container +
                              ", '') <> '' AND NOT EXISTS (SELECT 1 FROM folders AS f WHERE f.path = t." +
                              container + ")");
    for (size_t i = 0; i < r.key.size(); ++i) bind_literal(st, static_cast<int>(i + 1), r.key[i]);
    if (st.step()) orphans.push_back(r.label() + " in " + st.get_text(0));
  }
  return orphans;
}

std::vector<std::string> read_statements(Database& db) {
  std::vector<std::string> out;
  if (!db.table_exists("op_log")) return out;
  Statement st = db.prepare("SELECT sql_text FROM op_log ORDER BY id");
  while (st.step()) out.push_back(st.get_text(0));
  return out;
}

// The passages of a local document carried into the copy: its passage rows
// when none of their ids is taken there (the points of the vector index are
// named by them), else a pending mark so that the start-up pass makes them
// anew; a pending mark it had goes along.
void carry_passages(Database& live, Database& copy, std::int64_t doc_id) {
  ensure_pending_passages(copy);
  std::vector<std::vector<std::string>> rows;  // quote() texts: id, chunk_index, chunk_text, language
  {
    Statement st = live.prepare(
        "SELECT quote(id), quote(chunk_index), quote(chunk_text), quote(language), id "
        "FROM doc_chunks WHERE doc_id = ?1 ORDER BY id");
    st.bind(1, doc_id);
    while (st.step()) {
      rows.push_back({st.get_text(0), st.get_text(1), st.get_text(2), st.get_text(3)});
    }
  }
  bool pending = false;
  if (live.table_exists("pending_passages")) {
    Statement st = live.prepare("SELECT 1 FROM pending_passages WHERE doc_id = ?1");
    st.bind(1, doc_id);
    pending = st.step();
  }
  bool free = true;
  for (const auto& r : rows) {
    Statement st = copy.prepare("SELECT 1 FROM doc_chunks WHERE id = " + r[0]);
    free = free && !st.step();
  }
  copy.run("DELETE FROM doc_chunks WHERE doc_id = ?1", doc_id);
  if (free) {
    for (const auto& r : rows) {
      copy.exec("INSERT INTO doc_chunks (id, doc_id, chunk_index, chunk_text, language) VALUES (" +
                r[0] + ", " + std::to_string(doc_id) + ", " + r[1] + ", " + r[2] + ", " + r[3] + ")");
    }
  }
  if (pending || !free) mark_passages_pending(copy, doc_id);
}

}  // namespace

void apply_pulled_patches(Database& db, const std::vector<PulledPatch>& patches,
                          const std::function<void(size_t)>& applied) {
  // The write lock from the start: nothing commits between reading the
  // local changes and the commit of the patches.
  begin_write(db);
  try {
    std::int64_t last_id = 0;
    std::vector<std::string> local;
    if (db.table_exists("op_log")) {
      last_id = db.query_int("SELECT COALESCE(MAX(id), 0) FROM op_log").value_or(0);
      local = read_statements(db);
    }
    std::optional<std::vector<LoggedRow>> rows = logged_rows(db, local);
    if (!rows) throw PullRefused(refusal({"a change-log statement that cannot be read"}));
    std::vector<std::optional<RowImage>> before;
    for (const LoggedRow& r : *rows) before.push_back(row_image(db, r));
    for (size_t i = 0; i < patches.size(); ++i) {
      run_sandboxed_script_in_transaction(db, patches[i].script);
      set_db_version(db, patches[i].to_version);
      if (applied) applied(i);
    }
    // A row the patches wrote, replaced or deleted is one the server changed
    // too: the local change cannot stand beside it.
    std::vector<std::string> clashes;
    for (size_t i = 0; i < rows->size(); ++i) {
      if (row_image(db, (*rows)[i]) != before[i]) clashes.push_back((*rows)[i].label());
    }
    if (!clashes.empty()) throw PullRefused(refusal(clashes));
    // A local row whose folder the patches deleted would be gone from the
    // tree.
    const std::vector<std::string> orphans = orphaned_rows(db, *rows);
    if (!orphans.empty()) throw PullRefused(orphan_refusal(orphans));
    // The rows the patches made in the log go; the local ones stay for the
    // next push. The local rows themselves were not touched.
    if (db.table_exists("op_log")) db.run("DELETE FROM op_log WHERE id > ?1", last_id);
    db.commit();
  } catch (...) {
    db.rollback();
    throw;
  }
}

void merge_into_copy(const std::string& db_path, const std::string& tmp_path,
                     std::int64_t server_version, bool keep_local) {
  std::vector<std::pair<std::string, std::optional<std::string>>> carried;
  Database live(db_path, kBusyTimeoutMs);
  try {
    Statement st = live.prepare("SELECT key, value FROM settings");
    while (st.step()) carried.emplace_back(st.get_text(0), st.get_optional_text(1));
  } catch (const DbError&) {
    carried.clear();  // no settings to carry
  }
  // Unpublished changes must not be lost: a failure here fails the pull.
  const std::vector<std::string> local = keep_local ? read_statements(live) : std::vector<std::string>();
  {
    Database copy(tmp_path, kBusyTimeoutMs);
    begin_write(copy);
    copy.exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)");
    for (const auto& [key, value] : carried) {
      if (key == "db_version") continue;
      copy.run("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value);
    }
    set_db_version(copy, server_version);
    if (!local.empty()) {
      std::optional<std::vector<LoggedRow>> rows = logged_rows(live, local);
      if (!rows) throw PullRefused(refusal({"a change-log statement that cannot be read"}));
      std::vector<std::string> clashes;
      for (const LoggedRow& r : *rows) {
        const std::optional<RowImage> mine = row_image(live, r);
        const std::optional<RowImage> theirs = row_image(copy, r);
        if (mine == theirs) continue;          // the same row, or gone on both
        if (theirs) {                          // the server has another row of that key
          clashes.push_back(r.label());
          continue;
        }
        try {
          insert_image(copy, r.table, *mine);  // a row only this device has
        } catch (const DbError&) {
          clashes.push_back(r.label());        // one of its unique values is the server's
          continue;
        }
        if (r.table == "docs" && r.key.size() == 1 && r.key[0].kind == Literal::kInt) {
          carry_passages(live, copy, r.key[0].i);
        }
      }
      if (!clashes.empty()) throw PullRefused(refusal(clashes));
      // A local row whose folder the server's copy lacks would be gone from
      // the tree.
      const std::vector<std::string> orphans = orphaned_rows(copy, *rows);
      if (!orphans.empty()) throw PullRefused(orphan_refusal(orphans));
    }
    carry_due_copies(live, copy);
    if (copy.table_exists("op_log")) _clear_op_log(copy);
    if (!local.empty()) {
      copy.exec(
          "CREATE TABLE IF NOT EXISTS op_log ("
          " id INTEGER PRIMARY KEY AUTOINCREMENT, sql_text TEXT NOT NULL)");
      for (const std::string& sql : local) copy.run("INSERT INTO op_log (sql_text) VALUES (?1)", sql);
    }
    copy.commit();
    Statement st = copy.prepare("PRAGMA journal_mode=WAL");
    std::string mode = st.step() ? st.get_text(0) : "";
    if (mode != "wal") throw std::runtime_error("the copy refused write-ahead logging");
  }
  std::error_code ec;
  if (fs::exists(tmp_path + "-wal", ec)) throw std::runtime_error("the copy kept a write-ahead log");
  fs::remove(tmp_path + "-shm", ec);
}

}  // namespace sync_detail

void apply_pulled_patch(Database& db, std::string_view script, std::int64_t to_version) {
  sync_detail::apply_pulled_patches(db, {{std::string(script), to_version}}, nullptr);
}

}  // namespace ombrel::service
