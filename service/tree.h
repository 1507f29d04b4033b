// Folder tree and document reading: GET /api/tree, GET /api/tree/children,
// POST /api/tree/categorize, GET /api/doc/{doc_id}.
//
// A listing holds one level of the tree, folders and documents merged in
// sibling order: by sort key (`sort_order`, else the row id), folders before
// documents on equal keys.

#ifndef OMBREL_SERVICE_TREE_H_
#define OMBREL_SERVICE_TREE_H_

#include <optional>
#include <string>

#include "ombrel/core/json_text.h"
#include "ombrel/core/sqlite.h"
#include "service/db/connection.h"
#include "service/http/app.h"

namespace ombrel::service {

// The listing {"items": [...]} of the children of `parent_path`, or of the
// top level when it is nullopt.
Json _get_children(Database& db, const std::optional<std::string>& parent_path);

// The same listing as the reply text of the listing routes, written straight
// from the rows on a lent connection: exactly
// json_text(_get_children(db, parent_path)) on the same file.
std::string children_reply_text(ReadConnection& connection,
                                const std::optional<std::string>& parent_path);

// `text` escaped for a LIKE pattern whose escape character is a backslash:
// a backslash before every backslash, percent sign and underscore.
std::string _like_escape(const std::string& text);

// SQL condition true when `column` is `?N` itself or lies below it, written
// with the exact, case-sensitive prefix compare of the descendant rule.
// `path_param` and `pattern_param` are the positions of the path and of its
// _like_escape(path) + "/%" pattern. Example:
//   descendant_or_self_sql("path", 2, 3)
std::string descendant_or_self_sql(const std::string& column, int path_param, int pattern_param);
// The same without the folder itself: only what lies below it.
std::string descendant_sql(const std::string& column, int path_param, int pattern_param);
// The same rule as a range of the column's byte-wise order, which a path
// index serves: below P lies exactly what sorts from P + "/" up to, not
// including, P + "0" ("0" follows "/"). `path_param` is the position of the
// path. The column must compare with the BINARY collation (the default).
std::string descendant_range_sql(const std::string& column, int path_param);
// The range form with the folder itself.
std::string descendant_or_self_range_sql(const std::string& column, int path_param);
// The LIKE pattern matching everything below `path`. Throws Refusal (400
// "Folder path too long") when the pattern would pass the 50,000 bytes
// SQLite takes.
std::string descendant_pattern(const std::string& path);

void register_tree_routes(App& app);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_TREE_H_
