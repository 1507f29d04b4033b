// Ordering and moves.

#include "service/ordering.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>

#include "ombrel/core/config.h"
#include "ombrel/core/log.h"
#include "ombrel/core/unicode.h"
#include "ombrel/rag/model_client.h"
#include "service/db/connection.h"
#include "service/folders.h"
#include "service/http/records.h"
#include "service/http/replies.h"
#include "service/tree.h"

namespace ombrel::service {
namespace {

// Waiting for a whole suggestion of up to 8192 tokens: connecting and each
// wait for data.
constexpr double kSuggestTimeoutSeconds = 300;
// The cap sent as the request's max_tokens when ai_sort_suggest asks the model for an order.
constexpr int kSuggestMaxTokens = 8192;

// The 400 detail shared by reorder_item and move_item; it is checked after read_body, so a missing
// or mistyped field fails validation before this text is ever sent.
constexpr const char* kBadItemType = "item_type must be 'folder' or 'doc'";

// One child of a folder, or one sibling.
struct Item {
  bool folder = false;
  std::int64_t id = 0;                // row id of its table
  std::string path;                   // a folder's path
  std::string name;                   // a folder's name, a document's title
  std::optional<std::int64_t> sort_order;
  // The order a listing uses: the explicit sort_order, else the row id, as the SQL
  // COALESCE(sort_order, id) in read_level also uses. A row never numbered therefore sits among
  // numbered ones by its id; for example, a null sort_order with id 15 lists between keys 10 and
  // 20.
  std::int64_t key() const { return sort_order.value_or(id); }
};

// Folders (when `folders`) or documents of one level, by sort key.
std::vector<Item> read_level(Database& db, bool folders, const std::optional<std::string>& level) {
  // An absent or empty level means the top; only a non-top level gets a value bound to parameter 1
  // below.
  const bool top = !level || level->empty();
  // Documents select an empty text as the path column, so both tables fill Item from the same
  // column positions; equal sort keys fall back to id, so repeated reads give the same order.
  Statement st = db.prepare(
      folders ? "SELECT id, path, name, sort_order FROM folders WHERE " +
                    level_sql("parent_path", top) + " ORDER BY COALESCE(sort_order, id), id"
              : "SELECT id, '', title, sort_order FROM docs WHERE " +
                    level_sql("folder_path", top) + " ORDER BY COALESCE(sort_order, id), id");
  if (!top) st.bind(1, *level);
  std::vector<Item> out;
  while (st.step()) {
    Item it;
    it.folder = folders;
    it.id = st.get_int(0);
    it.path = st.get_text(1);
    it.name = st.get_text(2);
    it.sort_order = st.get_optional_int(3);
    out.push_back(std::move(it));
  }
  return out;
}

// The children of `folder_path`: its folders, then its documents. The empty
// text stands for the top level, whose folders may carry a null parent.
std::vector<Item> read_children(Database& db, const std::string& folder_path) {
  // Folders are read before documents, so under one name a folder comes first;
  // sort_children_alpha's stable sort and apply_sort_order's name lists keep that.
  std::vector<Item> items = read_level(db, true, folder_path);
  std::vector<Item> docs = read_level(db, false, folder_path);
  items.insert(items.end(), docs.begin(), docs.end());
  return items;
}

// Numbers `items` 10, 20, 30 ... in order, writing only the rows whose
// number changes.
void renumber(Database& db, const std::vector<Item>& items) {
  Statement folders = db.prepare("UPDATE folders SET sort_order = ?1 WHERE id = ?2");
  Statement docs = db.prepare("UPDATE docs SET sort_order = ?1 WHERE id = ?2");
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Position i wants (i + 1) * 10. Example: current orders 10, 25, 30 want 10, 20, 30, so only
    // the second row is written.
    const std::int64_t want = static_cast<std::int64_t>(i + 1) * 10;
    // A null sort_order never equals want, so a row that was never numbered is always written.
    if (items[i].sort_order == want) continue;
    Statement& st = items[i].folder ? folders : docs;
    // One statement per table is reused across rows, so it is reset before each rebinding.
    st.reset();
    st.bind(1, want).bind(2, items[i].id);
    st.run();
  }
}

// Takes the item at `own` out of `items` and puts it before the item for
// which `is_before` holds among those left, else last; so an item named as
// its own successor, no longer in the list, goes last.
template <typename Pred>
void place(std::vector<Item>& items, std::size_t own, Pred is_before) {
  Item moving = std::move(items[own]);
  // After the erase, the search below runs over the siblings only.
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(own));
  // When no sibling matches, find_if gives end and the item is appended last.
  auto at = std::find_if(items.begin(), items.end(), is_before);
  items.insert(at, std::move(moving));
}

// A doc item_id that parse_doc_id rejects is answered as a validation error on the body field
// item_id, not as a 400 detail.
void reply_bad_doc_id(Call& call) {
  Json errors = Json::array();
  errors.push_back(
      error_entry("body", "item_id", "value is not a valid integer", "type_error.integer"));
  reply_validation(call.res, errors);
}

// The 404 text of a reorder outcome.
const char* reorder_refusal(ReorderResult r, bool doc) {
  if (r == ReorderResult::kNotFound) return doc ? "Document not found" : "Folder not found";
  // Any result other than kNotFound takes this wording; reorder_item calls this only for a result
  // other than kDone.
  return doc ? "Doc not in folder listing" : "Folder not in sibling listing";
}

// Validates the body, then reorders inside one BEGIN IMMEDIATE transaction, which takes SQLite's
// write lock before the siblings are read, so the read and the renumbering see the same rows; a
// refusal rolls back before the 404.
void reorder_item(Call& call) {
  static const Record record = {
      required("item_type", FieldType::kText),
      required("item_id", FieldType::kText),
      optional_nullable("before_id", FieldType::kText),
  };
  Json body;
  if (!read_body(call, record, &body)) return;
  const std::string type = body["item_type"].get<std::string>();
  const std::string item_id = body["item_id"].get<std::string>();
  std::optional<std::string> before;
  // A null or absent before_id leaves before empty, which places the item last.
  if (!body["before_id"].is_null()) before = body["before_id"].get<std::string>();
  if (type != "doc" && type != "folder") return reply_detail(call.res, 400, kBadItemType);
  std::optional<std::int64_t> doc_id;
  // doc_id is set only for a doc whose id parses; for a folder it stays empty, which selects
  // _reorder_folder below.
  if (type == "doc" && !(doc_id = parse_doc_id(item_id))) return reply_bad_doc_id(call);

  Database db = get_db(call.ctx);
  db.exec("BEGIN IMMEDIATE");
  ReorderResult r = doc_id ? _reorder_doc(db, *doc_id, before) : _reorder_folder(db, item_id, before);
  if (r != ReorderResult::kDone) {
    db.rollback();
    return reply_detail(call.res, 404, reorder_refusal(r, doc_id.has_value()));
  }
  db.commit();
  reply_json(call.res, Json{{"ok", true}});
}

// Folders and documents of one level are renumbered as a single sequence, so afterwards their sort
// keys interleave by name rather than folders then documents.
void sort_children_alpha(Call& call) {
  static const Record record = {required("folder_path", FieldType::kText)};
  Json body;
  if (!read_body(call, record, &body)) return;
  Database db = get_db(call.ctx);
  db.exec("BEGIN IMMEDIATE");
  std::vector<Item> items = read_children(db, body["folder_path"].get<std::string>());
  // Lower case by ICU, compared byte-wise, which for UTF-8 is code-point
  // order; a stable sort keeps a folder before a document of the same name.
  std::vector<std::pair<std::string, std::size_t>> keys;
  // Each key pairs the lowered name with its index into items, so sorted is rebuilt from items by
  // index after the sort.
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(to_lower(items[i].name), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Item> sorted;
  for (const auto& k : keys) sorted.push_back(items[k.second]);
  renumber(db, sorted);
  db.commit();
  // sorted counts every child of the level, not only the rows whose number changed.
  reply_json(call.res, Json{{"ok", true}, {"sorted", sorted.size()}});
}

// The children in listing order: merged by sort key, a folder first on
// equal keys.
std::vector<Item> listed_order(Database& db, const std::string& folder_path) {
  std::vector<Item> folders = read_level(db, true, folder_path);
  std::vector<Item> docs = read_level(db, false, folder_path);
  std::vector<Item> out;
  std::size_t i = 0, j = 0;
  while (i < folders.size() || j < docs.size()) {
    // Each side is already in key order, so one merge pass gives the listing; the <= sends a
    // folder with key 20 before a document with key 20.
    bool take_folder =
        j >= docs.size() || (i < folders.size() && folders[i].key() <= docs[j].key());
    out.push_back(take_folder ? folders[i++] : docs[j++]);
  }
  return out;
}

// The text the suggestion reads: the first content block's text; a reply
// without content counts as an empty list, and one whose first block holds
// no text is a failed call.
std::string suggestion_text(const rag::ModelReply& reply) {
  // "[]" parses as an empty array, so read_sort_reply appends every position and returns the
  // listed order with a "missing" warning, not with fallback set.
  if (reply.texts.empty()) return "[]";
  if (!reply.texts.front()) {
    throw std::runtime_error("the model's reply holds no text in its first content block");
  }
  return *reply.texts.front();
}

void ai_sort_suggest(Call& call) {
  static const Record record = {required("folder_path", FieldType::kText)};
  Json body;
  if (!read_body(call, record, &body)) return;
  const std::string key = config().anthropic_api_key();
  // A missing key is refused before any database read.
  if (key.empty()) return reply_detail(call.res, 400, "Anthropic API key not configured");

  std::vector<std::string> names;
  {
    Database db = get_db(call.ctx);  // closed before the model is asked
    for (const Item& it : listed_order(db, body["folder_path"].get<std::string>())) {
      names.push_back(it.name);
    }
  }
  // An empty folder is answered without calling the model and without the original and fallback
  // fields.
  if (names.empty()) return reply_json(call.res, Json{{"names", Json::array()}});

  std::string text;
  try {
    rag::ModelRequest request;
    request.api_key = key;
    request.max_tokens = kSuggestMaxTokens;
    request.messages.push_back({"user", sort_prompt(names)});
    request.timeout_seconds = kSuggestTimeoutSeconds;
    // Any exception from building or sending the request, or from suggestion_text, becomes a 500
    // whose detail is the exception text.
    text = suggestion_text(rag::create_message(request));
  } catch (const std::exception& e) {
    log_error(kLogService, std::string("ai_sort_suggest Anthropic call failed: ") + e.what());
    return reply_detail(call.res, 500, e.what());
  }

  // read_sort_reply returns only positions below names.size(), so names[i] below stays in range; a
  // fallback gives the names in listed order.
  SuggestedOrder s = read_sort_reply(text, names.size());
  if (!s.warning.empty()) log_warning(kLogService, s.warning);
  Json suggested = Json::array();
  for (std::size_t i : s.order) suggested.push_back(names[i]);
  Json reply = Json::object();
  reply["names"] = std::move(suggested);
  reply["original"] = names;
  reply["fallback"] = s.fallback;
  reply_json(call.res, reply);
}

void apply_sort_order(Call& call) {
  static const Record record = {
      required("folder_path", FieldType::kText),
      required("ordered_names", FieldType::kTextList),
  };
  Json body;
  if (!read_body(call, record, &body)) return;
  Database db = get_db(call.ctx);
  db.exec("BEGIN IMMEDIATE");
  std::vector<Item> items = read_children(db, body["folder_path"].get<std::string>());
  // Under one name the folders come first, as read_children lists them.
  std::map<std::string, std::vector<std::size_t>> by_name;
  // Several children may share a name; each name maps to its indices in read order, and each
  // repeat of the name in ordered_names takes the next unused index. Example: a folder at 0 and a
  // document at 3 both named Notes, with ordered_names Notes, Notes, Notes, place 0, then 3, and
  // skip the third.
  for (std::size_t i = 0; i < items.size(); ++i) by_name[items[i].name].push_back(i);
  std::map<std::string, std::size_t> used;
  std::vector<bool> placed(items.size(), false);
  std::vector<Item> ordered;
  for (const Json& n : body["ordered_names"]) {
    const std::string& name = n.get_ref<const std::string&>();
    auto found = by_name.find(name);
    // A name that matches no child is ignored.
    if (found == by_name.end()) continue;
    std::size_t& next = used[name];
    if (next >= found->second.size()) continue;
    const std::size_t i = found->second[next++];
    placed[i] = true;
    ordered.push_back(items[i]);
  }
  // Children never named follow the named ones in read order, folders before documents.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!placed[i]) ordered.push_back(items[i]);
  }
  renumber(db, ordered);
  db.commit();
  reply_json(call.res, Json{{"ok", true}, {"applied", ordered.size()}});
}

bool folder_exists(Database& db, const std::string& path) {
  Statement st = db.prepare("SELECT 1 FROM folders WHERE path = ?1");
  st.bind(1, path);
  return st.step();
}

// Moves document `doc_id` into `target`; answers and returns false on a
// refusal. Runs in the caller's transaction.
bool move_doc(Call& call, Database& db, std::int64_t doc_id,
              const std::optional<std::string>& target) {
  const bool top = !target || target->empty();
  std::string rel_path;
  {
    Statement st = db.prepare("SELECT rel_path FROM docs WHERE id = ?1");
    st.bind(1, doc_id);
    if (!st.step()) {
      reply_detail(call.res, 404, "Document not found");
      return false;
    }
    rel_path = st.get_text(0);
  }
  if (!top && !folder_exists(db, *target)) {
    reply_detail(call.res, 404, "Target folder not found");
    return false;
  }
  // Only the last segment of the old rel_path is kept, joined under the target by child_path.
  const std::string new_rel_path = child_path(target, last_segment(rel_path));
  // The document goes after every document already in the target, ten past the highest sort order
  // there.
  const std::int64_t sort_order = highest_sort_order(db, false, target) + 10;
  try {
    // The top level is stored as the empty text in folder_path.
    db.run("UPDATE docs SET folder_path = ?1, rel_path = ?2, sort_order = ?3 WHERE id = ?4",
           top ? std::string() : *target, new_rel_path, sort_order, doc_id);
  } catch (const DbError& e) {
    // Only a uniqueness conflict becomes the 409; any other database error is rethrown to the
    // caller.
    if (!is_unique_conflict(db, e)) throw;
    reply_detail(call.res, 409, "A document with that file name already exists in the target folder");
    return false;
  }
  return true;
}

// Moves the folder at `path` into `target` with everything below it;
// answers and returns false on a refusal.
bool move_folder(Call& call, Database& db, const std::string& path,
                 const std::optional<std::string>& target) {
  const bool top = !target || target->empty();
  std::string name;
  {
    Statement st = db.prepare("SELECT name FROM folders WHERE path = ?1");
    st.bind(1, path);
    if (!st.step()) {
      reply_detail(call.res, 404, "Folder not found");
      return false;
    }
    name = st.get_text(0);
  }
  // Exact comparison: 'A_' may go into 'AB/C', and 'A' never into 'A/B'.
  if (!top && (*target == path || target->compare(0, path.size() + 1, path + "/") == 0)) {
    reply_detail(call.res, 400, "Cannot move a folder into itself or its own descendant");
    return false;
  }
  if (!top && !folder_exists(db, *target)) {
    reply_detail(call.res, 404, "Target folder not found");
    return false;
  }
  const std::string new_path = child_path(target, name);
  const char* conflict = "A folder with that name already exists at the destination";
  // Moving a folder into its current parent gives new_path equal to path, which is no conflict;
  // the folder is then only numbered last among its siblings.
  if (new_path != path && folder_exists(db, new_path)) {
    reply_detail(call.res, 409, conflict);
    return false;
  }
  const std::int64_t sort_order = highest_sort_order(db, true, target) + 10;
  try {
    // target is bound as given, so a move to the top stores null when the request sends null and
    // the empty text when it sends "".
    db.run("UPDATE folders SET parent_path = ?1, sort_order = ?2 WHERE path = ?3", target,
           sort_order, path);
    // The cascade runs inside the same try after the folder row moves, so a uniqueness conflict it
    // raises also answers 409.
    _cascade_folder_rename(db, path, new_path, name);
  } catch (const DbError& e) {
    if (!is_unique_conflict(db, e)) throw;
    reply_detail(call.res, 409, conflict);
    return false;
  }
  return true;
}

void move_item(Call& call) {
  static const Record record = {
      required("item_type", FieldType::kText),
      required("item_id", FieldType::kText),
      optional_nullable("target_folder_path", FieldType::kText),
  };
  Json body;
  if (!read_body(call, record, &body)) return;
  const std::string type = body["item_type"].get<std::string>();
  const std::string item_id = body["item_id"].get<std::string>();
  std::optional<std::string> target;
  if (!body["target_folder_path"].is_null()) target = body["target_folder_path"].get<std::string>();
  if (type != "doc" && type != "folder") return reply_detail(call.res, 400, kBadItemType);
  std::optional<std::int64_t> doc_id;
  if (type == "doc" && !(doc_id = parse_doc_id(item_id))) return reply_bad_doc_id(call);

  Database db = get_db(call.ctx);
  db.exec("BEGIN IMMEDIATE");
  const bool ok = doc_id ? move_doc(call, db, *doc_id, target) : move_folder(call, db, item_id, target);
  // rollback returns nothing, so this returns after undoing the refused move; move_doc or
  // move_folder has already written the refusal reply.
  if (!ok) return db.rollback();
  db.commit();
  reply_json(call.res, Json{{"ok", true}});
}

// The text trimmed of surrounding white space.
std::string trimmed(std::string_view text) { return std::string(strip_space(to_valid_utf8(text))); }

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The first run "[" digits, commas or white space (at least one) "]".
std::optional<std::string> first_number_list(const std::string& text) {
  // Each '[' is tried in turn; one whose run is empty or not closed by ']' is skipped. Example:
  // "See [note] then [3, 1, 2]" gives "[3, 1, 2]", and "[ ]" also qualifies and parses as an empty
  // array.
  for (std::size_t open = text.find('['); open != std::string::npos;
       open = text.find('[', open + 1)) {
    std::size_t i = open + 1;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) ||
                               text[i] == ',' || is_ascii_space(text[i]))) {
      ++i;
    }
    if (i > open + 1 && i < text.size() && text[i] == ']') return text.substr(open, i - open + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_doc_id(const std::string& text) {
  // At most 18 digits keeps v below 10^18, inside int64, so the loop cannot overflow; leading
  // zeros are accepted, so "007" gives 7.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

ReorderResult _reorder_doc(Database& db, std::int64_t doc_id,
                           const std::optional<std::string>& before_id) {
  std::string folder;
  {
    Statement st = db.prepare("SELECT folder_path FROM docs WHERE id = ?1");
    st.bind(1, doc_id);
    if (!st.step()) return ReorderResult::kNotFound;
    folder = st.get_text(0);
  }
  std::vector<Item> items = read_level(db, false, folder);
  auto own = std::find_if(items.begin(), items.end(), [&](const Item& it) { return it.id == doc_id; });
  if (own == items.end()) return ReorderResult::kNotListed;
  // Row ids start at 1: 0 names no sibling.
  const std::int64_t before = before_id ? parse_doc_id(*before_id).value_or(0) : 0;
  place(items, static_cast<std::size_t>(own - items.begin()),
        [&](const Item& it) { return it.id == before; });
  renumber(db, items);
  return ReorderResult::kDone;
}

ReorderResult _reorder_folder(Database& db, const std::string& path,
                              const std::optional<std::string>& before_id) {
  std::optional<std::string> parent;
  {
    Statement st = db.prepare("SELECT parent_path FROM folders WHERE path = ?1");
    st.bind(1, path);
    if (!st.step()) return ReorderResult::kNotFound;
    // A null parent is read as an empty optional, which read_level treats as the top level.
    parent = st.get_optional_text(0);
  }
  std::vector<Item> items = read_level(db, true, parent);
  auto own = std::find_if(items.begin(), items.end(), [&](const Item& it) { return it.path == path; });
  if (own == items.end()) return ReorderResult::kNotListed;
  place(items, static_cast<std::size_t>(own - items.begin()),
        [&](const Item& it) { return before_id && it.path == *before_id; });
  renumber(db, items);
  return ReorderResult::kDone;
}

std::string sort_prompt(const std::vector<std::string>& names) {
  std::string p =
      "The numbered list below holds the items of one folder in a digital library. Reorder them "
      "into the most natural, logical order for a reader (for example chronological, canonical "
      "or thematic order). Items that follow a numeric or Roman-numeral sequence (1, 2, 3 or I, "
      "II, III) must be sorted in ascending numeric order.\n\nItems:\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Items are numbered from 1, matching the 1-based numbers that read_sort_reply turns back into
    // positions.
    p += std::to_string(i + 1) + ". " + names[i] + "\n";
  }
  p +=
      "\nReturn ONLY a JSON array of the item numbers (1-based integers) in your suggested "
      "order.\nInclude every number exactly once.\nExample: [3, 1, 4, 2]";
  return p;
}

SuggestedOrder read_sort_reply(const std::string& reply_text, std::size_t count) {
  std::string text = trimmed(reply_text);
  // A reply that opens with a code fence keeps only the text up to the closing fence, or to the
  // end when none follows, and drops a leading json tag.
  if (text.compare(0, 3, "```") == 0) {
    const std::size_t start = 3;
    const std::size_t end = text.find("```", start);
    text = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (text.compare(0, 4, "json") == 0) text.erase(0, 4);
    text = trimmed(text);
  }
  // When no bracketed number list is found, the whole text is parsed, so any other JSON reply
  // still reaches the checks below.
  if (auto list = first_number_list(text)) text = *list;

  SuggestedOrder s;
  // Every failure returns positions 0 to count - 1 with fallback set, discarding any positions
  // already collected.
  auto listed = [&](const char* warning) {
    s.order.clear();
    for (std::size_t i = 0; i < count; ++i) s.order.push_back(i);
    s.fallback = true;
    s.warning = warning;
    return s;
  };
  // The third argument false makes a parse failure give a discarded value instead of throwing.
  const Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    return listed("ai_sort_suggest: JSON parse failed, falling back to original order");
  }
  constexpr const char* kInvalid = "ai_sort_suggest: index list invalid, falling back to original order";
  if (!parsed.is_array()) return listed(kInvalid);
  std::vector<bool> named(count, false);
  for (const Json& v : parsed) {
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) {
      n = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() > 0) {
      n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else {
      return listed(kInvalid);
    }
    if (n < 1 || n > count) return listed(kInvalid);
    // A repeated number is dropped, keeping its first place. Example: count 3 and [2, 2, 1] give
    // positions 1 and 0, then 2 appended, so appended is 1.
    if (!named[n - 1]) {
      named[n - 1] = true;
      s.order.push_back(n - 1);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!named[i]) {
      s.order.push_back(i);
      ++s.appended;
    }
  }
  if (s.appended > 0) {
    s.warning = "ai_sort_suggest: " + std::to_string(s.appended) + " indices missing, appended at end";
  }
  return s;
}

void register_ordering_routes(App& app) {
  app.add("POST", "/api/reorder", reorder_item);
  app.add("POST", "/api/sort_children_alpha", sort_children_alpha);
  app.add("POST", "/api/ai_sort_suggest", ai_sort_suggest);
  app.add("POST", "/api/apply_sort_order", apply_sort_order);
  app.add("POST", "/api/move", move_item);
}

}  // namespace ombrel::service
