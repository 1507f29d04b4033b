// Value texts for research log lines, in the forms a Python reader of the
// log knows: 'text' in quotes, [a, b] lists, {'k': 'v'} maps, None.
//
// Pure functions; any thread.

#ifndef OMBREL_SEARCH_LOG_TEXT_H_
#define OMBREL_SEARCH_LOG_TEXT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::search {

// `s` between single quotes (double quotes when it holds a single quote and
// no double quote), with backslashes, the quote and control characters
// escaped.
std::string quoted(std::string_view s);

// ['a', 'b'] for a list of texts.
std::string quoted_list(const std::vector<std::string>& items);

// {'a': 'x', 'b': 'y'} for pairs of texts.
std::string quoted_map(const std::vector<std::pair<std::string, std::string>>& items);

// "[" + items joined by ", " + "]" for items already written.
std::string bracket_list(const std::vector<std::string>& items);

// "(" + items joined by ", " + ")" for items already written.
std::string paren_list(const std::vector<std::string>& items);

}  // namespace ombrel::search

#endif  // OMBREL_SEARCH_LOG_TEXT_H_
