// Folder indexing, step by step:
//
//  1. the destination, without "/" at either end;
//  2. the chosen path must be an existing directory;
//  3. open the database and make sure of its base schema;
//  4-6. scan: count directories and document files;
//  7-9. folder pass: one folder per directory, existing ones left alone;
//  10-12. document pass: the files in batches of IMPORT_BATCH_SIZE;
//  13. the closing counts;
//  14. any failure after step 3 is one "error" event.

#include "service/import/index_run.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "ombrel/core/log.h"
#include "service/db/connection.h"
#include "service/db/schema.h"
#include "service/import/batch.h"
#include "service/import/names.h"

namespace ombrel::service {
namespace {

namespace fs = std::filesystem;

Json event(const char* type) {
  Json e = Json::object();
  e["type"] = type;
  return e;
}

Json status_event(const char* phase, const std::string& message) {
  Json e = event("status");
  e["phase"] = phase;
  e["message"] = message;
  return e;
}

Json error_event(const std::string& message) {
  Json e = event("error");
  e["message"] = message;
  return e;
}

// Steps 1-2: the tree, or nullopt when `path` is not an existing directory
// (a path holding a NUL byte names none: the C library would see only the
// part before it).
std::optional<IndexTree> chosen_tree(const std::string& path,
                                     const std::optional<std::string>& dest_path,
                                     const std::string& data_dir) {
  // stat follows symbolic links, so a link that points to a directory is accepted as the chosen
  // tree.
  struct stat st;
  if (path.find('\0') != std::string::npos || stat(path.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  IndexTree tree;
  // A null and an empty destination both give "" (the top level); "/notes/" becomes "notes".
  tree.dest = dest_path ? strip_slashes(*dest_path) : "";
  tree.root = path;
  while (tree.root.size() > 1 && tree.root.back() == '/') tree.root.pop_back();
  tree.base = fs::path(tree.root).parent_path().string();
  tree.data_dir = data_dir;
  return tree;
}

// Steps 4-6.
TreeCounts scan(const IndexTree& tree, EventSink& events) {
  events.send(status_event("scanning", "Scanning directory..."));
  // counts.folders becomes the "total" of the folder pass's progress events; counts.files goes
  // only into this event.
  TreeCounts counts = count_tree(tree.root);
  Json scanned = status_event("scan_complete", "Found " + std::to_string(counts.folders) +
                                                   " folders, " + std::to_string(counts.files) +
                                                   " documents");
  scanned["total_folders"] = counts.folders;
  scanned["total_files"] = counts.files;
  events.send(scanned);
  return counts;
}

struct FolderCounts {
  std::int64_t created = 0;
  std::int64_t existing = 0;
};

// Steps 7-9. Each group of folders is committed before its progress event,
// so no write lock is held while a slow reader takes the stream.
FolderCounts folder_pass(Database& db, const IndexTree& tree, std::int64_t total,
                         EventSink& events) {
  events.send(status_event("indexing_folders", "Indexing folders..."));
  FolderCounts counts;
  // Each directory the walk reports is inserted with insert_tree_folder, which gives the tree's
  // root the destination as its parent.
  walk(tree.root, [&](const WalkedDir& d) {
    if (insert_tree_folder(db, tree, d.path)) {
      ++counts.created;
    } else {
      ++counts.existing;
    }
    // Every 50th directory commits and reports; with 120 directories, progress goes out at 50 and
    // 100, and the last 20 are committed below. The result of send is not checked here, so a
    // reader who has gone is only noticed in the document pass.
    if ((counts.created + counts.existing) % 50 == 0) {
      db.commit();
      Json p = event("progress");
      p["phase"] = "indexing_folders";
      p["indexed"] = counts.created;
      p["skipped"] = counts.existing;
      p["total"] = total;
      events.send(p);
    }
  });
  // Commits the group left over after the last multiple of 50; phase_complete then carries the
  // final counts.
  db.commit();
  Json done = event("phase_complete");
  done["phase"] = "indexing_folders";
  done["indexed"] = counts.created;
  done["skipped"] = counts.existing;
  events.send(done);
  return counts;
}

// Steps 10-12. Returns false when the reader has gone.
bool document_pass(Database& db, const IndexTree& tree, BatchCounts* totals, EventSink& events) {
  events.send(status_event("indexing_docs", "Indexing documents..."));
  // All records are listed before the first batch, so m, the total in every progress event, stays
  // fixed for the whole pass.
  const std::vector<ImportRecord> records = list_import_records(tree);
  const std::int64_t m = static_cast<std::int64_t>(records.size());
  // With 250 records and a batch size of 100, the batches are records 1–100, 101–200 and 201–250;
  // last clamps the final batch to the end of the list.
  for (size_t first = 0; first < records.size(); first += IMPORT_BATCH_SIZE) {
    const size_t last = std::min(records.size(), first + IMPORT_BATCH_SIZE);
    char line[160];
    // snprintf cuts the line at 159 bytes plus the NUL; first + 1 makes the logged range 1-based
    // and inclusive.
    std::snprintf(line, sizeof line, "[batch] %zu\xe2\x80\x93%zu / %lld", first + 1, last,
                  static_cast<long long>(m));
    log_info(kLogService, line);
    const std::vector<ImportRecord> batch(records.begin() + first, records.begin() + last);
    const BatchCounts c = _process_import_batch(db, batch);
    // The totals add up across batches, so each progress event reports the run so far rather than
    // the latest batch.
    totals->indexed += c.indexed;
    totals->skipped += c.skipped;
    totals->errors += c.errors;
    totals->unembedded += c.unembedded;
    std::snprintf(line, sizeof line,
                  "[batch] done: +%d indexed, +%d skipped, +%d errors (total %d/%lld)", c.indexed,
                  c.skipped, c.errors, totals->indexed + totals->skipped + totals->errors,
                  static_cast<long long>(m));
    log_info(kLogService, line);
    // The notice is sent for each batch that has unembedded documents; the same count also adds up
    // into docs_unembedded of the closing event.
    if (c.unembedded > 0) {
      events.send(status_event(
          "indexing_docs", "Passages of " + std::to_string(c.unembedded) +
                               " documents could not be embedded; the next index run embeds them"));
    }
    Json p = event("progress");
    p["phase"] = "indexing_docs";
    p["indexed"] = totals->indexed;
    p["skipped"] = totals->skipped;
    p["errors"] = totals->errors;
    p["total"] = m;
    // A failed send stops the pass before the next batch; no complete event follows, and the
    // batches already processed are not undone here.
    if (!events.send(p)) return false;
  }
  return true;
}

// Step 13.
Json complete_event(Database& db, const FolderCounts& folders, const BatchCounts& docs) {
  Json complete = event("complete");
  complete["folders_indexed"] = folders.created;
  complete["folders_skipped"] = folders.existing;
  complete["docs_indexed"] = docs.indexed;
  complete["docs_skipped"] = docs.skipped;
  complete["docs_errors"] = docs.errors;
  // These two counts cover the whole library, not only this run; a failed query reports 0.
  complete["total_folders_in_db"] = db.query_int("SELECT COUNT(*) FROM folders").value_or(0);
  complete["total_docs_in_db"] = db.query_int("SELECT COUNT(*) FROM docs").value_or(0);
  // The field is left out when every document was embedded.
  if (docs.unembedded > 0) complete["docs_unembedded"] = docs.unembedded;
  return complete;
}

}  // namespace

// INSERT OR IGNORE leaves an existing path as it is, so db.changes() of 0 means the folder was
// already there, even when another run inserted it a moment earlier.
bool insert_tree_folder(Database& db, const IndexTree& tree, const std::string& dir) {
  Statement ins = db.prepare(
      "INSERT OR IGNORE INTO folders (path, name, parent_path, description, sort_order) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  const std::string name = fs::path(dir).filename().string();
  ins.bind(1, tree.library_path(dir)).bind(2, name);
  // The tree's root hangs under the destination, or under no parent (null) at the top level. Every
  // other directory hangs under the library path of its local parent.
  if (dir == tree.root) {
    ins.bind(3, tree.dest.empty() ? std::optional<std::string>() : std::optional<std::string>(tree.dest));
  } else {
    ins.bind(3, tree.library_path(fs::path(dir).parent_path().string()));
  }
  ins.bind(4, read_description(dir));
  ins.bind(5, _sort_order_from_name(name));
  ins.run();
  return db.changes() > 0;
}

void index_generator(const std::string& db_path, const std::string& path,
                     const std::optional<std::string>& dest_path, EventSink& events) {
  // data_dir is the directory that holds the database file, made absolute first, so a relative
  // db_path still gives a full directory.
  const std::optional<IndexTree> tree =
      chosen_tree(path, dest_path, fs::absolute(db_path).parent_path().string());
  // An invalid path ends the stream before the database is opened.
  if (!tree) {
    events.send(error_event("Invalid path: " + path));
    return;
  }
  std::optional<Database> db;
  try {
    db.emplace(get_db(db_path));
    init_db_schema(*db);
  } catch (const std::exception& e) {
    events.send(error_event(std::string("Database error: ") + e.what()));
    return;
  }
  try {
    const TreeCounts counts = scan(*tree, events);
    const FolderCounts folders = folder_pass(*db, *tree, counts.folders, events);
    BatchCounts docs;
    // When the reader has gone, the function returns without a complete event and without a
    // rollback.
    if (!document_pass(*db, *tree, &docs, events)) return;  // the reader has gone
    events.send(complete_event(*db, folders, docs));
  } catch (const std::exception& e) {
    // Only uncommitted work is rolled back; folder groups that were already committed stay in the
    // database.
    db->rollback();
    events.send(error_event(e.what()));
  }
}

}  // namespace ombrel::service
