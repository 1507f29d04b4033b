// Column values of a result row as JSON values.
//
// Pure reads of the current row of a Statement; the caller steps it.

#ifndef OMBREL_SERVICE_DB_ROW_JSON_H_
#define OMBREL_SERVICE_DB_ROW_JSON_H_

#include <string>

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

// Appends column `i` as JSON text, as json_text(column_json(st, i)) would.
inline void append_column_text(const Statement& st, int i, std::string* out) {
  switch (st.column_type(i)) {
    case SQLITE_NULL: out->append("null"); return;
    case SQLITE_INTEGER: out->append(std::to_string(st.get_int(i))); return;
    case SQLITE_FLOAT: append_json_text(Json(st.get_double(i)), out); return;
    default: append_json_string(st.get_text(i), out);
  }
}

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_DB_ROW_JSON_H_
