// One-line JSON writer shared by replies and streams.

#include "ombrel/core/json_text.h"

namespace ombrel {

void append_json_text(const Json& value, std::string* out, bool ascii) {
  if (value.is_object()) {
    out->push_back('{');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out->append(", ");
      first = false;
      out->append(Json(it.key()).dump(-1, ' ', ascii, Json::error_handler_t::replace));
      out->append(": ");
      append_json_text(it.value(), out, ascii);
    }
    out->push_back('}');
  } else if (value.is_array()) {
    out->push_back('[');
    bool first = true;
    for (const Json& e : value) {
      if (!first) out->append(", ");
      first = false;
      append_json_text(e, out, ascii);
    }
    out->push_back(']');
  } else {
    out->append(value.dump(-1, ' ', ascii, Json::error_handler_t::replace));
  }
}

std::string json_text(const Json& value) {
  std::string out;
  append_json_text(value, &out);
  return out;
}

std::string json_line(const Json& event) {
  std::string out;
  append_json_text(event, &out, true);
  out.push_back('\n');
  return out;
}

}  // namespace ombrel
