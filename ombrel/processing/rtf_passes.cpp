// The working-tree passes of the RTF pipeline, over a libxml2 HTML tree.

#include "ombrel/processing/rtf_passes.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ombrel/core/unicode.h"

namespace ombrel {
namespace {

/* Tree helpers. */

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

bool is_element(const xmlNode* n, const char* name) {
  return n != nullptr && n->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

bool is_text(const xmlNode* n) {
  return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE;
}

// The next node after `n` in document order within `root` (depth first).
xmlNode* next_in_order(xmlNode* n, const xmlNode* root, bool enter = true) {
  if (enter && n->children != nullptr && n->type == XML_ELEMENT_NODE) return n->children;
  while (n != nullptr && n != root) {
    if (n->next != nullptr) return n->next;
    n = n->parent;
  }
  return nullptr;
}

// Elements called `name` below `root`, in document order.
std::vector<xmlNode*> elements_named(xmlNode* root, const char* name) {
  std::vector<xmlNode*> found;
  if (root == nullptr) return found;
  for (xmlNode* n = root->children; n != nullptr; n = next_in_order(n, root)) {
    if (is_element(n, name)) found.push_back(n);
  }
  return found;
}

// Text nodes below `root`, in document order.
std::vector<xmlNode*> text_nodes(xmlNode* root) {
  std::vector<xmlNode*> found;
  for (xmlNode* n = root->children; n != nullptr; n = next_in_order(n, root)) {
    if (is_text(n)) found.push_back(n);
  }
  return found;
}

bool has_descendant(xmlNode* root, const char* name) {
  for (xmlNode* n = root->children; n != nullptr; n = next_in_order(n, root)) {
    if (is_element(n, name)) return true;
  }
  return false;
}

std::string node_text(xmlNode* root) {
  std::string text;
  for (xmlNode* n = root->children; n != nullptr; n = next_in_order(n, root)) {
    if (is_text(n) && n->content != nullptr) text += reinterpret_cast<const char*>(n->content);
  }
  return text;
}

std::string get_attr(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, x(name));
  if (v == nullptr) return std::string();
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

bool has_attr(xmlNode* n, const char* name) { return xmlHasProp(n, x(name)) != nullptr; }

void set_attr(xmlNode* n, const char* name, const std::string& value) {
  xmlSetProp(n, x(name), x(value.c_str()));
}

void set_text(xmlNode* text_node, const std::string& value) {
  xmlNodeSetContentLen(text_node, x(value.c_str()), static_cast<int>(value.size()));
}

void remove_children(xmlNode* n) {
  xmlNode* child = n->children;
  while (child != nullptr) {
    xmlNode* next = child->next;
    xmlUnlinkNode(child);
    xmlFreeNode(child);
    child = next;
  }
}

// Moves every child of `from`, in order, to the end of `to`.
void move_children(xmlNode* from, xmlNode* to) {
  xmlNode* child = from->children;
  while (child != nullptr) {
    xmlNode* next = child->next;
    xmlUnlinkNode(child);
    xmlAddChild(to, child);  // may merge a text node into its neighbour
    child = next;
  }
}

void remove_node(xmlNode* n) {
  xmlUnlinkNode(n);
  xmlFreeNode(n);
}

void append_br(xmlNode* n) { xmlAddChild(n, xmlNewNode(nullptr, x("br"))); }

bool has_legacy_ancestor(xmlNode* n) {
  for (xmlNode* p = n->parent; p != nullptr; p = p->parent) {
    if (p->type == XML_ELEMENT_NODE && has_attr(p, "data-legacy-font")) return true;
  }
  return false;
}

// A paragraph holding a line break and text that is not blank.
bool is_stanza(xmlNode* p) { return has_descendant(p, "br") && !is_blank(node_text(p)); }

bool is_centered(xmlNode* p) {
  return get_attr(p, "style").find("text-align: center") != std::string::npos;
}

/* Serialisation. */

void append_escaped(std::string_view s, bool attribute, std::string* out) {
  for (char c : s) {
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '"':
        if (attribute) {
          *out += "&quot;";
          break;
        }
        *out += c;
        break;
      default:
        *out += c;
    }
  }
}

bool is_void_element(const char* name) {
  static const char* const kVoid[] = {"br", "hr", "img", "input", "meta", "link",
                                      "area", "base", "col", "embed", "source", "wbr"};
  for (const char* v : kVoid) {
    if (std::strcmp(name, v) == 0) return true;
  }
  return false;
}

// Writes the children of `root` as HTML with UTF-8 text; comments and other
// nodes that are neither elements nor text are left out.
std::string serialize_children(xmlNode* root) {
  std::string out;
  if (root == nullptr) return out;
  // Iterative walk; each element's closing tag is written when the walk
  // leaves it.
  xmlNode* n = root->children;
  while (n != nullptr) {
    bool enter = false;
    if (n->type == XML_ELEMENT_NODE) {
      const char* name = reinterpret_cast<const char*>(n->name);
      out += '<';
      out += name;
      for (xmlAttr* a = n->properties; a != nullptr; a = a->next) {
        out += ' ';
        out += reinterpret_cast<const char*>(a->name);
        out += "=\"";
        std::string raw = get_attr(n, reinterpret_cast<const char*>(a->name));
        append_escaped(raw, true, &out);
        out += '"';
      }
      out += '>';
      if (is_void_element(name)) {
        enter = false;
      } else if (n->children != nullptr) {
        enter = true;
      } else {
        out += "</";
        out += name;
        out += '>';
      }
    } else if (is_text(n) && n->content != nullptr) {
      append_escaped(reinterpret_cast<const char*>(n->content), false, &out);
    }
    if (enter) {
      n = n->children;
      continue;
    }
    // Leave finished elements, writing their closing tags.
    while (n != nullptr && n != root && n->next == nullptr) {
      n = n->parent;
      if (n != nullptr && n != root) {
        out += "</";
        out += reinterpret_cast<const char*>(n->name);
        out += '>';
      }
    }
    if (n == nullptr || n == root) break;
    n = n->next;
  }
  return out;
}

xmlNode* find_body(xmlDoc* doc) {
  xmlNode* root = xmlDocGetRootElement(doc);
  if (root == nullptr) return nullptr;
  for (xmlNode* n = root; n != nullptr; n = next_in_order(n, root)) {
    if (is_element(n, "body")) return n;
  }
  return nullptr;
}

/* Legacy-font marking. */

constexpr std::size_t kLegacyPrefix = 15;
constexpr std::size_t kLegacyMinPrefix = 10;

// Texts indexed by their first ten code points, each bucket in the order of
// the texts, so that a paragraph is compared only with texts that can match.
class PrefixIndex {
 public:
  explicit PrefixIndex(const std::vector<const std::string*>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::u32string cps = utf8_to_code_points(*texts[i]);
      if (cps.size() < kLegacyMinPrefix) continue;
      Entry e{cps.substr(0, kLegacyPrefix), i};
      buckets_[cps.substr(0, kLegacyMinPrefix)].push_back(std::move(e));
    }
  }

  // Index (in the texts given) of the first text matching `text`, or -1.
  long first_match(const std::u32string& text) const {
    if (text.size() < kLegacyMinPrefix) return -1;
    auto it = buckets_.find(text.substr(0, kLegacyMinPrefix));
    if (it == buckets_.end()) return -1;
    for (const Entry& e : it->second) {
      std::size_t n = std::min({kLegacyPrefix, text.size(), e.head.size()});
      if (n >= kLegacyMinPrefix && text.compare(0, n, e.head, 0, n) == 0) {
        return static_cast<long>(e.position);
      }
    }
    return -1;
  }

 private:
  struct Entry {
    std::u32string head;  // first fifteen code points
    std::size_t position;
  };
  std::unordered_map<std::u32string, std::vector<Entry>> buckets_;
};

void mark_legacy_paragraphs(const std::vector<xmlNode*>& paras, const LegacyTexts& legacy) {
  std::vector<const std::string*> texts;
  for (const auto& entry : legacy.entries()) texts.push_back(&entry.first);
  std::vector<const std::string*> centered;
  for (const std::string& t : legacy.centered) centered.push_back(&t);
  const PrefixIndex text_index(texts);
  const PrefixIndex centered_index(centered);
  for (xmlNode* p : paras) {
    std::string text = collapse_text(node_text(p));
    if (text.empty()) continue;
    std::u32string cps = utf8_to_code_points(text);
    long hit = text_index.first_match(cps);
    if (hit < 0) continue;
    set_attr(p, "data-legacy-font", legacy.entries()[static_cast<std::size_t>(hit)].second);
    if (centered_index.first_match(cps) >= 0) set_attr(p, "style", "text-align: center");
  }
}

/* Balarama, verses, line breaks, centring, sentinels. */

void convert_balarama(xmlNode* root) {
  for (xmlNode* t : text_nodes(root)) {
    if (t->content == nullptr || has_legacy_ancestor(t)) continue;
    std::string before(reinterpret_cast<const char*>(t->content));
    std::string after = balarama_to_iast(before);
    if (after != before) set_text(t, after);
  }
}

void mark_verses(const std::vector<xmlNode*>& paras, const TextSet& verses) {
  for (xmlNode* p : paras) {
    std::string text = collapse_text(node_text(p));
    if (!text.empty() && verses.count(text) > 0) set_attr(p, "data-verse", "1");
  }
}

void flatten_line_breaks(const std::vector<xmlNode*>& paras) {
  for (xmlNode* p : paras) {
    if (has_attr(p, "data-legacy-font") || is_stanza(p)) continue;
    for (xmlNode* br : elements_named(p, "br")) {
      xmlNode* space = xmlNewText(x(" "));
      xmlReplaceNode(br, space);
      xmlFreeNode(br);
    }
  }
}

void _apply_centering(const std::vector<xmlNode*>& paras, const TextSet& centered) {
  for (xmlNode* p : paras) {
    if (centered.count(collapse_text(node_text(p))) > 0) {
      set_attr(p, "style", "text-align: center");
      continue;
    }
    if (!is_stanza(p)) continue;
    std::string joined;
    bool first = true;
    for (xmlNode* t : text_nodes(p)) {
      if (!first) joined += '\n';
      first = false;
      if (t->content != nullptr) joined += reinterpret_cast<const char*>(t->content);
    }
    std::size_t start = 0;
    for (;;) {
      std::size_t lf = joined.find('\n', start);
      std::string piece =
          collapse_text(std::string_view(joined).substr(start, lf == std::string::npos ? lf : lf - start));
      if (!piece.empty() && centered.count(piece) > 0) {
        set_attr(p, "style", "text-align: center");
        break;
      }
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
  }
}

// True when `text` holds nothing but zero-width spaces, spaces, tabs, line
// feeds and carriage returns.
bool is_empty_paragraph_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 3, "\xE2\x80\x8B") == 0) {
      i += 3;
    } else if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r') {
      i += 1;
    } else {
      return false;
    }
  }
  return true;
}

void place_sentinels(const std::vector<xmlNode*>& paras) {
  for (xmlNode* p : paras) {
    if (!is_empty_paragraph_text(node_text(p))) continue;
    for (xmlNode* s = p->prev; s != nullptr; s = s->prev) {
      if (is_element(s, "p")) {
        set_attr(s, "data-para-break", "1");
        break;
      }
    }
    remove_children(p);
    append_br(p);
  }
}

/* Paragraph merge. */

const char* const kFunctionWords[] = {
    "a",     "an",      "as",      "at",     "by",      "if",     "in",    "of",    "on",
    "or",    "to",      "and",     "but",    "for",     "how",    "nor",   "the",   "who",
    "yet",   "from",    "into",    "like",   "over",    "than",   "that",  "this",  "upon",
    "what",  "when",    "with",    "about",  "after",   "among",  "since", "these", "those",
    "under", "until",   "where",   "which",  "while",   "whose",  "before", "though", "unless",
    "because", "between", "whether", "although",
};

bool is_function_word(std::string_view w) {
  for (const char* f : kFunctionWords) {
    if (w == f) return true;
  }
  return false;
}

bool is_terminal_char(char c) { return c == '.' || c == '!' || c == '?' || c == ';' || c == '|'; }

// Ends with . ! ? ; or | followed only by whitespace.
bool ends_terminal(std::string_view text) {
  std::string_view s = strip_space(text);
  return !s.empty() && is_terminal_char(s.back());
}

// `text` without a trailing run of the characters ' " ’ ” ) ].
std::string_view strip_closers(std::string_view text) {
  for (;;) {
    if (!text.empty() && (text.back() == '\'' || text.back() == '"' || text.back() == ')' ||
                          text.back() == ']')) {
      text.remove_suffix(1);
    } else if (text.size() >= 3 && (text.substr(text.size() - 3) == "\xE2\x80\x99" ||
                                    text.substr(text.size() - 3) == "\xE2\x80\x9D")) {
      text.remove_suffix(3);
    } else {
      return text;
    }
  }
}

// Begins with Q, q, A or a, a full stop and a whitespace character.
bool is_new_entry(std::string_view text) {
  if (text.size() < 3) return false;
  char c = text[0];
  if (c != 'Q' && c != 'q' && c != 'A' && c != 'a') return false;
  if (text[1] != '.') return false;
  std::u32string next = utf8_to_code_points(utf8_prefix(text.substr(2), 1));
  return !next.empty() && is_space(next[0]);
}

// The word stripped of ' " ’ ” . , ; : at both ends.
std::string_view strip_word_marks(std::string_view w) {
  auto mark_len_front = [](std::string_view s) -> std::size_t {
    if (s.empty()) return 0;
    char c = s.front();
    if (c == '\'' || c == '"' || c == '.' || c == ',' || c == ';' || c == ':') return 1;
    if (s.size() >= 3 && (s.substr(0, 3) == "\xE2\x80\x99" || s.substr(0, 3) == "\xE2\x80\x9D"))
      return 3;
    return 0;
  };
  auto mark_len_back = [](std::string_view s) -> std::size_t {
    if (s.empty()) return 0;
    char c = s.back();
    if (c == '\'' || c == '"' || c == '.' || c == ',' || c == ';' || c == ':') return 1;
    if (s.size() >= 3 && (s.substr(s.size() - 3) == "\xE2\x80\x99" ||
                          s.substr(s.size() - 3) == "\xE2\x80\x9D"))
      return 3;
    return 0;
  };
  while (std::size_t n = mark_len_front(w)) w.remove_prefix(n);
  while (std::size_t n = mark_len_back(w)) w.remove_suffix(n);
  return w;
}

// The last whitespace-separated word of `text`, found from its end.
std::string_view last_word(std::string_view text) {
  text = strip_space(text);
  std::size_t start = text.size();
  while (start > 0) {
    std::size_t b = start - 1;
    while (b > 0 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
    std::u32string cp = utf8_to_code_points(text.substr(b, start - b));
    if (!cp.empty() && is_space(cp[0])) break;
    start = b;
  }
  return text.substr(start);
}

bool starts_lower_case(std::string_view text) {
  std::u32string first = utf8_to_code_points(utf8_prefix(text, 1));
  return !first.empty() && u_isULowercase(static_cast<UChar32>(first[0]));
}

constexpr std::size_t kShortCompletion = 25;

// Whether a paragraph with text `text` may take part in a merge at all.
bool may_merge(xmlNode* p, const std::string& text) {
  return !has_attr(p, "data-legacy-font") && !has_attr(p, "data-verse") &&
         !has_attr(p, "data-para-break") && !is_blank(text) && !has_descendant(p, "br") &&
         !is_centered(p);
}

void _merge_broken_rtf_paras(xmlNode* root) {
  std::vector<xmlNode*> paras = elements_named(root, "p");
  // Texts and merge eligibility are kept beside the list: a merged
  // paragraph's text is its old text, a space and the next one's, and it stays
  // eligible (the next one had no line break), so a long run of merges does
  // not read the growing paragraph again.
  std::vector<std::string> texts;
  std::vector<bool> eligible;
  texts.reserve(paras.size());
  for (xmlNode* p : paras) {
    texts.push_back(node_text(p));
    eligible.push_back(may_merge(p, texts.back()));
  }
  std::size_t i = 0;
  std::size_t next_index = 1;
  while (next_index < paras.size()) {
    xmlNode* cur = paras[i];
    xmlNode* next = paras[next_index];
    if (cur->parent != next->parent || !eligible[i] || !eligible[next_index] ||
        !is_broken_paragraph_pair(texts[i], texts[next_index])) {
      i = next_index;
      ++next_index;
      continue;
    }
    xmlAddChild(cur, xmlNewText(x(" ")));
    move_children(next, cur);
    remove_node(next);
    texts[i] += ' ';
    texts[i] += texts[next_index];
    std::string().swap(texts[next_index]);
    ++next_index;
  }
}

/* Verse grouping and legacy styling. */

bool is_verse_line(xmlNode* p) {
  if (has_descendant(p, "br")) return false;
  if (has_attr(p, "data-verse")) return true;
  return is_centered(p) && code_point_count(node_text(p)) <= 120 && !has_descendant(p, "strong") &&
         !has_descendant(p, "b") && (has_descendant(p, "em") || has_descendant(p, "i"));
}

void _group_verse_lines(xmlNode* body) {
  std::vector<xmlNode*> paras = elements_named(body, "p");
  std::vector<bool> verse(paras.size());
  for (std::size_t k = 0; k < paras.size(); ++k) verse[k] = is_verse_line(paras[k]);
  std::size_t i = 0;
  while (i < paras.size()) {
    if (!verse[i]) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < paras.size() && verse[j]) ++j;
    for (std::size_t k = i + 1; k < j; ++k) {
      append_br(paras[i]);
      move_children(paras[k], paras[i]);
      remove_node(paras[k]);
    }
    i = j;
  }
}

void remove_blank_paragraphs(xmlNode* root) {
  for (xmlNode* p : elements_named(root, "p")) {
    if (has_descendant(p, "br") && is_blank(node_text(p))) remove_node(p);
  }
}

void style_legacy_paragraphs(xmlNode* root) {
  std::vector<xmlNode*> marked;
  for (xmlNode* n = root->children; n != nullptr; n = next_in_order(n, root)) {
    if (n->type == XML_ELEMENT_NODE && has_attr(n, "data-legacy-font")) marked.push_back(n);
  }
  for (xmlNode* n : marked) {
    std::string key = get_attr(n, "data-legacy-font");
    std::string style = get_attr(n, "style");
    std::string family = "font-family: " + legacy_display_family(key);
    set_attr(n, "style", style.empty() ? family : style + "; " + family);
    if (!is_private_use_key(key)) continue;
    for (xmlNode* t : text_nodes(n)) {
      if (t->content != nullptr) set_text(t, shift_to_private_use(reinterpret_cast<const char*>(t->content)));
    }
  }
}

}  // namespace

bool is_broken_paragraph_pair(std::string_view current_text, std::string_view next_text) {
  // rstrip / lstrip in the Unicode whitespace sense.
  std::string_view stripped_cur = strip_space(current_text);
  std::string_view current = current_text.substr(
      0, static_cast<std::size_t>(stripped_cur.data() - current_text.data()) + stripped_cur.size());
  std::string_view stripped_next = strip_space(next_text);
  std::string_view next = next_text.substr(static_cast<std::size_t>(stripped_next.data() - next_text.data()));
  if (current.empty() || next.empty()) return false;
  if (ends_terminal(current) || ends_terminal(strip_closers(current))) return false;
  if (starts_lower_case(next)) return true;
  const bool new_entry = is_new_entry(next);
  if (!new_entry && code_point_count(stripped_next) <= kShortCompletion &&
      ends_terminal(stripped_next)) {
    return true;
  }
  if (new_entry) return false;
  std::string last = to_lower(last_word(current));
  return is_function_word(strip_word_marks(last));
}

RtfReadings read_rtf_structure(std::string_view rtf) {
  RtfReadings r;
  r.centered = _get_rtf_centered_texts(rtf);
  r.legacy = _get_rtf_indevr_para_texts(rtf);
  r.verses = _get_rtf_verse_texts(rtf);
  return r;
}

std::string apply_rtf_passes(std::string_view html, const RtfReadings& readings) {
  const std::string input = to_valid_utf8(html);
  DocPtr doc(htmlReadMemory(input.data(), static_cast<int>(input.size()), nullptr, "UTF-8",
                            HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                HTML_PARSE_NONET));
  if (!doc) return "<html><body></body></html>";
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) return "<html><body></body></html>";
  xmlNode* body = find_body(doc.get());
  xmlNode* top = body != nullptr ? body : root;

  if (!readings.legacy.empty()) mark_legacy_paragraphs(elements_named(root, "p"), readings.legacy);
  convert_balarama(root);
  if (!readings.verses.empty()) mark_verses(elements_named(root, "p"), readings.verses);
  flatten_line_breaks(elements_named(root, "p"));
  if (!readings.centered.empty()) _apply_centering(elements_named(root, "p"), readings.centered);
  place_sentinels(elements_named(root, "p"));
  _merge_broken_rtf_paras(root);
  if (body != nullptr) _group_verse_lines(body);
  remove_blank_paragraphs(root);
  style_legacy_paragraphs(root);

  return "<html><body>" + serialize_children(top) + "</body></html>";
}

}  // namespace ombrel
