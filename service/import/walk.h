// The file-system side of folder indexing: walking a local tree, counting
// it, reading folder descriptions and listing the files to import.
//
// Reads the disk only; no database, no network. Any thread.

#ifndef OMBREL_SERVICE_IMPORT_WALK_H_
#define OMBREL_SERVICE_IMPORT_WALK_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::service {

struct WalkedDir {
  std::string path;
  std::vector<std::string> files;  // names of the entries that are not directories, in listing order
};

// Visits `dir` and every directory below it top-down (a directory before the
// ones inside it), in the order the file system lists them; directories
// reached through a symbolic link are not entered and unreadable ones are
// passed over.
void walk(const std::string& dir, const std::function<void(const WalkedDir&)>& visit);

// The chosen folder of an index run and where its library paths go.
struct IndexTree {
  std::string root;      // the local folder, without trailing "/"
  std::string base;      // its parent: library paths are relative to it
  std::string dest;      // library folder it goes under ("" for the top level)
  std::string data_dir;  // the service's data folder, whose files are never read

  // The library path of a local path below `base`.
  std::string library_path(const std::string& local_path) const;
};

// The counts of the scan: directories visited (the chosen one included) and
// files named *.html or *.rtf in any letter case.
struct TreeCounts {
  std::int64_t folders = 0;
  std::int64_t files = 0;
};
TreeCounts count_tree(const std::string& root);

// The trimmed text of a regular file named category_description in `dir`
// (UTF-8, undecodable bytes replaced): empty text for a file of blanks only,
// none when there is no such file or it cannot be read.
std::optional<std::string> read_description(const std::string& dir);

// One file of folder indexing.
struct ImportRecord {
  std::string file_path;
  std::string rel_path;
  std::string folder_path;
  std::string title;
  std::string ext;  // lower-cased, with its dot; empty when none
  // Why the file may not be read (see refused_document_file); empty when it
  // may.
  std::string refused;
};

// The *.html and *.rtf files of the tree, top-down in listing order.
std::vector<ImportRecord> list_import_records(const IndexTree& tree);

// Why the document file at `path` may not be read, as the text of a read
// failure ("cannot read <path>: <reason>"), or empty when it may: the file
// must not be reached through a symbolic link that leads out of the folder
// `within`, nor lie in the data folder `data_dir`. A path that does not
// resolve is left to the reader to report.
std::string refused_document_file(const std::string& path, const std::string& within,
                                  const std::string& data_dir);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_IMPORT_WALK_H_
