// Stand-ins for the shared Unicode kit until it is merged here: the same
// names and contracts as ombrel/core/unicode.h, in this namespace.
//
// Pure functions; any thread.

#ifndef OMBREL_SEARCH_UNICODE_SHIM_H_
#define OMBREL_SEARCH_UNICODE_SHIM_H_

#include <string>
#include <string_view>
#include <vector>

namespace ombrel::search {

bool is_space(char32_t cp);
std::string_view strip_space(std::string_view s);
bool is_blank(std::string_view s);
std::vector<std::string_view> split_space(std::string_view s);
std::string to_lower(std::string_view s);

}  // namespace ombrel::search

#endif  // OMBREL_SEARCH_UNICODE_SHIM_H_
