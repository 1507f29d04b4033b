// The tables of the library database that the service and the database
// server both reason about: those whose changes the change log captures
// (and patch scripts may write), and the full-text tables over docs.

#ifndef OMBREL_CORE_LIBRARY_TABLES_H_
#define OMBREL_CORE_LIBRARY_TABLES_H_

#include <array>

namespace ombrel {

// The tables whose changes the change log captures, in order.
inline const std::array<const char*, 6> OPLOG_TABLES = {
    "folders", "docs", "works", "authors", "work_authors", "folder_metadata"};

// The three full-text tables over docs, each kept in step by three triggers
// on docs (their definitions are in service/db/schema.cpp and must name the
// same tables).
inline const std::array<const char*, 3> FULL_TEXT_TABLES = {"docs_fts", "docs_fts_nd",
                                                            "docs_fts_ai"};

}  // namespace ombrel

#endif  // OMBREL_CORE_LIBRARY_TABLES_H_
