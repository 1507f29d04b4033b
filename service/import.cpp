// Document import and folder indexing.

#include "service/import.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "ombrel/core/log.h"
#include "ombrel/core/unicode.h"
#include "ombrel/embedding/cohere.h"
#include "ombrel/ingestion/chunker.h"
#include "ombrel/ingestion/language.h"
#include "ombrel/ingestion/transliteration.h"
#include "ombrel/processing/html_clean.h"
#include "ombrel/processing/rtf_pipeline.h"
#include "ombrel/storage/qdrant.h"
#include "ombrel/storage/r2.h"
#include "service/db/connection.h"
#include "service/db/object_key_store.h"
#include "service/db/schema.h"
#include "service/http/records.h"

namespace ombrel::service {
namespace {

namespace fs = std::filesystem;

// Single-file imports run one at a time, so two requests never number the
// same folder's files alike.
std::mutex& import_mutex() {
  // A function-local static is built once, on first call, even when several threads arrive
  // together, so every import_files call locks the same mutex.
  static std::mutex m;
  return m;
}

// Formats a single long long into a 256-byte buffer; longer output is cut off by snprintf. For
// example, format("doc_id=%lld", 42) gives "doc_id=42".
std::string format(const char* fmt, long long a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a);
  return buf;
}

// Elapsed wall time in seconds on the steady clock, used only for the timings in log lines.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Only A to Z are lowered and every other byte is kept, so UTF-8 sequences pass through unchanged:
// "Doc.HTML" becomes "doc.html".
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The last suffix of a file name ("" when none; a name that is only a
// suffix, such as ".html", has none).
std::string suffix_of(const std::string& file_name) {
  // rfind keeps only the last suffix and keeps its case: "a.b.RTF" gives ".RTF" and "README" gives
  // "". Callers lower the result before comparing it.
  size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return file_name.substr(dot);
}

// Drops exactly what suffix_of returns, so "notes.rtf" gives "notes" while ".html" is kept whole.
std::string stem_of(const std::string& file_name) {
  const std::string suffix = suffix_of(file_name);
  return file_name.substr(0, file_name.size() - suffix.size());
}

// Matches case-insensitively on the whole name, so ".html" alone counts here. The batch later
// skips it, because suffix_of gives it an empty ext.
bool has_document_suffix(const std::string& file_name) {
  const std::string lower = lower_ascii(file_name);
  auto ends = [&](const std::string& e) {
    return lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0;
  };
  return ends(".html") || ends(".rtf");
}

// A document converted for the library.
struct Converted {
  // Normalized plain text: stored in docs.body and cut into passages for embedding.
  std::string body;
  // Cleaned HTML that is uploaded under the document's object key.
  std::string html;
  // Either "html" or "rtf", stored in docs.source_type.
  std::string source_type;
};

// Converts one file by its lower-cased extension. Throws with the failure's
// text when the file cannot be read or converted.
Converted convert_file(const std::string& path, const std::string& ext) {
  // The HTML branch reads the file twice: once through extract_text for the body, and once as raw
  // bytes that are made valid UTF-8 and cleaned. Any other ext goes the RTF way, which converts to
  // HTML first and takes the body from that HTML, so callers must filter ext beforehand.
  Converted c;
  std::string error;
  if (ext == ".html") {
    std::string text;
    if (!extract_text(path, &text, &error)) throw std::runtime_error(error);
    c.body = normalize_text(text);
    std::string bytes;
    if (!read_file_bytes(path, &bytes, &error)) throw std::runtime_error(error);
    c.html = clean_html(to_valid_utf8(bytes));
    c.source_type = "html";
  } else {
    if (!rtf_to_clean_html(path, &c.html, &error)) throw std::runtime_error(error);
    c.body = normalize_text(extract_text_from_string(c.html));
    c.source_type = "rtf";
  }
  return c;
}

// Constraint failures, such as a rel_path that is already present, are the ones callers report as
// duplicates or skips rather than as errors.
bool is_constraint(const DbError& e) { return e.code() == SQLITE_CONSTRAINT; }

std::int64_t insert_document(Database& db, const std::string& folder, const std::string& title,
                             const Converted& c, const std::string& rel_path,
                             const std::string& language, std::optional<std::int64_t> sort_order) {
  // Inserts the row without committing; each caller commits or rolls back itself.
  Statement st = db.prepare(
      "INSERT INTO docs (folder_path, title, body, rel_path, source_type, language, sort_order) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  st.bind(1, folder).bind(2, title).bind(3, c.body).bind(4, rel_path).bind(5, c.source_type);
  // An empty language code is stored as NULL rather than as an empty string.
  if (language.empty()) {
    st.bind_null(6);
  } else {
    st.bind(6, language);
  }
  // import_files passes nullopt here, and the batch passes the order derived from the title.
  st.bind(7, sort_order);
  st.run();
  // The new row id becomes the document id, which is used for the object key and for its passages.
  return db.last_insert_rowid();
}

// Removes a document row that remote state must not outlive, with its
// passages, and commits (with whatever else the connection holds).
void remove_document(Database& db, std::int64_t doc_id) {
  // Passages are deleted before their document, so no passage row is left pointing at a missing
  // doc_id.
  db.run("DELETE FROM doc_chunks WHERE doc_id = ?1", doc_id);
  db.run("DELETE FROM docs WHERE id = ?1", doc_id);
  db.commit();
}

// One document's passages in chunk order; a passage's position is its chunk_index.
struct PassageSet {
  std::int64_t doc_id;
  std::optional<std::string> language;
  std::vector<std::string> passages;
};

// Turns an empty code into nullopt, so the language column gets NULL.
std::optional<std::string> language_or_null(const std::string& code) {
  if (code.empty()) return std::nullopt;
  return code;
}

// Inserts the passage rows of `sets` paired in order with `vectors`, commits,
// then writes their points. When the points cannot be written the rows are
// removed again. Returns the ids of the documents whose passages stayed.
std::vector<std::int64_t> store_passages(Database& db, const std::vector<PassageSet>& sets,
                                         const std::vector<Embedding>& vectors,
                                         const std::string& upsert_failure_prefix) {
  std::vector<ChunkPoint> points;
  std::vector<std::int64_t> stored;
  {
    Statement st = db.prepare(
        "INSERT INTO doc_chunks (doc_id, chunk_index, chunk_text, language) VALUES (?1, ?2, ?3, ?4)");
    size_t next = 0;
    for (const PassageSet& s : sets) {
      bool any = false;
      // A single running index `next` walks the vectors across all sets. The vectors must
      // therefore follow the concatenated embedding_texts of the sets, in order. When vectors run
      // out, the remaining passages get no rows: with sets of 3 and 2 passages and 4 vectors, the
      // second set stores only chunk 0.
      for (size_t i = 0; i < s.passages.size() && next < vectors.size(); ++i, ++next) {
        // Reuses the one prepared statement for every row.
        st.reset();
        st.bind(1, s.doc_id).bind(2, static_cast<std::int64_t>(i)).bind(3, s.passages[i]);
        st.bind(4, s.language);
        st.run();
        ChunkPoint p;
        // The passage row id doubles as the point id, which ties a search hit back to its row.
        p.id = db.last_insert_rowid();
        p.vector = vectors[next];
        p.doc_id = s.doc_id;
        p.chunk_index = static_cast<std::int64_t>(i);
        p.language = s.language;
        points.push_back(std::move(p));
        any = true;
      }
      // A document counts as stored once at least one of its passages got a row.
      if (any) stored.push_back(s.doc_id);
    }
  }
  // Commits the rows before the remote write, so no transaction stays open during it.
  db.commit();
  if (points.empty()) return stored;
  try {
    upsert_chunks(points);
  } catch (const std::exception& e) {
    log_error(kLogService, upsert_failure_prefix + e.what());
    // Rows without points would never be found by vector search, and a
    // later index run would not know to embed them again.
    Statement del = db.prepare("DELETE FROM doc_chunks WHERE id = ?1");
    for (const ChunkPoint& p : points) {
      del.reset();
      del.bind(1, p.id);
      del.run();
    }
    db.commit();
    // On failure no document counts as stored, so callers count every set here as unembedded.
    return {};
  }
  return stored;
}

// Gives one text per passage, in passage order, which is the order store_passages pairs with the
// returned vectors.
std::vector<std::string> embedding_texts(const PassageSet& s) {
  std::vector<std::string> texts;
  texts.reserve(s.passages.size());
  for (const std::string& p : s.passages) {
    texts.push_back(normalise_for_embedding(p, s.language.value_or("")));
  }
  return texts;
}

// ---- File-system walk ----

struct WalkedDir {
  // The directory path as it was passed to walk, with no normalization.
  std::string path;
  // Names of every entry that is not a directory, including links and names that stat could not
  // read.
  std::vector<std::string> files;  // names, in listing order
};

// Visits `dir` and every directory below it top-down, in the order the file
// system lists them; directories reached through a symbolic link are not
// entered and unreadable ones are passed over.
void walk(const std::string& dir, const std::function<void(const WalkedDir&)>& visit) {
  // When the directory cannot be opened, nothing is visited below it; for the root, visit is never
  // called.
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  WalkedDir here;
  here.path = dir;
  std::vector<std::string> subdirs;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = dir + "/" + name;
    struct stat st;
    // stat follows links, so a link to a directory is classed as a directory, and a broken link
    // fails stat and is listed as a file.
    bool is_dir = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      subdirs.push_back(name);
    } else {
      here.files.push_back(name);
    }
  }
  closedir(d);
  // The directory is visited before its subdirectories, so a parent's folder row is inserted
  // before any child names it as parent_path.
  visit(here);
  for (const std::string& name : subdirs) {
    const std::string full = dir + "/" + name;
    struct stat lst;
    // lstat looks at the entry itself, so a linked directory is skipped here even though stat
    // counted it as a directory; this keeps link loops out of the walk.
    if (lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) continue;
    walk(full, visit);
  }
}

// Trims slashes at both ends only: "/a/b/" becomes "a/b" and "///" becomes "".
std::string strip_slashes(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] == '/') ++a;
  while (b > a && s[b - 1] == '/') --b;
  return s.substr(a, b - a);
}

// Reads an optional regular file named category_description in the directory. A missing,
// non-regular or unreadable file gives "", which the folder insert stores as NULL.
std::string read_description(const std::string& dir) {
  const std::string path = dir + "/category_description";
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::string bytes, error;
  if (!read_file_bytes(path, &bytes, &error)) return "";
  return std::string(strip_space(to_valid_utf8(bytes)));
}

// Each streamed event is a JSON object carrying its "type".
Json event(const char* type) {
  Json e = Json::object();
  e["type"] = type;
  return e;
}

// A status event adds the phase name and a message for display.
Json status_event(const char* phase, const std::string& message) {
  Json e = event("status");
  e["phase"] = phase;
  e["message"] = message;
  return e;
}

// ---- Routes ----

void import_files(Call& call) {
  // folder_path and language may be null; file_paths is a required list of paths that the server
  // reads directly.
  static const Record record = {
      optional_nullable("folder_path", FieldType::kText),
      required("file_paths", FieldType::kTextList),
      optional_nullable("language", FieldType::kText),
  };
  Json req;
  if (!read_body(call, record, &req)) return;
  // A null folder_path means the top level, written as "" from here on.
  const std::string folder = req["folder_path"].is_null() ? "" : req["folder_path"].get<std::string>();
  // An empty override lets detect choose the language from the body.
  const std::string override_code =
      req["language"].is_null() ? "" : req["language"].get<std::string>();

  // Held from numbering to the final commit, across the uploads and embedding calls, so no other
  // import can see the same highest number.
  std::lock_guard<std::mutex> lock(import_mutex());
  Database db = get_db(call.ctx);
  if (!folder.empty()) {
    Statement st = db.prepare("SELECT 1 FROM folders WHERE path = ?1");
    st.bind(1, folder);
    // An unknown target folder is rejected before anything is written.
    if (!st.step()) return reply_detail(call.res, 404, "Target folder not found");
  }
  // Numbering continues after the highest leading number among the folder's document titles and
  // subfolder names. With titles "007_a" and "012_b", highest is 12 and width is 3, so the next
  // title is "013_<stem>".
  PrefixFormat prefix = _detect_prefix_format(db, folder);
  std::int64_t number = prefix.highest + 1;

  Json imported = Json::array();
  Json errors = Json::array();
  auto fail = [&](const std::string& file, const std::string& text) {
    Json e = Json::object();
    e["file"] = file;
    e["error"] = text;
    errors.push_back(e);
  };

  for (const Json& p : req["file_paths"]) {
    const std::string path = p.get<std::string>();
    const std::string file_name = fs::path(path).filename().string();
    const std::string ext = lower_ascii(suffix_of(file_name));
    if (ext != ".html" && ext != ".rtf") {
      fail(path, "Unsupported format: " + ext + ". Only .html and .rtf are supported.");
      continue;
    }
    std::string digits = std::to_string(number);
    // Pads with zeros up to the widest prefix seen: 13 with width 3 gives "013". A longer number
    // such as 1000 is kept as it is.
    if (static_cast<int>(digits.size()) < prefix.width) {
      digits.insert(0, prefix.width - digits.size(), '0');
    }
    const std::string title = digits + "_" + stem_of(file_name);
    const std::string rel_path = folder.empty() ? title + ext : folder + "/" + title + ext;

    // doc_id stays 0 until a row exists, and the clean-up below runs only when it is not 0.
    std::int64_t doc_id = 0;
    bool uploaded = false;
    try {
      Converted c = convert_file(path, ext);
      const std::string language = detect(c.body, override_code);
      try {
        doc_id = insert_document(db, folder, title, c, rel_path, language, std::nullopt);
        db.commit();
      } catch (const DbError& e) {
        // The rollback comes first. A duplicate rel_path gets its own message, other constraint
        // errors get the library's text, and any non-constraint error is rethrown to the outer
        // catch with doc_id still 0.
        db.rollback();
        if (is_constraint(e)) {
          const std::string what = e.what();
          fail(path, what.find("docs.rel_path") != std::string::npos
                         ? "Document already exists (duplicate rel_path)"
                         : "Database constraint error: " + what);
          // The number is not advanced, so the next file takes the same number.
          continue;
        }
        throw;
      }
      const std::string key = document_object_key(doc_id);
      upload_bytes(c.html, key, "text/html");
      // Set as soon as the upload returns, so the clean-up deletes the object only when one
      // exists.
      uploaded = true;
      // storage_url is written only after the upload has succeeded.
      db.run("UPDATE docs SET storage_url = ?1 WHERE id = ?2", key, doc_id);
      db.commit();
      // The result is not used: a failed embedding is logged inside and returns false without
      // throwing, so the document stays imported without passages.
      _embed_and_store_chunks(db, doc_id, c.body, language_or_null(language));
      // Returns false when no folder with work metadata encloses rel_path; the reply then flags
      // the entry.
      bool covered = _inherit_work_metadata(db, doc_id, rel_path);
      db.commit();
      Json entry = Json::object();
      entry["title"] = title;
      entry["rel_path"] = rel_path;
      entry["ext"] = ext;
      if (!covered) entry["metadata_unclassified"] = true;
      imported.push_back(entry);
      // Advances only for imported files, so failed files leave no gaps in the numbering.
      ++number;
    } catch (const std::exception& e) {
      if (doc_id != 0) {
        // Nothing remote may outlive the row, nor be found later under an
        // id that no document has.
        try {
          // The rollback drops uncommitted changes first, because remove_document commits whatever
          // the connection holds.
          db.rollback();
          remove_document(db, doc_id);
          if (uploaded) delete_file(document_object_key(doc_id));
        } catch (const std::exception& cleanup) {
          log_warning(kLogService, std::string("Import clean-up failed: ") + cleanup.what());
        }
      }
      // Reports the exception text, whether it came from conversion, upload or a rethrown database
      // error.
      fail(path, e.what());
    }
  }
  // Commits anything still pending before the reply is built.
  db.commit();
  Json reply = Json::object();
  reply["imported"] = imported;
  reply["errors"] = errors;
  reply_json(call.res, reply);
}

void index_folder(Call& call) {
  static const Record record = {
      required("path", FieldType::kText),
      optional_nullable("dest_path", FieldType::kText),
  };
  Json req;
  if (!read_body(call, record, &req)) return;
  const std::string path = req["path"].get<std::string>();
  std::optional<std::string> dest;
  // An absent or null dest_path leaves dest empty, so the tree lands at the top level.
  if (!req["dest_path"].is_null()) dest = req["dest_path"].get<std::string>();
  // Copied into the lambda together with path and dest, so the stream body does not refer to call.
  const std::string db_path = call.ctx.db_path;
  reply_stream(call.res, [db_path, path, dest](EventSink& events) {
    // index_generator opens its own connection from db_path rather than using the request's one.
    index_generator(db_path, path, dest, events);
  });
}

}  // namespace

// Composes to NFC, then keeps at most two blank lines in a row. "a\n\n\n\nb" splits into a, three
// blanks and b; the third blank reaches blank_run 3 and is dropped, giving "a\n\n\nb".
std::string normalize_text(std::string_view text) {
  const std::string composed = nfc(text);
  std::string out;
  out.reserve(composed.size());
  int blank_run = 0;
  size_t start = 0;
  bool first = true;
  while (true) {
    // The piece after the last newline is processed too, so a trailing newline survives as a final
    // empty line.
    size_t nl = composed.find('\n', start);
    std::string_view line(composed.data() + start,
                          (nl == std::string::npos ? composed.size() : nl) - start);
    bool blank = is_blank(line);
    blank_run = blank ? blank_run + 1 : 0;
    if (blank_run <= 2) {
      // A newline is written before every kept line except the first, which rebuilds the
      // separators between kept lines.
      if (!first) out.push_back('\n');
      out.append(line.data(), line.size());
      first = false;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

bool _embed_and_store_chunks(Database& db, std::int64_t doc_id, const std::string& body,
                             const std::optional<std::string>& language) {
  try {
    db.commit();  // no transaction stays open across the remote calls
    PassageSet set{doc_id, language, chunk_text(body)};
    // A body with no passages counts as success and makes no remote call.
    if (set.passages.empty()) return true;
    std::vector<Embedding> vectors = embed_texts(embedding_texts(set), "search_document");
    std::vector<std::int64_t> stored =
        store_passages(db, {set}, vectors,
                       format("[embed] Qdrant upsert failed for doc_id=%lld \xe2\x80\x94 ", doc_id));
    // True when at least one passage row stayed after the upsert.
    return !stored.empty();
  } catch (const std::exception& e) {
    log_error(kLogService, format("[embed] doc_id=%lld FAILED \xe2\x80\x94 ", doc_id) + e.what());
    try {
      // Errors from the rollback are swallowed, so a std::exception never leaves this function.
      db.rollback();
    } catch (...) {
    }
    return false;
  }
}

// Reads leading decimal digits of any script through ICU, where the type must be Nd. "12_x" gives
// 12 with digits 2, and Arabic-Indic digits count the same way.
std::optional<std::int64_t> leading_number(std::string_view name, std::string_view separators,
                                           int* digits) {
  std::u32string cps = utf8_to_code_points(name);
  std::int64_t value = 0;
  size_t i = 0;
  for (; i < cps.size(); ++i) {
    int d = u_charDigitValue(static_cast<UChar32>(cps[i]));
    if (d < 0 || u_charType(static_cast<UChar32>(cps[i])) != U_DECIMAL_DIGIT_NUMBER) break;
    // Stops before value * 10 + d could exceed INT64_MAX.
    if (value > (INT64_MAX - 9) / 10) return std::nullopt;  // absurdly long
    value = value * 10 + d;
  }
  // No digits, or digits with nothing after them, gives nullopt: "2024" alone is not a prefix.
  if (i == 0 || i >= cps.size()) return std::nullopt;
  // The next code point must be ASCII and listed in separators. The > 0x7F test keeps the char
  // cast from matching a wide code point whose low byte equals a separator.
  if (separators.find(static_cast<char>(cps[i])) == std::string_view::npos || cps[i] > 0x7F) {
    return std::nullopt;
  }
  // digits counts code points including leading zeros: "007_a" gives 7 with digits 3.
  if (digits != nullptr) *digits = static_cast<int>(i);
  return value;
}

// Looks only at the documents directly in the folder and the folders directly below it. The top
// level matches NULL or "" in both columns.
PrefixFormat _detect_prefix_format(Database& db, const std::string& folder) {
  PrefixFormat f;
  const bool top = folder.empty();
  Statement st = db.prepare(
      top ? "SELECT title FROM docs WHERE folder_path IS NULL OR folder_path = '' UNION ALL "
            "SELECT name FROM folders WHERE parent_path IS NULL OR parent_path = ''"
          : "SELECT title FROM docs WHERE folder_path = ?1 UNION ALL "
            "SELECT name FROM folders WHERE parent_path = ?1");
  if (!top) st.bind(1, folder);
  while (st.step()) {
    int digits = 0;
    std::optional<std::int64_t> n = leading_number(st.get_text(0), "_", &digits);
    if (!n) continue;
    // Keeps the highest number and, separately, the widest digit run, which may come from
    // different names.
    f.highest = std::max(f.highest, *n);
    f.width = std::max(f.width, digits);
  }
  return f;
}

// "_index" gets 5, and any other name gets its leading number times ten, read before "_" or "-".
// "3-intro" gives 30, so "_index" sorts after a 0 prefix and before a 1 prefix.
std::optional<std::int64_t> _sort_order_from_name(std::string_view name) {
  if (name == "_index") return 5;
  std::optional<std::int64_t> n = leading_number(name, "_-");
  if (!n) return std::nullopt;
  return *n * 10;
}

bool _inherit_work_metadata(Database& db, std::int64_t doc_id, const std::string& rel_path) {
  // Only folder-level rows that carry a work are read, longest path first, so the deepest
  // enclosing folder wins.
  Statement st = db.prepare(
      "SELECT folder_path, work_id FROM folder_metadata WHERE work_id IS NOT NULL AND "
      "relative_path IS NULL ORDER BY length(folder_path) DESC");
  while (st.step()) {
    const std::string root = st.get_text(0);
    // Requires a "/" right after the prefix, so "a/bc" does not count as lying under "a/b".
    const bool below = rel_path.size() > root.size() + 1 &&
                       rel_path.compare(0, root.size(), root) == 0 && rel_path[root.size()] == '/';
    if (!below && rel_path != root) continue;
    // With root "lib/work" and rel_path "lib/work/ch1/p.html", rest is "ch1/p.html".
    std::string rest = rel_path.substr(std::min(rel_path.size(), root.size()));
    while (!rest.empty() && rest[0] == '/') rest.erase(rest.begin());
    Statement up = db.prepare("UPDATE docs SET work_id = ?1, relative_path = ?2 WHERE id = ?3");
    up.bind(1, st.get_int(1));
    // A rel_path equal to the root itself gets a NULL relative path.
    if (rest.empty()) {
      up.bind_null(2);
    } else {
      up.bind(2, rest);
    }
    up.bind(3, doc_id);
    up.run();
    // Only the first, deepest match is applied; the caller commits.
    return true;
  }
  return false;
}

std::string get_relative_path(const std::string& path, const std::string& root) {
  // Purely lexical: "/data/lib/a" against "/data" gives "lib/a", and a path equal to its root
  // gives "." and so "".
  std::string rel = fs::path(path).lexically_relative(root).generic_string();
  return rel == "." ? "" : rel;
}

// Runs in phases: separate existing rows, convert and insert the rest, upload in parallel, keep or
// remove rows by upload result, then embed everything in one call. Each phase commits before the
// next.
BatchCounts _process_import_batch(Database& db, const std::vector<ImportRecord>& records) {
  BatchCounts counts;
  // One record's progress through the phases. upload_error is empty on success.
  struct Work {
    const ImportRecord* record = nullptr;
    std::int64_t doc_id = 0;
    Converted converted;
    std::string language;
    std::string upload_error;
  };
  std::vector<Work> fresh;
  std::vector<PassageSet> to_embed;  // existing documents left without passages
  {
    // One lookup per record by rel_path; the EXISTS column tells whether the document already has
    // passages.
    Statement exists = db.prepare(
        "SELECT id, body, language, EXISTS (SELECT 1 FROM doc_chunks c WHERE c.doc_id = docs.id) "
        "FROM docs WHERE rel_path = ?1");
    for (const ImportRecord& r : records) {
      exists.reset();
      exists.bind(1, r.rel_path);
      if (exists.step()) {
        ++counts.skipped;
        // An existing document with no passages is chunked again from its stored body, so a later
        // run embeds what an earlier run could not.
        if (exists.get_int(3) == 0) {
          PassageSet s{exists.get_int(0), exists.get_optional_text(2), chunk_text(exists.get_text(1))};
          if (!s.passages.empty()) to_embed.push_back(std::move(s));
        }
        continue;
      }
      Work w;
      // Points into records, which outlives fresh.
      w.record = &r;
      fresh.push_back(std::move(w));
    }
  }

  // Convert and insert, each row committed on its own.
  std::vector<Work> inserted;
  for (Work& w : fresh) {
    const ImportRecord& r = *w.record;
    // Covers names such as ".html", whose ext came out empty.
    if (r.ext != ".html" && r.ext != ".rtf") {
      log_warning(kLogService, "[batch] skipping unsupported format: " + r.rel_path);
      ++counts.skipped;
      continue;
    }
    try {
      w.converted = convert_file(r.file_path, r.ext);
      w.language = detect(w.converted.body);
      // The batch keeps the file's own title and takes sort_order from its leading number.
      w.doc_id = insert_document(db, r.folder_path, r.title, w.converted, r.rel_path, w.language,
                                 _sort_order_from_name(r.title));
      db.commit();
      inserted.push_back(std::move(w));
    } catch (const DbError& e) {
      db.rollback();
      // A constraint failure, such as a rel_path another import inserted meanwhile, counts as
      // skipped; any other database error counts as an error.
      if (is_constraint(e)) {
        ++counts.skipped;
      } else {
        log_error(kLogService, "[batch] read/insert failed: " + r.rel_path + " \xe2\x80\x94 " + e.what());
        ++counts.errors;
      }
    } catch (const std::exception& e) {
      db.rollback();
      log_error(kLogService, "[batch] read/insert failed: " + r.rel_path + " \xe2\x80\x94 " + e.what());
      ++counts.errors;
    }
  }

  // Upload on up to 20 threads; no transaction is open meanwhile.
  if (!inserted.empty()) {
    const auto start = std::chrono::steady_clock::now();
    // Threads take indices from the shared counter, and each writes only its own Work's
    // upload_error, so no lock is needed; join comes before anything reads the results.
    std::atomic<size_t> next{0};
    const size_t threads = std::min<size_t>(kMaxUploadThreads, inserted.size());
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (size_t i = next++; i < inserted.size(); i = next++) {
          Work& w = inserted[i];
          try {
            upload_bytes(w.converted.html, document_object_key(w.doc_id), "text/html");
          } catch (const std::exception& e) {
            w.upload_error = e.what();
            // A failure with empty text gets a placeholder, so an empty upload_error keeps meaning
            // success.
            if (w.upload_error.empty()) w.upload_error = "upload failed";
          }
        }
      });
    }
    for (std::thread& t : pool) t.join();
    int ok = 0, failed = 0;
    for (const Work& w : inserted) {
      if (w.upload_error.empty()) {
        ++ok;
      } else {
        ++failed;
        log_error(kLogService, format("[batch] R2 upload failed doc_id=%lld: ", w.doc_id) + w.upload_error);
      }
    }
    char line[128];
    std::snprintf(line, sizeof line, "[batch] R2: %d ok, %d failed in %.1fs", ok, failed,
                  seconds_since(start));
    log_info(kLogService, line);
  }

  // Keys for the uploaded rows; the others go.
  for (const Work& w : inserted) {
    if (!w.upload_error.empty()) {
      // remove_document commits, which also commits the storage_url updates made earlier in this
      // loop.
      remove_document(db, w.doc_id);
      ++counts.errors;
    } else {
      db.run("UPDATE docs SET storage_url = ?1 WHERE id = ?2", document_object_key(w.doc_id),
             w.doc_id);
      ++counts.indexed;
    }
  }
  db.commit();

  // Passages of the batch in one embedding call.
  for (const Work& w : inserted) {
    // Only uploaded documents are embedded, together with the existing documents queued in the
    // first phase.
    if (!w.upload_error.empty()) continue;
    PassageSet s{w.doc_id, language_or_null(w.language), chunk_text(w.converted.body)};
    if (!s.passages.empty()) to_embed.push_back(std::move(s));
  }
  if (!to_embed.empty()) {
    try {
      std::vector<std::string> texts;
      for (const PassageSet& s : to_embed) {
        for (std::string& t : embedding_texts(s)) texts.push_back(std::move(t));
      }
      const auto start = std::chrono::steady_clock::now();
      // All passages of the batch go in one call, and the vectors come back in the order of texts.
      std::vector<Embedding> vectors = embed_texts(texts, "search_document");
      char line[160];
      std::snprintf(line, sizeof line, "[batch] Cohere: %zu texts \xe2\x86\x92 %zu vectors in %.1fs",
                    texts.size(), vectors.size(), seconds_since(start));
      log_info(kLogService, line);
      std::vector<std::int64_t> stored =
          store_passages(db, to_embed, vectors, "[batch] Qdrant upsert failed \xe2\x80\x94 ");
      // Sets that kept no passages are counted as unembedded; they are re-queued on the next index
      // run by the EXISTS check.
      counts.unembedded += static_cast<int>(to_embed.size() - stored.size());
    } catch (const std::exception& e) {
      log_error(kLogService, std::string("[batch] embed failed: ") + e.what());
      // Discards anything uncommitted; passages already committed and upserted stay.
      db.rollback();
      counts.unembedded += static_cast<int>(to_embed.size());
    }
  }
  db.commit();
  return counts;
}

void index_generator(const std::string& db_path, const std::string& path,
                     const std::optional<std::string>& dest_path, EventSink& events) {
  // With dest_path "/x/" every library path gets the prefix "x/".
  std::string dest = dest_path ? strip_slashes(*dest_path) : "";
  auto prefixed = [&](const std::string& rel) { return dest.empty() ? rel : dest + "/" + rel; };

  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Json e = event("error");
    e["message"] = "Invalid path: " + path;
    events.send(e);
    return;
  }
  std::string root = path;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The base is the root's parent, so library paths start with the root folder's own name. For
  // root "/data/lib", a file gets "lib/a.html", or "x/lib/a.html" with dest "x".
  const std::string base = fs::path(root).parent_path().string();

  std::optional<Database> db;
  try {
    // Opens its own connection and makes sure the schema exists before the tree is walked.
    db.emplace(get_db(db_path));
    init_db_schema(*db);
  } catch (const std::exception& e) {
    Json ev = event("error");
    ev["message"] = std::string("Database error: ") + e.what();
    events.send(ev);
    return;
  }

  try {
    events.send(status_event("scanning", "Scanning directory..."));
    std::int64_t total_folders = 0, total_files = 0;
    // The tree is walked three times: to count, to index folders and to gather documents, and each
    // walk lists the directories again.
    walk(root, [&](const WalkedDir& d) {
      ++total_folders;
      for (const std::string& f : d.files) {
        if (has_document_suffix(f)) ++total_files;
      }
    });
    Json scanned = status_event("scan_complete", "Found " + std::to_string(total_folders) +
                                                     " folders, " + std::to_string(total_files) +
                                                     " documents");
    scanned["total_folders"] = total_folders;
    scanned["total_files"] = total_files;
    events.send(scanned);

    events.send(status_event("indexing_folders", "Indexing folders..."));
    std::int64_t folders_new = 0, folders_existing = 0;
    walk(root, [&](const WalkedDir& d) {
      const std::string lib_path = prefixed(get_relative_path(d.path, base));
      Statement found = db->prepare("SELECT 1 FROM folders WHERE path = ?1");
      found.bind(1, lib_path);
      if (found.step()) {
        ++folders_existing;
      } else {
        Statement ins = db->prepare(
            "INSERT INTO folders (path, name, parent_path, description, sort_order) "
            "VALUES (?1, ?2, ?3, ?4, ?5)");
        const std::string name = fs::path(d.path).filename().string();
        ins.bind(1, lib_path).bind(2, name);
        // The root folder's parent is dest, or NULL when there is no dest.
        if (d.path == root) {
          ins.bind(3, dest.empty() ? std::optional<std::string>() : std::optional<std::string>(dest));
        } else {
          ins.bind(3, prefixed(get_relative_path(fs::path(d.path).parent_path().string(), base)));
        }
        const std::string description = read_description(d.path);
        ins.bind(4, description.empty() ? std::optional<std::string>() : description);
        ins.bind(5, _sort_order_from_name(name));
        ins.run();
        ++folders_new;
      }
      // Sends progress after every 50 folders, counting new and existing ones together.
      if ((folders_new + folders_existing) % 50 == 0) {
        Json p = event("progress");
        p["phase"] = "indexing_folders";
        p["indexed"] = folders_new;
        p["skipped"] = folders_existing;
        p["total"] = total_folders;
        events.send(p);
      }
    });
    // All folder rows are committed at once, after the whole walk.
    db->commit();
    Json done = event("phase_complete");
    done["phase"] = "indexing_folders";
    done["indexed"] = folders_new;
    done["skipped"] = folders_existing;
    events.send(done);

    events.send(status_event("indexing_docs", "Indexing documents..."));
    std::vector<ImportRecord> records;
    walk(root, [&](const WalkedDir& d) {
      for (const std::string& f : d.files) {
        if (!has_document_suffix(f)) continue;
        ImportRecord r;
        r.file_path = d.path + "/" + f;
        r.rel_path = prefixed(get_relative_path(r.file_path, base));
        r.folder_path = prefixed(get_relative_path(d.path, base));
        r.title = stem_of(f);
        r.ext = lower_ascii(suffix_of(f));
        records.push_back(std::move(r));
      }
    });

    BatchCounts totals;
    const std::int64_t m = static_cast<std::int64_t>(records.size());
    // Batches of IMPORT_BATCH_SIZE records: with size 100 and 250 records, the batches are 1 to
    // 100, 101 to 200 and 201 to 250.
    for (size_t first = 0; first < records.size(); first += IMPORT_BATCH_SIZE) {
      const size_t last = std::min(records.size(), first + IMPORT_BATCH_SIZE);
      char line[160];
      std::snprintf(line, sizeof line, "[batch] %zu\xe2\x80\x93%zu / %lld", first + 1, last,
                    static_cast<long long>(m));
      log_info(kLogService, line);
      std::vector<ImportRecord> batch(records.begin() + first, records.begin() + last);
      BatchCounts c = _process_import_batch(*db, batch);
      totals.indexed += c.indexed;
      totals.skipped += c.skipped;
      totals.errors += c.errors;
      totals.unembedded += c.unembedded;
      std::snprintf(line, sizeof line,
                    "[batch] done: +%d indexed, +%d skipped, +%d errors (total %d/%lld)", c.indexed,
                    c.skipped, c.errors, totals.indexed + totals.skipped + totals.errors,
                    static_cast<long long>(m));
      log_info(kLogService, line);
      if (c.unembedded > 0) {
        events.send(status_event(
            "indexing_docs", "Passages of " + std::to_string(c.unembedded) +
                                 " documents could not be embedded; the next index run embeds them"));
      }
      Json p = event("progress");
      p["phase"] = "indexing_docs";
      p["indexed"] = totals.indexed;
      p["skipped"] = totals.skipped;
      p["errors"] = totals.errors;
      p["total"] = m;
      // Stops without a complete event; batches already committed stay.
      if (!events.send(p)) return;  // the reader has gone
    }

    Json complete = event("complete");
    complete["folders_indexed"] = folders_new;
    complete["folders_skipped"] = folders_existing;
    complete["docs_indexed"] = totals.indexed;
    complete["docs_skipped"] = totals.skipped;
    complete["docs_errors"] = totals.errors;
    // Counts the whole database, not only this run.
    complete["total_folders_in_db"] = db->query_int("SELECT COUNT(*) FROM folders").value_or(0);
    complete["total_docs_in_db"] = db->query_int("SELECT COUNT(*) FROM docs").value_or(0);
    if (totals.unembedded > 0) complete["docs_unembedded"] = totals.unembedded;
    events.send(complete);
  } catch (const std::exception& e) {
    // Only uncommitted work is rolled back; folders and finished batches stay.
    db->rollback();
    Json ev = event("error");
    ev["message"] = e.what();
    events.send(ev);
  }
}

// Both routes take POST with a JSON body; /api/index answers with a stream of events.
void register_import_routes(App& app) {
  app.add("POST", "/api/import-files", import_files);
  app.add("POST", "/api/index", index_folder);
}

}  // namespace ombrel::service
