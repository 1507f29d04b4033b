// Single-file import. For each file, in order:
//
//  1. refuse a path holding a NUL byte and any extension but .html and .rtf;
//  2. title and rel_path from the next number;
//  3. convert the file (a regular file only, of bounded size, not reached
//     through a link that leads out of its folder, not in the data folder);
//  4. refuse a rel_path that is taken;
//  5. reserve the document's id and upload its HTML under it;
//  6. insert the row with its storage key, its work and its pending mark in
//     one transaction;
//  7. store its passages (_embed_and_store_chunks);
//  8. the next number, only after a file was imported.

#include "service/import/single_files.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "ombrel/core/log.h"
#include "ombrel/ingestion/language.h"
#include "ombrel/storage/r2.h"
#include "service/db/object_key_store.h"
#include "service/import/convert.h"
#include "service/import/names.h"
#include "service/import/passage_store.h"
#include "service/import/walk.h"

namespace ombrel::service {
namespace {

std::string padded(std::int64_t number, int width) {
  std::string digits = std::to_string(number);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

std::string constraint_text(const DbError& e) {
  const std::string what = e.what();
  return what.find("docs.rel_path") != std::string::npos
             ? "Document already exists (duplicate rel_path)"
             : "Database constraint error: " + what;
}

bool rel_path_taken(Database& db, const std::string& rel_path) {
  Statement st = db.prepare("SELECT 1 FROM docs WHERE rel_path = ?1");
  st.bind(1, rel_path);
  return st.step();
}

// Deletes an uploaded object that no row names after all.
void delete_unused_object(const std::string& key) {
  try {
    delete_file(key);
  } catch (const std::exception& e) {
    log_warning(kLogService, "Import clean-up failed: " + std::string(e.what()));
  }
}

}  // namespace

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
    f.highest = std::max(f.highest, *n);
    f.width = std::max(f.width, digits);
  }
  return f;
}

bool _inherit_work_metadata(Database& db, std::int64_t doc_id, const std::string& rel_path) {
  Statement st = db.prepare(
      "SELECT folder_path, work_id FROM folder_metadata WHERE work_id IS NOT NULL AND "
      "relative_path IS NULL ORDER BY length(folder_path) DESC");
  while (st.step()) {
    const std::string root = st.get_text(0);
    const bool below = rel_path.size() > root.size() + 1 &&
                       rel_path.compare(0, root.size(), root) == 0 && rel_path[root.size()] == '/';
    if (!below && rel_path != root) continue;
    std::string rest = rel_path.substr(std::min(rel_path.size(), root.size()));
    while (!rest.empty() && rest[0] == '/') rest.erase(rest.begin());
    Statement up = db.prepare("UPDATE docs SET work_id = ?1, relative_path = ?2 WHERE id = ?3");
    up.bind(1, st.get_int(1));
    if (rest.empty()) {
      up.bind_null(2);
    } else {
      up.bind(2, rest);
    }
    up.bind(3, doc_id);
    up.run();
    return true;
  }
  return false;
}

Json import_single_files(Database& db, const std::string& folder,
                         const std::vector<std::string>& file_paths,
                         const std::string& language_override) {
  ensure_pending_passages(db);
  PrefixFormat prefix = _detect_prefix_format(db, folder);
  const std::string data_dir = std::filesystem::absolute(db.path()).parent_path().string();
  std::int64_t number = prefix.highest + 1;

  Json imported = Json::array();
  Json errors = Json::array();
  auto fail = [&](const std::string& file, const std::string& text) {
    Json e = Json::object();
    e["file"] = file;
    e["error"] = text;
    errors.push_back(e);
  };

  for (const std::string& path : file_paths) {
    // 1.
    if (path.find('\0') != std::string::npos) {
      fail(path, "Invalid file path: it holds a NUL byte");
      continue;
    }
    const std::string file_name = std::filesystem::path(path).filename().string();
    const std::string ext = lower_ascii(suffix_of(file_name));
    if (!is_document_extension(ext)) {
      fail(path, "Unsupported format: " + ext + ". Only .html and .rtf are supported.");
      continue;
    }
    // 2.
    const std::string title = padded(number, prefix.width) + "_" + stem_of(file_name);
    const std::string rel_path = folder.empty() ? title + ext : folder + "/" + title + ext;

    std::string uploaded_key;
    try {
      // 3-4.
      const std::string refused = refused_document_file(
          path, std::filesystem::path(path).parent_path().string(), data_dir);
      if (!refused.empty()) throw std::runtime_error(refused);
      Converted c = convert_file(path, ext);
      const std::string language = detect(c.body, language_override);
      if (rel_path_taken(db, rel_path)) {
        fail(path, "Document already exists (duplicate rel_path)");
        continue;
      }
      // 5.
      DocumentRow row;
      row.id = reserve_document_ids(db, 1);
      row.folder_path = folder;
      row.title = title;
      row.body = std::move(c.body);
      row.rel_path = rel_path;
      row.source_type = c.source_type;
      row.language = language;
      row.storage_url = document_object_key(row.id);
      row.has_passages = true;  // cleared by the passage step when there are none
      upload_bytes(c.html, row.storage_url, "text/html");
      uploaded_key = row.storage_url;
      std::string().swap(c.html);  // stored: not needed again
      // 6.
      bool covered = false;
      try {
        insert_document_row(db, row, /*or_ignore=*/false);
        covered = _inherit_work_metadata(db, row.id, rel_path);
        db.commit();
      } catch (const DbError& e) {
        db.rollback();
        if (e.code() != SQLITE_CONSTRAINT) throw;
        delete_unused_object(uploaded_key);
        fail(path, constraint_text(e));
        continue;
      }
      uploaded_key.clear();  // the row names it now
      // 7.
      _embed_and_store_chunks(db, row.id, row.body,
                              language.empty() ? std::nullopt : std::optional<std::string>(language));
      Json entry = Json::object();
      entry["title"] = title;
      entry["rel_path"] = rel_path;
      entry["ext"] = ext;
      if (!covered) entry["metadata_unclassified"] = true;
      imported.push_back(entry);
      // 8.
      ++number;
    } catch (const std::exception& e) {
      db.rollback();
      if (!uploaded_key.empty()) delete_unused_object(uploaded_key);
      fail(path, e.what());
    }
  }
  db.commit();
  Json reply = Json::object();
  reply["imported"] = imported;
  reply["errors"] = errors;
  return reply;
}

}  // namespace ombrel::service
