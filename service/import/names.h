// Names and paths of imported files: suffixes, leading numbers, sort orders
// and library paths. Pure functions over values; any thread.

#ifndef OMBREL_SERVICE_IMPORT_NAMES_H_
#define OMBREL_SERVICE_IMPORT_NAMES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::service {

// ASCII letters lower-cased; other bytes as they are.
std::string lower_ascii(std::string s);

// The last suffix of a file name, dot included ("" when none; a name that is
// only a suffix, such as ".html", has none).
std::string suffix_of(const std::string& file_name);

// The file name without its last suffix.
std::string stem_of(const std::string& file_name);

// True when the name ends, in any letter case, with ".html" or ".rtf".
bool has_document_suffix(const std::string& file_name);

// True for the two extensions that import converts (lower-cased, with dot).
inline bool is_document_extension(const std::string& ext) {
  return ext == ".html" || ext == ".rtf";
}

// The leading number of `name` (digits of any script) followed by one of
// `separators`, or nullopt; *digits receives its digit count.
std::optional<std::int64_t> leading_number(std::string_view name, std::string_view separators,
                                           int* digits = nullptr);

// "_index" gives 5; digits followed by "_" or "-" give ten times their
// value; anything else nullopt.
std::optional<std::int64_t> _sort_order_from_name(std::string_view name);

// `path` relative to `root` with "/" as separator ("" for root itself).
std::string get_relative_path(const std::string& path, const std::string& root);

// `s` without "/" at either end.
std::string strip_slashes(const std::string& s);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_IMPORT_NAMES_H_
