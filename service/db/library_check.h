// The check of a library copy that came from outside this device (the
// first-launch download, a whole-file pull) before it may replace the
// library.
//
// A copy is taken only as a library of this version's form:
//   - its tables, indexes and views are exactly those that this version's
//     schema and migrations create, each with the same statement (white
//     space aside); one that is extra or made otherwise refuses the copy,
//     and one that is missing (a local-only table the copy's device did not
//     have yet) is created as this version creates it;
//   - its triggers are replaced by the library's own (the full-text and
//     change-log triggers), whatever the copy brought, so no statement of
//     the copy's making runs on a later write;
//   - its full-text tables pass FTS5's 'integrity-check'; a table that fails
//     is rebuilt from the documents and must pass then.
// PRAGMA quick_check runs on the file as it came, before anything else.
//
// Threads: the reference schema is made once per process, under a lock;
// everything else works on the caller's own connection to the copy.

#ifndef OMBREL_SERVICE_DB_LIBRARY_CHECK_H_
#define OMBREL_SERVICE_DB_LIBRARY_CHECK_H_

#include <string>

#include "ombrel/core/sqlite.h"

namespace ombrel::service {

// Brings the copy open on `copy` to the library's form as described above,
// in one transaction that it commits. Returns empty when the copy is taken,
// else why it is refused (the transaction is then rolled back). Builds the
// reference schema, at its first use, in a scratch file beside the copy.
// Throws DbError when the copy cannot be read or written.
std::string bring_copy_to_library_form(Database& copy);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_DB_LIBRARY_CHECK_H_
