// What the fuzz targets over outside SQL share: the way a broken invariant
// ends the run, and the small migrated library that scripts run against.

#ifndef OMBREL_FUZZ_FUZZ_LIBRARY_H_
#define OMBREL_FUZZ_FUZZ_LIBRARY_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ombrel/core/sqlite.h"
#include "service/db/migrations.h"

namespace fuzz_library {

// Reports a finding and aborts, which libFuzzer records as a crash.
[[noreturn]] inline void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// A new folder under /tmp named after `prefix`.
inline std::string make_dir(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", pattern);
  return pattern;
}

// Writes at `path` a migrated library with a folder, two documents (one in
// Bengali script), a passage and a work, and an empty change log.
inline void make_library(const std::string& path) {
  ombrel::service::_migrate_db(path, nullptr);
  ombrel::Database db(path);
  db.exec(
      "INSERT INTO folders (path, name, parent_path) VALUES ('Veda', 'Veda', NULL);"
      "INSERT INTO docs (id, folder_path, title, body, rel_path) VALUES"
      " (1, 'Veda', 'hymn', 'the seers by the river', 'Veda/1'),"
      " (2, 'Veda', 'gita', 'धर्मक्षेत्रे कुरुक्षेत्रे', 'Veda/2');"
      "INSERT INTO doc_chunks (doc_id, chunk_index, chunk_text) VALUES (1, 0, 'the seers');"
      "INSERT INTO works (id, title) VALUES (1, 'Rig Veda');"
      "DELETE FROM op_log;");
  db.commit();
}

}  // namespace fuzz_library

#endif  // OMBREL_FUZZ_FUZZ_LIBRARY_H_
