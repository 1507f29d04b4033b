// The file-system side of folder indexing.

#include "service/import/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include "ombrel/core/file_read.h"
#include "ombrel/core/unicode.h"
#include "service/import/names.h"

namespace ombrel::service {

void walk(const std::string& dir, const std::function<void(const WalkedDir&)>& visit) {
  DIR* d = opendir(dir.c_str());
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
    if (lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) continue;
    walk(full, visit);
  }
}

std::string IndexTree::library_path(const std::string& local_path) const {
  const std::string rel = get_relative_path(local_path, base);
  return dest.empty() ? rel : dest + "/" + rel;
}

TreeCounts count_tree(const std::string& root) {
  TreeCounts counts;
  walk(root, [&](const WalkedDir& d) {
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
      records.push_back(std::move(r));
    }
  });
  return records;
}

}  // namespace ombrel::service
