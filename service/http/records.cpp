// Request record validation.

#include "service/http/records.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "service/http/replies.h"

namespace ombrel::service {
namespace {

const char* type_word(FieldType t) {
  switch (t) {
    case FieldType::kText: return "a valid string";
    case FieldType::kInt: return "a valid integer";
    case FieldType::kNumber: return "a valid number";
    case FieldType::kBool: return "a valid boolean";
    case FieldType::kTextList: return "a valid list of strings";
    case FieldType::kIntList: return "a valid list of integers";
    case FieldType::kObject: return "a valid dictionary";
    case FieldType::kAny: return "a value";
  }
  return "a value";
}

const char* type_code(FieldType t) {
  switch (t) {
    case FieldType::kText: return "type_error.str";
    case FieldType::kInt: return "type_error.integer";
    case FieldType::kNumber: return "type_error.float";
    case FieldType::kBool: return "type_error.bool";
    case FieldType::kTextList: case FieldType::kIntList: return "type_error.list";
    case FieldType::kObject: return "type_error.dict";
    case FieldType::kAny: return "type_error";
  }
  return "type_error";
}

// A whole number given as a JSON integer or an integral float.
bool as_int(const Json& v, Json* out) {
  if (v.is_number_integer()) {
    *out = v;
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) {
      *out = static_cast<std::int64_t>(d);
      return true;
    }
  }
  return false;
}

// Converts `v` to the member's type; false when it does not fit.
bool convert(const Json& v, FieldType type, Json* out) {
  // Only kInt and kIntList can store a value different from the input: [1, 2.0] becomes [1, 2].
  // Every other type stores the input unchanged once it passes the check.
  switch (type) {
    case FieldType::kText:
      if (!v.is_string()) return false;
      *out = v;
      return true;
    case FieldType::kInt:
      return as_int(v, out);
    case FieldType::kNumber:
      if (!v.is_number()) return false;
      *out = v;
      return true;
    case FieldType::kBool:
      if (!v.is_boolean()) return false;
      *out = v;
      return true;
    case FieldType::kTextList:
      if (!v.is_array()) return false;
      // Every element must be a string, and one bad element fails the whole member. An empty array
      // passes.
      for (const Json& e : v) {
        if (!e.is_string()) return false;
      }
      *out = v;
      return true;
    case FieldType::kIntList: {
      if (!v.is_array()) return false;
      // A fresh list is built so that integral floats are stored as integers.
      Json list = Json::array();
      for (const Json& e : v) {
        Json n;
        if (!as_int(e, &n)) return false;
        list.push_back(n);
      }
      *out = list;
      return true;
    }
    case FieldType::kObject:
      if (!v.is_object()) return false;
      *out = v;
      return true;
    case FieldType::kAny:
      *out = v;
      return true;
  }
  return false;
}

// Query text to a JSON value of the member's scalar type.
bool query_scalar(const std::string& text, FieldType type, Json* out) {
  // Each repeated key of a list member is parsed as one element. kText, kTextList, kObject and
  // kAny fall to the default and keep the raw text, so a kObject member read from a query reaches
  // validate_record as a string and fails there with type_error.dict.
  switch (type) {
    case FieldType::kInt: case FieldType::kIntList: {
      if (text.empty()) return false;
      // errno is cleared because strtoll sets ERANGE on overflow and otherwise leaves errno
      // unchanged. A value past the range of long long therefore fails, and the end check rejects
      // trailing text such as "12abc".
      errno = 0;
      char* end = nullptr;
      long long n = std::strtoll(text.c_str(), &end, 10);
      if (errno != 0 || *end != 0) return false;
      *out = static_cast<std::int64_t>(n);
      return true;
    }
    case FieldType::kNumber: {
      if (text.empty()) return false;
      char* end = nullptr;
      double d = std::strtod(text.c_str(), &end);
      // strtod can yield infinity or NaN, for example from "1e999"; isfinite rejects both.
      if (*end != 0 || !std::isfinite(d)) return false;
      *out = d;
      return true;
    }
    case FieldType::kBool: {
      // Only these exact spellings are accepted, so "TRUE" or "Yes" fails as not a valid boolean.
      static const char* yes[] = {"true", "1", "yes", "on", "True"};
      static const char* no[] = {"false", "0", "no", "off", "False"};
      for (const char* y : yes) {
        if (text == y) { *out = true; return true; }
      }
      for (const char* n : no) {
        if (text == n) { *out = false; return true; }
      }
      return false;
    }
    default:
      *out = text;
      return true;
  }
}

// Non-numbers pass untouched. The minimum is checked first, so a value that fails it gets only
// that one entry. The bound is written into the message as JSON text.
bool check_bounds(const Field& f, const Json& v, const std::string& where, Json* errors) {
  if (!v.is_number()) return true;
  double d = v.get<double>();
  if (f.min && d < *f.min) {
    errors->push_back(error_entry(where, f.name,
                                  "ensure this value is greater than or equal to " +
                                      Json(*f.min).dump(),
                                  "value_error.number.not_ge"));
    return false;
  }
  if (f.max && d > *f.max) {
    errors->push_back(error_entry(where, f.name,
                                  "ensure this value is less than or equal to " +
                                      Json(*f.max).dump(),
                                  "value_error.number.not_le"));
    return false;
  }
  return true;
}

}  // namespace

// The other builders start from this one, which keeps Field's defaults (required, not nullable),
// and then change flags.
Field required(std::string name, FieldType type) {
  Field f;
  f.name = std::move(name);
  f.type = type;
  return f;
}

Field required_nullable(std::string name, FieldType type) {
  Field f = required(std::move(name), type);
  f.nullable = true;
  return f;
}

Field optional(std::string name, FieldType type, Json default_value) {
  Field f = required(std::move(name), type);
  f.required = false;
  f.default_value = std::move(default_value);
  return f;
}

// An absent member gets the default, which the header sets to null. An explicit null is accepted
// as null.
Field optional_nullable(std::string name, FieldType type, Json default_value) {
  Field f = optional(std::move(name), type, std::move(default_value));
  f.nullable = true;
  return f;
}

// Both bounds are replaced; passing nullopt removes that bound.
Field bounded(Field field, std::optional<double> min, std::optional<double> max) {
  field.min = min;
  field.max = max;
  return field;
}

// When the member is empty, loc is just [where]; such entries refer to the whole record, as when
// the body is not an object.
Json error_entry(const std::string& where, const std::string& member, const std::string& msg,
                 const std::string& type) {
  Json loc = Json::array();
  loc.push_back(where);
  if (!member.empty()) loc.push_back(member);
  Json e = Json::object();
  e["loc"] = loc;
  e["msg"] = msg;
  e["type"] = type;
  return e;
}

std::optional<Json> validate_record(const Json& input, const Record& record,
                                    const std::string& where, Json* errors) {
  // A non-object input gets a single entry, and no member is checked.
  if (!input.is_object()) {
    errors->push_back(error_entry(where, "", "value is not a valid dict", "type_error.dict"));
    return std::nullopt;
  }
  Json out = Json::object();
  // Only entries added by this call decide the result, so entries already in *errors (from
  // read_query) do not make this call fail.
  size_t before = errors->size();
  for (const Field& f : record) {
    auto it = input.find(f.name);
    // An absent required member is reported as missing. An absent optional member takes its
    // default, even when that default is null.
    if (it == input.end()) {
      if (f.required) {
        errors->push_back(error_entry(where, f.name, "field required", "value_error.missing"));
      } else {
        out[f.name] = f.default_value;
      }
      continue;
    }
    // Null is handled before the type check, so it never reaches convert. Even a kAny member
    // rejects null unless it is nullable.
    if (it->is_null()) {
      if (f.nullable) {
        out[f.name] = nullptr;
      } else {
        errors->push_back(error_entry(where, f.name, "none is not an allowed value",
                                      "type_error.none.not_allowed"));
      }
      continue;
    }
    Json value;
    if (!convert(*it, f.type, &value)) {
      errors->push_back(error_entry(where, f.name, std::string("value is not ") + type_word(f.type),
                                    type_code(f.type)));
      continue;
    }
    // check_bounds adds its own entry, and the member is left out of the result.
    if (!check_bounds(f, value, where, errors)) continue;
    out[f.name] = value;
  }
  // Any new entry discards the whole output, so a caller never receives a partly valid record.
  if (errors->size() != before) return std::nullopt;
  return out;
}

bool read_body(Call& call, const Record& record, Json* out) {
  Json errors = Json::array();
  // Parsing with exceptions off yields a discarded value instead of throwing on invalid JSON.
  Json input = Json::parse(call.req.body, nullptr, false);
  if (input.is_discarded()) {
    errors.push_back(error_entry("body", "", "JSON decode error", "value_error.jsondecode"));
    reply_validation(call.res, errors);
    return false;
  }
  std::optional<Json> record_value = validate_record(input, record, "body", &errors);
  if (!record_value) {
    reply_validation(call.res, errors);
    return false;
  }
  *out = std::move(*record_value);
  return true;
}

bool read_query(Call& call, const Record& record, Json* out) {
  Json errors = Json::array();
  Json values = Json::object();
  for (const Field& f : record) {
    // Only keys named by the record are read; any other query key is ignored.
    auto range = call.req.params.equal_range(f.name);
    // An absent key is left out of values, so validate_record applies the default or reports the
    // member missing.
    if (range.first == range.second) continue;
    bool is_list = f.type == FieldType::kTextList || f.type == FieldType::kIntList;
    Json list = Json::array();
    bool ok = true;
    for (auto it = range.first; it != range.second; ++it) {
      Json v;
      // The first bad value stops scanning this member, so each member gets at most one type entry
      // here.
      if (!query_scalar(it->second, f.type, &v)) {
        errors.push_back(error_entry("query", f.name, std::string("value is not ") + type_word(f.type),
                                     type_code(f.type)));
        ok = false;
        break;
      }
      list.push_back(v);
    }
    // A member with a bad value is left out of values, so validate_record sees it as absent. A
    // required member then gets a second entry, "field required", and an optional one receives its
    // default.
    if (!ok) continue;
    // A scalar member repeated takes its last value.
    values[f.name] = is_list ? list : list.back();
  }
  std::optional<Json> record_value = validate_record(values, record, "query", &errors);
  // Query errors fail the call even when validate_record succeeds, for example when an optional
  // member was filled with its default.
  if (!errors.empty() || !record_value) {
    reply_validation(call.res, errors);
    return false;
  }
  *out = std::move(*record_value);
  return true;
}

}  // namespace ombrel::service
