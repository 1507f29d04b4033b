// Reading the language model's analysis of a research question.

#include "service/research/question_analysis.h"

#include <stdexcept>
#include <unordered_set>

#include "ombrel/core/json_text.h"
#include "ombrel/core/log.h"
#include "ombrel/search/log_text.h"
#include "ombrel/core/unicode.h"

namespace ombrel::service {
namespace {

// Python's truth of a JSON value: null, false, 0, "" and empty containers
// are false.
bool truthy(const Json& v) {
  // Numbers are compared as doubles, so integer 0, unsigned 0 and 0.0 are all false. Binary and
  // discarded values fall to the default and count as true.
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

// The name Python gives the type of a parsed JSON value.
std::string json_type_name(const Json& v) {
  // Used only to name a type in error and warning texts; for example, an object member is reported
  // as "dict".
  switch (v.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    default:
      return "object";
  }
}

std::string replace_all(std::string s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
  return s;
}

// Entity terms: lower-cased, "_" made "-", not trimmed; items that are not
// text or are blank are dropped.
void append_entity_terms(const Json& list, std::vector<std::string>* terms) {
  for (const Json& item : list) {
    if (!item.is_string()) continue;
    const auto& s = item.get_ref<const std::string&>();
    if (is_blank(s)) continue;
    // Example: "Advaita_Vedanta" becomes "advaita-vedanta". " krsna " keeps its spaces, because
    // entity terms are not trimmed, unlike concepts and answer terms.
    terms->push_back(replace_all(to_lower(s), '_', '-'));
  }
}

// A list member of an entity object: missing or null is empty; any other
// value that is not a list is an error.
const Json* entity_list(const Json& entity, const char* name) {
  auto it = entity.find(name);
  // Null counts as absent, so "concepts": null gives no terms. A string or object here throws and
  // fails the whole parse.
  if (it == entity.end() || it->is_null()) return nullptr;
  if (!it->is_array()) {
    throw std::runtime_error(std::string("entity member \"") + name + "\" is a " +
                             json_type_name(*it) + ", not a list");
  }
  return &*it;
}

std::string entity_role(const Json& entity) {
  auto it = entity.find("role");
  // A missing or non-string role defaults to topic, and so does any unrecognised word. Example: "
  // Subject " is lowered and trimmed to "subject", while "agent" becomes "topic".
  if (it == entity.end() || !it->is_string()) return std::string(kRoleTopic);
  std::string role(strip_space(to_lower(it->get_ref<const std::string&>())));
  if (role == kRoleSubject || role == kRoleTopic || role == kRoleContext) return role;
  return std::string(kRoleTopic);
}

// Sets the group `key` (replacing an earlier one in its place) or appends it.
void put_group(std::vector<EntityGroup>* groups, EntityGroup group) {
  // The linear search keeps the first-seen position: a later group with the same key overwrites
  // the earlier one in place instead of moving to the end.
  for (EntityGroup& g : *groups) {
    if (g.key == group.key) {
      g = std::move(group);
      return;
    }
  }
  groups->push_back(std::move(group));
}

void read_entities(const Json& entities, std::vector<EntityGroup>* groups) {
  for (auto it = entities.begin(); it != entities.end(); ++it) {
    const Json& val = it.value();
    EntityGroup g;
    g.key = it.key();
    // An object entity contributes its variants then its concepts. A bare list is taken as terms
    // with role topic. Any other value (string, number, null) makes no group at all.
    if (val.is_object()) {
      if (const Json* v = entity_list(val, "variants")) append_entity_terms(*v, &g.terms);
      if (const Json* c = entity_list(val, "concepts")) append_entity_terms(*c, &g.terms);
      g.role = entity_role(val);
    } else if (val.is_array()) {
      append_entity_terms(val, &g.terms);
      g.role = std::string(kRoleTopic);
    } else {
      continue;
    }
    put_group(groups, std::move(g));
  }
}

void read_concepts(const Json& obj, std::vector<EntityGroup>* groups) {
  const Json* concepts = nullptr;
  auto sc = obj.find("standalone_concepts");
  // standalone_concepts is used when it is truthy. An empty or missing list falls back to a
  // top-level "concepts" member. A truthy value that is not a list, such as a string, yields no
  // concept groups.
  if (sc != obj.end() && truthy(*sc)) {
    concepts = &*sc;
  } else {
    auto c = obj.find("concepts");
    if (c != obj.end() && truthy(*c)) concepts = &*c;
  }
  if (concepts == nullptr || !concepts->is_array()) return;
  for (const Json& item : *concepts) {
    if (!item.is_string()) continue;
    const auto& s = item.get_ref<const std::string&>();
    if (is_blank(s)) continue;
    // Example: " Jnana_Yoga" gives the key "_concept_jnana-yoga" holding the single term
    // "jnana-yoga". A concept equal to an earlier one replaces that group through put_group.
    std::string norm = replace_all(std::string(strip_space(to_lower(s))), '_', '-');
    EntityGroup g;
    g.key = std::string(kConceptPrefix) + norm;
    g.terms.push_back(std::move(norm));
    g.role = std::string(kRoleTopic);
    put_group(groups, std::move(g));
  }
}

void read_answer_terms(const Json& obj, std::vector<std::string>* out) {
  auto it = obj.find("answer_terms");
  if (it == obj.end() || !it->is_array()) return;
  for (const Json& item : *it) {
    if (!item.is_string()) continue;
    const auto& s = item.get_ref<const std::string&>();
    if (is_blank(s)) continue;
    // Unlike group terms, answer terms keep underscores and duplicates.
    out->emplace_back(strip_space(to_lower(s)));
  }
}

void add_distinct(const std::string& term, std::unordered_set<std::string>* seen,
                  std::vector<std::string>* out) {
  if (seen->insert(term).second) out->push_back(term);
}

QuestionAnalysis read_object(const Json& obj) {
  QuestionAnalysis a;
  auto ent = obj.find("entities");
  // With no "entities" member the whole object is read as the entity map. A reply like {"krishna":
  // [...]} then still yields groups. In that case, list members such as standalone_concepts and
  // answer_terms also become topic entities.
  const Json& entities = ent != obj.end() ? *ent : obj;
  if (entities.is_object()) read_entities(entities, &a.entity_groups);
  read_concepts(obj, &a.entity_groups);
  read_answer_terms(obj, &a.answer_terms);

  std::unordered_set<std::string> seen;
  // Groups are read first, so name_terms follows group order: entity variants, entity concepts,
  // then standalone concepts. Each term is kept only at its first appearance.
  for (const EntityGroup& g : a.entity_groups) {
    for (const std::string& t : g.terms) add_distinct(t, &seen, &a.name_terms);
  }
  for (const EntityGroup& g : a.entity_groups) {
    // Only the first subject counts. With none, primary_subject stays empty and is logged as None.
    if (g.role == kRoleSubject) {
      a.primary_subject = g.key;
      break;
    }
  }
  log_info(kLogService, "primary_subject resolved: " +
                            (a.primary_subject ? *a.primary_subject : std::string("None")) +
                            " (roles=" + search::quoted_map(a.entity_roles()) + ")");
  return a;
}

// The text between the first and the second ``` fence, without a leading
// "json", trimmed.
std::string unfence(std::string_view text) {
  // Reached only when the text starts with ```, so substr(3) is in range. With no closing fence
  // the rest of the text is used, and the "json" check is case-sensitive. Example:
  // "```json\n{...}\n```" gives "{...}".
  std::string_view inner = text.substr(3);
  const std::size_t close = inner.find("```");
  if (close != std::string_view::npos) inner = inner.substr(0, close);
  if (inner.substr(0, 4) == "json") inner.remove_prefix(4);
  return std::string(strip_space(inner));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> QuestionAnalysis::entity_roles() const {
  std::vector<std::pair<std::string, std::string>> roles;
  roles.reserve(entity_groups.size());
  for (const EntityGroup& g : entity_groups) roles.emplace_back(g.key, g.role);
  return roles;
}

const EntityGroup* QuestionAnalysis::find_group(std::string_view key) const {
  for (const EntityGroup& g : entity_groups) {
    if (g.key == key) return &g;
  }
  return nullptr;
}

bool QuestionAnalysis::empty() const {
  return name_terms.empty() && entity_groups.empty() && answer_terms.empty() &&
         !primary_subject;
}

bool is_concept_group(std::string_view key) {
  // substr clamps to the key's length, so a key shorter than the prefix simply compares unequal.
  return key.substr(0, kConceptPrefix.size()) == kConceptPrefix;
}

QuestionAnalysis parse_analysis_reply(std::string_view reply_text, std::string_view stop_reason) {
  std::string text(strip_space(reply_text));
  if (text.empty()) {
    log_warning(kLogService, "Haiku returned empty text (stop=" +
                                 (stop_reason.empty() ? std::string("None") : std::string(stop_reason)) +
                                 ")");
    return QuestionAnalysis();
  }
  // Only a reply that begins with a fence is unfenced. A fence after leading prose is left in
  // place, and the parse then throws.
  if (text.compare(0, 3, "```") == 0) text = unfence(text);

  Json parsed;
  try {
    // The parse error is rethrown as std::runtime_error with a "reply is not JSON" prefix, as the
    // header states.
    parsed = Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw std::runtime_error(std::string("reply is not JSON: ") + e.what());
  }

  if (parsed.is_object()) return read_object(parsed);
  // A bare list is read as plain name terms: lower-cased but not trimmed, underscores kept, and
  // deduplicated. It gives no groups, roles or subject.
  if (parsed.is_array()) {
    QuestionAnalysis a;
    std::unordered_set<std::string> seen;
    for (const Json& item : parsed) {
      if (!item.is_string()) continue;
      const auto& s = item.get_ref<const std::string&>();
      if (is_blank(s)) continue;
      add_distinct(to_lower(s), &seen, &a.name_terms);
    }
    return a;
  }
  log_warning(kLogService, "Haiku returned unexpected JSON type: " + json_type_name(parsed));
  return QuestionAnalysis();
}

}  // namespace ombrel::service
