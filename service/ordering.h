// Ordering and moves: POST /api/reorder, /api/sort_children_alpha,
// /api/ai_sort_suggest, /api/apply_sort_order and /api/move.
//
// Every renumbering gives the items of its list 10, 20, 30 ... in list
// order and writes only the rows whose number changes (each write re-indexes
// the document's text and adds a row to the change log). Each route makes
// its change in one transaction. The order suggestion reads the folder,
// closes its connection and only then waits for the language model, so the
// wait holds no database lock and other requests are served meanwhile.

#ifndef OMBREL_SERVICE_ORDERING_H_
#define OMBREL_SERVICE_ORDERING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/core/sqlite.h"
#include "service/http/app.h"

namespace ombrel::service {

// The model's reading of an order: `order` holds 0-based item positions.
struct SuggestedOrder {
  std::vector<std::size_t> order;
  bool fallback = false;       // the listed order, because the reply was unusable
  std::size_t appended = 0;    // positions the reply never named, added at the end
  std::string warning;         // the log text for an unusable or incomplete reply
};

// The user message that asks for an order of `names`.
std::string sort_prompt(const std::vector<std::string>& names);

// Reads the model's reply text for `count` items: a fenced block is
// unwrapped, the first bracketed list of numbers taken, and a JSON array of
// 1-based numbers turned into positions (repeats dropped, missing ones
// appended in ascending order). Anything else gives the listed order with
// `fallback` set. Pure; never throws.
SuggestedOrder read_sort_reply(const std::string& text, std::size_t count);

// `text` as a document id: ASCII decimal digits only, and in range.
std::optional<std::int64_t> parse_doc_id(const std::string& text);

enum class ReorderResult {
  kDone,
  kNotFound,   // no such document or folder
  kNotListed,  // the item is missing from its own sibling list (inconsistent data)
};

// Renumbers the documents of the folder of document `doc_id` so that it
// stands before `before_id` (read as the id of a document of the same
// folder), else last; a `before_id` naming the document itself keeps the
// order. Runs in the caller's transaction.
ReorderResult _reorder_doc(Database& db, std::int64_t doc_id,
                           const std::optional<std::string>& before_id);
// The same for the folder at `path` among its sibling folders, `before_id`
// being a sibling folder's path.
ReorderResult _reorder_folder(Database& db, const std::string& path,
                              const std::optional<std::string>& before_id);

void register_ordering_routes(App& app);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_ORDERING_H_
