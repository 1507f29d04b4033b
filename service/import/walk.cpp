// The file-system side of folder indexing.

#include "service/import/walk.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>

#include "ombrel/core/file_read.h"
#include "ombrel/core/unicode.h"
#include "service/import/names.h"

namespace ombrel::service {

// Lists all of a directory's entries, closes the handle, calls visit, and only then descends, so a
// directory is visited before the ones inside it and one handle is open at a time.
void walk(const std::string& dir, const std::function<void(const WalkedDir&)>& visit) {
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened is skipped without an error.
  if (d == nullptr) return;
  WalkedDir here;
  here.path = dir;
  std::vector<std::string> subdirs;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = dir + "/" + name;
    // stat, not lstat: a link to a directory is a directory (not entered
    // below), a link to anything else is a file whose reader checks it.
    struct stat st;
    // If stat fails, for example on a link whose target is missing, the entry is listed as a file.
    bool is_dir = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      subdirs.push_back(name);
    } else {
      here.files.push_back(name);
    }
  }
  closedir(d);
  visit(here);
  for (const std::string& name : subdirs) {
    const std::string full = dir + "/" + name;
    struct stat lst;
    // The lstat check keeps links to directories, which stat counted as directories above, from
    // being entered.
    if (lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) continue;
    walk(full, visit);
  }
}

namespace {

std::optional<std::string> real_path(const std::string& path) {
  char resolved[PATH_MAX];
  // Returns none when the path does not exist or cannot be resolved.
  if (realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// True when the resolved path `inner` is `outer` or lies below it.
bool is_within(const std::string& inner, const std::string& outer) {
  // Every path lies below "/", and the general test below would fail for it.
  if (outer == "/") return true;
  // The '/' test keeps "/homework" from counting as lying within "/home".
  return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                            inner[outer.size()] == '/');
}

}  // namespace

std::string refused_document_file(const std::string& path, const std::string& within,
                                  const std::string& data_dir) {
  const std::optional<std::string> real = real_path(path);
  // Paths that do not resolve are left to the reader to report.
  if (!real) return "";
  const std::optional<std::string> folder = real_path(within);
  // A folder that cannot be resolved is treated as not containing the file.
  if (!folder || !is_within(*real, *folder)) {
    return "cannot read " + path + ": it is a link that leads out of the chosen folder";
  }
  // An empty data_dir skips the data-folder test.
  const std::optional<std::string> data = data_dir.empty() ? std::nullopt : real_path(data_dir);
  if (data && is_within(*real, *data)) {
    return "cannot read " + path + ": it is a file of the library's own data folder";
  }
  return "";
}

std::string IndexTree::library_path(const std::string& local_path) const {
  const std::string rel = get_relative_path(local_path, base);
  // With dest "Lib" and a relative path "x/y.html", the result is "Lib/x/y.html".
  return dest.empty() ? rel : dest + "/" + rel;
}

TreeCounts count_tree(const std::string& root) {
  TreeCounts counts;
  walk(root, [&](const WalkedDir& d) {
    // Each visited directory counts, the root among them.
    ++counts.folders;
    for (const std::string& f : d.files) {
      if (has_document_suffix(f)) ++counts.files;
    }
  });
  return counts;
}

std::optional<std::string> read_description(const std::string& dir) {
  std::string bytes, error;
  if (!read_file_bytes(dir + "/category_description", &bytes, &error)) return std::nullopt;
  // Returns "" when the file holds only blanks.
  return std::string(strip_space(to_valid_utf8(bytes)));
}

std::vector<ImportRecord> list_import_records(const IndexTree& tree) {
  std::vector<ImportRecord> records;
  walk(tree.root, [&](const WalkedDir& d) {
    for (const std::string& f : d.files) {
      if (!has_document_suffix(f)) continue;
      ImportRecord r;
      r.file_path = d.path + "/" + f;
      r.rel_path = tree.library_path(r.file_path);
      r.folder_path = tree.library_path(d.path);
      r.title = stem_of(f);
      r.ext = lower_ascii(suffix_of(f));
      // Checked against the tree's root, not the file's own directory, so a link to a place
      // elsewhere inside the chosen tree is allowed. Refused files are still listed, with their
      // reason.
      r.refused = refused_document_file(r.file_path, tree.root, tree.data_dir);
      records.push_back(std::move(r));
    }
  });
  return records;
}

}  // namespace ombrel::service
