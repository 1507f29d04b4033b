// JSON text in the project's one-line form.
//
// Values are written on one line with ", " between members and ": " after
// each name; invalid UTF-8 is replaced by U+FFFD. Stream events (`json_line`)
// write every character outside ASCII as a \u escape (surrogate pairs above
// U+FFFF); replies keep UTF-8. Pure functions; any thread.

#ifndef OMBREL_CORE_JSON_TEXT_H_
#define OMBREL_CORE_JSON_TEXT_H_

#include <string>

#include <nlohmann/json.hpp>

namespace ombrel {

using Json = nlohmann::ordered_json;

// Appends a member to an object without looking for an existing one (the
// usual `obj[key] = v` searches the members first). REQUIRES: `object` is an
// object that has no member `key`.
inline void json_put(Json& object, const char* key, Json value) {
  object.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

// Appends the one-line text of `value` to *out; with `ascii` every character
// outside ASCII becomes a \u escape.
void append_json_text(const Json& value, std::string* out, bool ascii = false);

// Appends `text` as a JSON string (quotes and escapes), as append_json_text
// would write it; for replies written straight as text.
void append_json_string(const std::string& text, std::string* out, bool ascii = false);

// The one-line UTF-8 text of `value`, without a line end.
std::string json_text(const Json& value);

// A stream event line: the one-line text of `event` followed by "\n".
// REQUIRES: `event` is an object whose first member is "type".
std::string json_line(const Json& event);

}  // namespace ombrel

#endif  // OMBREL_CORE_JSON_TEXT_H_
