// Reading rows of the library database back in tests.
//
//   EXPECT_EQ(want, column_texts(api.db(), "SELECT path FROM folders ORDER BY 1"));
//   std::vector<std::string> before = tree_rows(api.db());

#ifndef OMBREL_TESTS_SUPPORT_LIBRARY_ROWS_H_
#define OMBREL_TESTS_SUPPORT_LIBRARY_ROWS_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ombrel/core/sqlite.h"

namespace ombrel::testing {

// The first column of every row of `sql`, as text (empty for null).
inline std::vector<std::string> column_texts(Database db, const std::string& sql) {
  std::vector<std::string> out;
  Statement st = db.prepare(sql);
  while (st.step()) out.push_back(st.get_text(0));
  return out;
}

// The first column of the first row of `sql`; -1 without a row.
inline std::int64_t query_count(Database db, const std::string& sql) {
  return db.query_int(sql).value_or(-1);
}

// Every folders, docs and folder_metadata row that folder renames and moves
// may touch, one sorted line each:
//   "f <path> | <name> | <parent_path or NULL> | <sort_order or NULL>"
//   "d<id> <folder_path> | <rel_path> | <title> | <sort_order or NULL>"
//   "m <folder_path> | <relative_path or NULL>"
inline std::vector<std::string> tree_rows(Database db) {
  return column_texts(
      std::move(db),
      "SELECT 'f ' || path || ' | ' || name || ' | ' || COALESCE(parent_path, 'NULL') || ' | ' ||"
      " COALESCE(sort_order, 'NULL') FROM folders"
      " UNION ALL SELECT 'd' || id || ' ' || folder_path || ' | ' || rel_path || ' | ' || title ||"
      " ' | ' || COALESCE(sort_order, 'NULL') FROM docs"
      " UNION ALL SELECT 'm ' || folder_path || ' | ' || COALESCE(relative_path, 'NULL')"
      " FROM folder_metadata ORDER BY 1");
}

// `before` with each line named in `changed` replaced by its new text,
// sorted again: the tree_rows a change should leave.
inline std::vector<std::string> rows_after(const std::vector<std::string>& before,
                                           const std::map<std::string, std::string>& changed) {
  std::vector<std::string> want;
  for (const std::string& line : before) {
    auto it = changed.find(line);
    want.push_back(it == changed.end() ? line : it->second);
  }
  std::sort(want.begin(), want.end());
  return want;
}

// Empties the tree tables, the passages and the change log, so that one
// library serves the rows of a table of cases in turn.
inline void clear_tree(Database db) {
  db.exec(
      "DELETE FROM doc_chunks; DELETE FROM docs; DELETE FROM folders;"
      " DELETE FROM folder_metadata; DELETE FROM op_log;");
  db.commit();
}

}  // namespace ombrel::testing

#endif  // OMBREL_TESTS_SUPPORT_LIBRARY_ROWS_H_
