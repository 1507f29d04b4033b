// Column values of a result row as JSON values.
//
// Pure reads of the current row of a Statement; the caller steps it.

#ifndef OMBREL_SERVICE_DB_ROW_JSON_H_
#define OMBREL_SERVICE_DB_ROW_JSON_H_

#include "ombrel/core/json_text.h"
#include "ombrel/core/sqlite.h"

namespace ombrel::service {

// Column `i` as the JSON value of its stored type: null, a whole number, a
// number, or text (a blob is given as its bytes read as text).
inline Json column_json(const Statement& st, int i) {
  switch (st.column_type(i)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return st.get_int(i);
    case SQLITE_FLOAT: return st.get_double(i);
    default: return st.get_text(i);
  }
}

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_DB_ROW_JSON_H_
