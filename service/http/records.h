// Request records: typed members of JSON bodies and query strings.
//
// A Record lists its members with their types; validation fills defaults,
// ignores members the record does not name and collects one error entry per
// failed check: {"loc": [where, member], "msg": text, "type": code}. A
// handler calls read_body / read_query, which answer 422 on failure.

#ifndef OMBREL_SERVICE_HTTP_RECORDS_H_
#define OMBREL_SERVICE_HTTP_RECORDS_H_

#include <optional>
#include <string>
#include <vector>

#include "ombrel/core/json_text.h"
#include "service/http/app.h"

namespace ombrel::service {

enum class FieldType {
  kText,      // JSON string
  kInt,       // whole number
  kNumber,    // any number
  kBool,      // true or false
  kTextList,  // list of strings
  kIntList,   // list of whole numbers
  kObject,    // any JSON object
  kAny,       // any JSON value
};

struct Field {
  std::string name;
  FieldType type = FieldType::kText;
  bool required = true;    // must be present (a nullable member without default too)
  bool nullable = false;   // null is accepted
  Json default_value;      // used when absent and not required
  std::optional<double> min;  // inclusive bounds of numbers
  std::optional<double> max;
};

using Record = std::vector<Field>;

// Field builders.
Field required(std::string name, FieldType type);
// Present, but may be null.
Field required_nullable(std::string name, FieldType type);
Field optional(std::string name, FieldType type, Json default_value);
Field optional_nullable(std::string name, FieldType type, Json default_value = nullptr);
Field bounded(Field field, std::optional<double> min, std::optional<double> max);

// Validates `input` against `record`. Returns the record's members in their
// declared order, or nullopt after appending entries to *errors. `where` is
// "body" or "query".
std::optional<Json> validate_record(const Json& input, const Record& record,
                                    const std::string& where, Json* errors);

// Parses and validates the JSON body; on failure answers 422 and returns
// false.
bool read_body(Call& call, const Record& record, Json* out);

// Validates the query string (list members from repeated keys); on failure
// answers 422 and returns false.
bool read_query(Call& call, const Record& record, Json* out);

// One error entry.
Json error_entry(const std::string& where, const std::string& member,
                 const std::string& msg, const std::string& type);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_HTTP_RECORDS_H_
