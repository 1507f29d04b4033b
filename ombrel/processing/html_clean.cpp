// HTML cleaning and plain-text extraction over libxml2's HTML parser.
//
// Cleaning parses a tree with the parser's usual repairs (implied html, head
// and body, closed elements) and then reads it once, in document order:
// comments and discarded elements are skipped with everything inside them,
// elements outside the kept set are passed through (their children stand in
// their place) and kept elements are written with their rebuilt attributes.
// The tree itself is never edited. The output is written by our own
// serializer, because the form of the stored document is fixed here and
// libxml2's HTML writer differs from it (void elements, entity use). Walks
// are iterative: a deep tree from a hostile file must not exhaust the stack.
//
// Extraction needs no tree: it follows the same parser's events, which
// carry the same repairs, and so reads what a walk of the tree would read
// without building or freeing one.

#include "ombrel/processing/html_clean.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ombrel/core/file_read.h"
#include "ombrel/core/unicode.h"
#include "ombrel/processing/html_charset.h"

namespace ombrel {

namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

bool name_in(const char* name, std::initializer_list<const char*> names) {
  if (name == nullptr) return false;
  for (const char* n : names) {
    if (std::strcmp(name, n) == 0) return true;
  }
  return false;
}

bool name_in(const xmlNode* node, std::initializer_list<const char*> names) {
  return name_in(reinterpret_cast<const char*>(node->name), names);
}

bool is_element(const xmlNode* node) { return node->type == XML_ELEMENT_NODE; }

bool is_text(const xmlNode* node) {
  return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
}

std::string_view node_text(const xmlNode* node) {
  if (node->content == nullptr) return {};
  return reinterpret_cast<const char*>(node->content);
}

// Runs the HTML parser over `html` (valid UTF-8) with the handlers that
// `set_up` puts on its context; returns the tree those handlers built, if
// any. The text is already decoded, so a meta charset in it must not
// re-decode it.
template <typename SetUp>
DocPtr run_parser(std::string_view html, SetUp set_up) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  if (html.empty()) return nullptr;
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                      HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT | HTML_PARSE_IGNORE_ENC |
                      XML_PARSE_HUGE;
  if (html.size() > static_cast<std::size_t>(INT32_MAX)) html = html.substr(0, INT32_MAX);
  htmlParserCtxtPtr ctxt = htmlNewParserCtxt();
  if (ctxt == nullptr) return nullptr;
  set_up(ctxt);
  // The parser reads the caller's text in pieces, as it reads a file, and
  // lets go of what it has parsed: it never holds a copy of the whole text.
  struct Reader {
    std::string_view rest;
  } reader{html};
  auto read = [](void* context, char* buffer, int len) -> int {
    Reader& r = *static_cast<Reader*>(context);
    const std::size_t n = std::min(r.rest.size(), static_cast<std::size_t>(len < 0 ? 0 : len));
    std::memcpy(buffer, r.rest.data(), n);
    r.rest.remove_prefix(n);
    return static_cast<int>(n);
  };
  auto close = [](void*) -> int { return 0; };
  DocPtr doc(htmlCtxtReadIO(ctxt, read, close, &reader, nullptr, "UTF-8", options));
  htmlFreeParserCtxt(ctxt);
  return doc;
}

// The name the tree gives an element the parser reports as `tag`: the part
// after the prefix of a prefixed name ("o:p" gives "p"), as the tree builder
// splits it.
const char* local_name(const xmlChar* tag) {
  const char* name = reinterpret_cast<const char*>(tag);
  if (name == nullptr || name[0] == ':') return name;
  const char* colon = std::strchr(name, ':');
  return colon != nullptr && colon[1] != '\0' ? colon + 1 : name;
}

// Visits `root`'s subtree (root excluded) in document order without
// recursion. `enter` is called before a node's children and returns whether
// to descend into them; `leave` after them (elements only).
template <typename Enter, typename Leave>
void walk_children(xmlNode* root, Enter enter, Leave leave) {
  xmlNode* node = root->children;
  while (node != nullptr) {
    if (enter(node) && node->children != nullptr && is_element(node)) {
      node = node->children;
      continue;
    }
    if (is_element(node)) leave(node);
    while (node->next == nullptr) {
      node = node->parent;
      if (node == nullptr || node == root) return;
      leave(node);
    }
    node = node->next;
  }
}

xmlNode* doc_root(xmlDoc* doc) { return reinterpret_cast<xmlNode*>(doc); }

void append_escaped(std::string_view text, std::string* out) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      default:
        continue;
    }
    out->append(text.substr(run, i - run)).append(entity);
    run = i + 1;
  }
  out->append(text.substr(run));
}

/* Downlevel-revealed markers */

// Word's "Web page" exports wrap list numbers, column fillers and the like
// in downlevel-revealed conditional markers: "<![if !supportLists]>",
// "<![endif]>". A browser's tokenizer reads "<!" followed by "[" as a
// (bogus) comment that ends at the next '>', so it shows what stands
// between two markers and never the markers. libxml2's HTML parser keeps
// them as text. Before parsing, each such marker is therefore written as an
// empty comment, which gives the tree a browser builds; cleaning then drops
// it with the other comments and extraction reads nothing of it. Markup a
// browser would not read as a marker is left as it is: real comments, the
// raw text of script and style, and quoted attribute values.

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `s` holds `word` (lower-case ASCII) at `at`, in any case.
bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = s[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

// The position of the first '<' followed by `word` (lower-case ASCII, in
// any case) from `from` on; npos when there is none.
std::size_t find_tag_ci(std::string_view s, std::string_view word, std::size_t from) {
  for (std::size_t at = s.find('<', from); at != std::string_view::npos; at = s.find('<', at + 1)) {
    if (starts_with_ci(s, at + 1, word)) return at;
  }
  return std::string_view::npos;
}

// The position just after the tag that opens at `at`: its first '>' outside
// a quoted attribute value; npos when it never closes.
std::size_t tag_end(std::string_view s, std::size_t at) {
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '>') return i + 1;
    if (s[i] != '=') continue;
    std::size_t j = i + 1;
    while (j < s.size() && is_ascii_space(s[j])) ++j;
    if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
      const std::size_t close = s.find(s[j], j + 1);
      if (close == std::string_view::npos) return close;
      i = close;
    }
  }
  return std::string_view::npos;
}

// The name of the raw-text element (script or style) whose start tag opens
// at `at`, else empty.
std::string_view raw_text_element(std::string_view s, std::size_t at) {
  for (std::string_view name : {std::string_view("script"), std::string_view("style")}) {
    if (!starts_with_ci(s, at + 1, name)) continue;
    const std::size_t after = at + 1 + name.size();
    if (after == s.size() || is_ascii_space(s[after]) || s[after] == '>' || s[after] == '/') {
      return name;
    }
  }
  return {};
}

// `html` with every downlevel-revealed marker written as "<!---->". Returns
// `html` itself when it holds none; otherwise the text is built in *scratch.
std::string_view comment_downlevel_markers(std::string_view html, std::string* scratch) {
  if (html.find("<![") == std::string_view::npos) return html;
  scratch->clear();
  std::size_t copied = 0;  // html[0, copied) is in *scratch
  std::size_t at = html.find('<');
  while (at != std::string_view::npos && at + 1 < html.size()) {
    std::size_t next = at + 1;
    if (html.compare(at, 4, "<!--") == 0) {
      next = html.find("-->", at + 4);
      if (next == std::string_view::npos) break;  // the rest is a comment
      next += 3;
    } else if (html.compare(at, 3, "<![") == 0) {
      const std::size_t close = html.find('>', at + 3);
      if (close == std::string_view::npos) break;  // never closed: left as text
      if (scratch->empty()) scratch->reserve(html.size());
      scratch->append(html.substr(copied, at - copied)).append("<!---->");
      copied = next = close + 1;
    } else if (is_ascii_letter(html[at + 1]) || html[at + 1] == '/') {
      next = tag_end(html, at);
      if (next == std::string_view::npos) break;
      const std::string_view raw = html[at + 1] == '/' ? std::string_view() : raw_text_element(html, at);
      if (!raw.empty()) {
        next = find_tag_ci(html, std::string("/").append(raw), next);
        if (next == std::string_view::npos) break;
      }
    }
    at = html.find('<', next);
  }
  if (copied == 0) return html;
  scratch->append(html.substr(copied));
  return *scratch;
}

/* Cleaning */

// How the cleaner treats an element: skipped with its subtree, passed
// through (its children take its place) or written.
enum class Role { kDrop, kPass, kKeep };

bool in_cleaning_discard_set(const xmlNode* n) {
  return name_in(n, {"embed", "style", "iframe", "object", "script", "noscript"});
}

bool in_cleaning_keep_set(const xmlNode* n) {
  return name_in(n, {"b", "i", "p", "br", "em", "h1", "h2", "h3", "h4", "h5", "h6", "hr",
                     "li", "ol", "ul", "div", "pre", "body", "head", "html", "center",
                     "strong", "blockquote"});
}

// The parser does not know embed as a void element and nests what follows
// it, up to the end of the enclosing element, inside it; that goes with it.
Role cleaning_role(const xmlNode* n) {
  if (in_cleaning_discard_set(n)) return Role::kDrop;
  return in_cleaning_keep_set(n) ? Role::kKeep : Role::kPass;
}

// The first element named `name` below `root` in document order, not
// looking inside comments or the subtrees `skip` names.
template <typename Skip>
xmlNode* find_element(xmlNode* root, const char* name, Skip skip) {
  xmlNode* hit = nullptr;
  if (root == nullptr) return nullptr;
  walk_children(
      root,
      [&](xmlNode* n) {
        if (hit != nullptr || !is_element(n) || skip(n)) return false;
        if (std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0) {
          hit = n;
          return false;
        }
        return true;
      },
      [](xmlNode*) {});
  return hit;
}

bool dropped_when_cleaning(const xmlNode* n) { return cleaning_role(n) == Role::kDrop; }

// Concatenated text of the text nodes below `node`, outside dropped subtrees.
std::string inner_text(xmlNode* node) {
  std::string text;
  walk_children(
      node,
      [&](xmlNode* n) {
        if (is_text(n)) text += node_text(n);
        return is_element(n) && !dropped_when_cleaning(n);
      },
      [](xmlNode*) {});
  return text;
}

// The value of the attribute `name` (empty when absent); `scratch` holds it
// when it is not one text node, so the common case copies nothing.
std::string_view attribute_value(const xmlAttr* a, std::string* scratch) {
  const xmlNode* c = a->children;
  if (c == nullptr) return {};
  if (c->next == nullptr) return c->content != nullptr ? node_text(c) : std::string_view();
  scratch->clear();
  for (; c != nullptr; c = c->next) {
    if (c->content != nullptr) scratch->append(reinterpret_cast<const char*>(c->content));
  }
  return *scratch;
}

const xmlAttr* find_attribute(const xmlNode* node, const char* name) {
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    if (a->ns == nullptr && std::strcmp(reinterpret_cast<const char*>(a->name), name) == 0) {
      return a;
    }
  }
  return nullptr;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Whether the ASCII text `s` holds `word` (lower case) in any ASCII case.
bool ascii_icontains(std::string_view s, std::string_view word) {
  if (word.size() > s.size()) return false;
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i) {
    if (ascii_iequal(s.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string space_pattern(const char* body) {
  // Each '~' in `body` stands for one character of the whitespace set.
  std::string pattern;
  const std::string space = std::string("[") + kSpaceClass + "]";
  for (const char* p = body; *p != '\0'; ++p) {
    if (*p == '~') {
      pattern += space;
    } else {
      pattern += *p;
    }
  }
  return pattern;
}

const Regex& text_align_pattern() {
  static const Regex re(space_pattern("text-align~*:~*(center|right|justify)"), PCRE2_CASELESS);
  return re;
}

const Regex& font_family_pattern() {
  static const Regex re(space_pattern("font-family~*:~*'?([^;'\"]*)"), PCRE2_CASELESS);
  return re;
}

// Searches `style` with `re` (caseless). A pure-ASCII style without the
// pattern's property name cannot match, which spares most regex runs.
bool style_search(const Regex& re, std::string_view property, std::string_view style,
                  RegexMatch* m) {
  if (is_ascii(style) && !ascii_icontains(style, property)) return false;
  return re.search(style, m);
}

// Appends `word` in lower case; ASCII words (all the alignment keywords the
// patterns take) without a case-mapping call.
void append_lower(std::string_view word, std::string* out) {
  if (!is_ascii(word)) {
    out->append(to_lower(word));
    return;
  }
  for (char c : word) out->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

// Appends the alignment an element keeps ("center", "right", "justify"),
// nothing for none. Returns whether it appended.
bool append_alignment(const xmlNode* node, std::string* value, std::string* scratch) {
  if (const xmlAttr* a = find_attribute(node, "style")) {
    const std::string_view style = attribute_value(a, scratch);
    RegexMatch m;
    if (style_search(text_align_pattern(), "text-align", style, &m)) {
      append_lower(m.group(style, 1), value);
      return true;
    }
  }
  if (const xmlAttr* a = find_attribute(node, "align")) {
    // Only ASCII letters lower-case to these words.
    const std::string_view align = attribute_value(a, scratch);
    for (const char* word : {"center", "right", "justify"}) {
      if (ascii_iequal(align, word)) {
        value->append(word);
        return true;
      }
    }
  }
  if (const xmlAttr* a = find_attribute(node, "class")) {
    const std::string_view classes = attribute_value(a, scratch);
    if (classes.find("centering") != std::string_view::npos) {
      for (std::string_view word : split_space(classes)) {
        if (word == "centering") {
          value->append("center");
          return true;
        }
      }
    }
  }
  return false;
}

// Writes the one attribute a kept element keeps: a style of its alignment
// and font family, when it has either.
void append_clean_attributes(const xmlNode* node, std::string* out, std::string* value,
                             std::string* scratch) {
  if (node->properties == nullptr) return;
  value->clear();
  if (append_alignment(node, value, scratch)) value->insert(0, "text-align: ");
  if (const xmlAttr* a = find_attribute(node, "style")) {
    const std::string_view style = attribute_value(a, scratch);
    RegexMatch m;
    if (style_search(font_family_pattern(), "font-family", style, &m)) {
      const std::string_view family = strip_space(m.group(style, 1));
      if (!family.empty()) {
        if (!value->empty()) value->append("; ");
        value->append("font-family: '").append(family).push_back('\'');
      }
    }
  }
  if (value->empty()) return;
  out->append(" style=\"");
  append_escaped(*value, out);
  out->push_back('"');
}

// Whether cleaning leaves `node` any child: text, a kept element, or a
// passed-through element that itself keeps one.
bool keeps_children(xmlNode* node) {
  bool found = false;
  walk_children(
      node,
      [&](xmlNode* n) {
        if (found || n->type == XML_COMMENT_NODE) return false;
        if (!is_element(n)) {
          found = true;
          return false;
        }
        const Role role = cleaning_role(n);
        if (role == Role::kKeep) found = true;
        return role == Role::kPass;
      },
      [](xmlNode*) {});
  return found;
}

// Writes cleaned nodes in the stored form, one node at a time: enter() as
// a walk in document order reaches a node (true: its children are to be
// walked), leave() after its children (elements only). With `drop_heads`,
// head elements are left out with their content.
//
// A paragraph is never written inside an element that a p start tag ends
// (p, b, i, h1-h6): the parser ends them at a p start tag, but not at a
// prefixed one (Word's "o:p"), and such a nesting would not read back as
// written (the parser, and every browser for an outer p, ends the outer
// element there and its end tag makes an extra paragraph, so what follows
// loses its paragraph and its style). Such a p is passed through.
//
// REQUIRES: a node is entered only once it has all the children it will
// have, or at least one of them (an element still being parsed): whether an
// element has children at all decides how it is written.
class CleanWriter {
 public:
  CleanWriter(bool drop_heads, std::string* out) : drop_heads_(drop_heads), out_(out) {}

  bool enter(xmlNode* n) {
    if (is_text(n)) {
      append_escaped(node_text(n), out_);
      return false;
    }
    if (!is_element(n)) return false;  // comments are gone; PIs and the like are not content
    if (!written(n)) {
      // Passed through, an inner p included; a dropped head is skipped whole.
      if (drop_heads_ && name_in(n, {"head"})) return false;
      return cleaning_role(n) != Role::kDrop;
    }
    if (n->children != nullptr && name_in(n, {"p", "b", "i", "h1", "h2", "h3", "h4", "h5", "h6"})) {
      ended_by_p_.push_back(n);
    }
    out_->push_back('<');
    out_->append(reinterpret_cast<const char*>(n->name));
    append_clean_attributes(n, out_, &value_, &scratch_);
    if (short_form(n)) {
      out_->append("/>");
      return false;
    }
    out_->push_back('>');
    if (n->children == nullptr) {
      out_->append("</").append(reinterpret_cast<const char*>(n->name)).push_back('>');
      return false;
    }
    return true;
  }

  void leave(xmlNode* n) {
    if (n->children != nullptr && written(n) && !short_form(n)) {
      out_->append("</").append(reinterpret_cast<const char*>(n->name)).push_back('>');
    }
    if (!ended_by_p_.empty() && ended_by_p_.back() == n) ended_by_p_.pop_back();
  }

  // Writes the cleaned children of `root`.
  void write_children(xmlNode* root) {
    walk_children(
        root, [&](xmlNode* n) { return enter(n); }, [&](xmlNode* n) { leave(n); });
  }

  // Writes `node` and its subtree, as a walk of its parent would.
  void write_subtree(xmlNode* node) {
    if (enter(node) && node->children != nullptr && is_element(node)) write_children(node);
    if (is_element(node)) leave(node);
  }

 private:
  bool written(xmlNode* n) const {
    if (cleaning_role(n) != Role::kKeep || (drop_heads_ && name_in(n, {"head"}))) return false;
    return ended_by_p_.empty() || ended_by_p_.back() == n || !name_in(n, {"p"});
  }

  // br and hr are written in their short form when cleaning leaves them
  // nothing inside (the parser never gives them children of their own).
  static bool short_form(xmlNode* n) {
    return name_in(n, {"br", "hr"}) && (n->children == nullptr || !keeps_children(n));
  }

  bool drop_heads_;
  std::string* out_;
  std::string value_;
  std::string scratch_;
  std::vector<xmlNode*> ended_by_p_;  // open written elements a p start tag ends
};

// The title element of the cleaned document: the text of the first title in
// the first head below `root`, stripped and escaped; empty when blank.
std::string title_element(xmlNode* root) {
  xmlNode* head = find_element(root, "head", dropped_when_cleaning);
  if (head == nullptr) return "";
  xmlNode* t = find_element(head, "title", dropped_when_cleaning);
  if (t == nullptr) return "";
  const std::string title_text = inner_text(t);
  const std::string_view title = strip_space(title_text);
  if (title.empty()) return "";
  std::string element = "<title>";
  append_escaped(title, &element);
  element += "</title>";
  return element;
}

/* Cleaning while the parser builds the tree */

// A large document's tree is many times the size of its text. So while the
// parser builds it, cleaning writes the body's content as it is completed
// and frees each written node: the tree never holds more than the elements
// still open, with a few children each.
//
// The tree is built by libxml2's own builder, whose decisions (which
// whitespace is a text node, where text joins the text before it) look at
// the last children of the element being built: of each open element the
// last child that is not a comment, and the comments after it, are kept.
// Nodes are written with the same CleanWriter calls, in the same order, as
// a walk of the whole tree makes, so the output is the same. Written nodes
// carry a mark in `_private`, which the builder leaves alone.
//
// The work is done at the end of an element, at most once every
// kStreamEvery ends (a walk down the open elements each time), and once more
// when the parse is over. A document without a body element is cleaned
// from its whole tree afterwards, as before.
struct StreamingClean {
  static constexpr int kStreamEvery = 256;

  xmlSAXHandler sax{};           // the builder's handlers, ours beside them
  std::string* out = nullptr;
  std::string_view start;        // the text before the title
  CleanWriter writer{false, nullptr};
  xmlNode* body = nullptr;       // set once the body is streamed
  std::size_t title_at = 0;      // where a title found only later goes
  bool title_written = false;
  std::vector<xmlNode*> entered;  // body, then the open elements entered below it
  std::vector<bool> descended;    // whether each entered element's children are written
  std::vector<xmlNode*> chain;    // scratch: the open elements below the body
  int ends = 0;

  static char entered_mark;
  static char done_mark;

  static bool done(const xmlNode* n) { return n->_private == &done_mark; }

  // Starts streaming when the body exists: writes the head.
  void engage(xmlNode* root) {
    body = find_element(root, "body", dropped_when_cleaning);
    if (body == nullptr) return;
    out->append(start);
    const std::string title = title_element(root);
    title_written = !title.empty() || find_element(root, "head", dropped_when_cleaning) != nullptr;
    title_at = out->size();
    out->append(title).append("</head><body>");
    entered.assign(1, body);
    descended.assign(1, true);
    body->_private = &entered_mark;
  }

  // Writes the children of `parent` before `stop` that are not written yet;
  // all of them are complete.
  void write_complete_children(xmlNode* parent, xmlNode* stop) {
    for (xmlNode* c = parent->children; c != nullptr && c != stop; c = c->next) {
      if (done(c)) continue;
      writer.write_subtree(c);
      c->_private = &done_mark;
    }
  }

  // Frees the written children of the open element `parent`, but its last
  // child that is not a comment and the comments after it.
  static void free_done_children(xmlNode* parent) {
    xmlNode* tail = parent->last;
    while (tail != nullptr && tail->type == XML_COMMENT_NODE) tail = tail->prev;
    for (xmlNode* c = parent->children; c != nullptr && c != tail;) {
      xmlNode* next = c->next;
      if (done(c)) {
        xmlUnlinkNode(c);
        xmlFreeNode(c);
      }
      c = next;
    }
  }

  // Writes what the tree has completed since the last time; `open` is the
  // element being built (null once the parse is over).
  void advance(xmlNode* open) {
    chain.clear();
    xmlNode* n = open;
    while (n != nullptr && n != body) {
      chain.push_back(n);
      n = n->parent;
    }
    if (n != body) chain.clear();  // the body is complete
    std::reverse(chain.begin(), chain.end());  // chain[k] is a child of entered[k]
    std::size_t keep = 1;
    while (keep < entered.size() && keep - 1 < chain.size() && entered[keep] == chain[keep - 1]) ++keep;
    // Elements entered before and complete now, deepest first.
    for (std::size_t k = entered.size(); k-- > keep;) {
      if (descended[k]) write_complete_children(entered[k], nullptr);
      writer.leave(entered[k]);
      entered[k]->_private = &done_mark;
    }
    entered.resize(keep);
    descended.resize(keep);
    // Down the elements still open.
    for (std::size_t level = keep - 1;; ++level) {
      if (!descended[level]) break;
      xmlNode* parent = entered[level];
      xmlNode* child = level < chain.size() ? chain[level] : nullptr;
      write_complete_children(parent, child);
      if (child != nullptr || parent != body || open != nullptr) free_done_children(parent);
      if (child == nullptr || child->children == nullptr) break;
      descended.push_back(writer.enter(child));
      entered.push_back(child);
      child->_private = &entered_mark;
    }
  }

  // Once the parse is over: the rest of the body, the end.
  void finish(xmlNode* root) {
    advance(nullptr);
    if (!title_written) {
      const std::string title = title_element(root);
      out->insert(title_at, title);
    }
  }
};

char StreamingClean::entered_mark;
char StreamingClean::done_mark;

StreamingClean& streaming_of(void* ctx) {
  return *static_cast<StreamingClean*>(static_cast<htmlParserCtxtPtr>(ctx)->_private);
}

void streaming_end(void* ctx, const xmlChar* tag) {
  auto* ctxt = static_cast<htmlParserCtxtPtr>(ctx);
  StreamingClean& c = streaming_of(ctx);
  c.sax.endElement(ctx, tag);
  if (++c.ends < StreamingClean::kStreamEvery || ctxt->myDoc == nullptr) return;
  c.ends = 0;
  if (c.body == nullptr) c.engage(doc_root(ctxt->myDoc));
  if (c.body != nullptr) c.advance(ctxt->node);
}

/* Extraction */

bool in_extraction_discard_set(const char* name) {
  return name_in(name, {"head", "link", "meta", "style", "script", "noscript"});
}

bool in_block_set(const char* name) {
  return name_in(name, {"p", "br", "dd", "dt", "h1", "h2", "h3", "h4", "h5", "h6", "li", "td",
                        "th", "tr", "div", "pre", "main", "aside", "footer", "header",
                        "article", "section", "blockquote"});
}

// Extraction reads the parser's events and builds no tree: a start or end
// event is an element's entry or exit in document order, and the character
// events between two other events are what the tree would hold as one text
// node (the tree builder joins them the same way). Comments and processing
// instructions are nodes of their own, so they end a text run; a doctype
// met in the content is not (the tree puts it at the top). Whitespace the
// tree builder would leave out reaches here as characters, which stripping
// takes off again.
//
// The text is that of the first body outside discarded subtrees, else of
// the whole document. Until a body opens, lines go to `whole`; inside it,
// to `body`; once it closes the parse stops, as nothing after it is read,
// and any event the parser still reports is ignored.
struct Extraction {
  std::string whole;
  std::string body;
  std::string* out = &whole;
  bool at_start = true;      // nothing written to *out yet
  std::string run;           // the current text run
  bool run_is_cdata = false;  // script and style content comes as CDATA blocks
  int depth = 0;             // open elements
  int skip_depth = 0;        // open elements of a discarded subtree
  int body_depth = -1;       // depth inside the body element, while in it
  bool found_body = false;
  bool done = false;
  std::size_t body_room = 0;  // room made for the body's text when it opens

  void add_line(std::string_view line) {
    if (!at_start) out->push_back('\n');
    out->append(line);
    at_start = false;
  }
  void end_run() {
    if (done || run.empty()) return;
    const std::string_view line = strip_space(run);
    if (!line.empty()) add_line(line);
    run.clear();
  }
  void add_text(const xmlChar* text, int len, bool cdata) {
    if (done || skip_depth > 0 || depth == 0 || len <= 0) return;
    if (cdata != run_is_cdata) end_run();
    run_is_cdata = cdata;
    run.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len));
  }
};

Extraction& extraction_of(void* ctx) {
  return *static_cast<Extraction*>(static_cast<htmlParserCtxtPtr>(ctx)->_private);
}

void extraction_start(void* ctx, const xmlChar* tag, const xmlChar**) {
  Extraction& x = extraction_of(ctx);
  if (x.done) return;
  x.end_run();
  ++x.depth;
  const char* name = local_name(tag);
  if (x.skip_depth > 0) {
    ++x.skip_depth;
    return;
  }
  if (!x.found_body && name != nullptr && std::strcmp(name, "body") == 0) {
    x.found_body = true;
    x.body_depth = 0;
    x.out = &x.body;
    x.out->reserve(x.body_room);
    x.at_start = true;
    return;
  }
  if (x.body_depth >= 0) ++x.body_depth;
  if (in_extraction_discard_set(name)) {
    x.skip_depth = 1;
    return;
  }
  if (in_block_set(name)) x.add_line("");
}

void extraction_end(void* ctx, const xmlChar* tag) {
  auto* ctxt = static_cast<htmlParserCtxtPtr>(ctx);
  Extraction& x = extraction_of(ctx);
  if (x.done) return;
  x.end_run();
  if (x.depth > 0) --x.depth;
  if (x.skip_depth > 0) {
    if (--x.skip_depth > 0) return;
  } else if (in_block_set(local_name(tag))) {
    x.add_line("");
  }
  if (x.body_depth >= 0 && x.body_depth-- == 0) {
    x.done = true;
    xmlStopParser(ctxt);
  }
}

void extraction_characters(void* ctx, const xmlChar* text, int len) {
  extraction_of(ctx).add_text(text, len, false);
}

void extraction_cdata(void* ctx, const xmlChar* text, int len) {
  extraction_of(ctx).add_text(text, len, true);
}

void extraction_comment(void* ctx, const xmlChar*) { extraction_of(ctx).end_run(); }

void extraction_instruction(void* ctx, const xmlChar*, const xmlChar*) {
  extraction_of(ctx).end_run();
}

// Rewrites CR LF and lone CR line ends of *text as LF, in place.
void to_universal_newlines(std::string* text) {
  if (text->find('\r') == std::string::npos) return;
  std::size_t w = 0;
  const std::size_t n = text->size();
  for (std::size_t r = 0; r < n; ++r) {
    const char c = (*text)[r];
    if (c == '\r') {
      (*text)[w++] = '\n';
      if (r + 1 < n && (*text)[r + 1] == '\n') ++r;
    } else {
      (*text)[w++] = c;
    }
  }
  text->resize(w);
}

}  // namespace

std::string clean_html(std::string_view html) {
  // Most documents are NFC already; they are parsed where they stand.
  std::string normalized;
  std::string_view text = html;
  if (!is_nfc(html)) {
    normalized = nfc(html);
    text = normalized;
  }
  std::string uncommented;
  text = comment_downlevel_markers(text, &uncommented);
  if (!uncommented.empty()) std::string().swap(normalized);

  static constexpr std::string_view kStart = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">";
  static constexpr std::string_view kEnd = "</body></html>";
  std::string out;
  // Room for the longest output there normally is, so that it is never
  // copied to grow; pages not written to take no memory.
  out.reserve(kStart.size() + text.size() + kEnd.size() + 64);
  StreamingClean streaming;
  streaming.out = &out;
  streaming.start = kStart;
  streaming.writer = CleanWriter(false, &out);
  DocPtr doc = run_parser(text, [&](htmlParserCtxtPtr ctxt) {
    streaming.sax = *ctxt->sax;
    ctxt->sax->endElement = streaming_end;
    ctxt->_private = &streaming;
  });
  if (doc == nullptr) {
    out += kStart;
    out += "</head><body>";
    out += kEnd;
    return out;
  }
  xmlNode* root = doc_root(doc.get());
  if (streaming.body == nullptr) streaming.engage(root);
  if (streaming.body != nullptr) {
    streaming.finish(root);
  } else {
    // No body means no body content: write what lies outside the head
    // (normally nothing), never the head's leftovers or an html element.
    out += kStart;
    out += title_element(root);
    out += "</head><body>";
    xmlNode* top = find_element(root, "html", dropped_when_cleaning);
    if (top == nullptr) top = root;
    CleanWriter(true, &out).write_children(top);
  }
  out += kEnd;
  return out;
}

std::string collapse_blank_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int blank_run = 0;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool keep = true;
    if (is_blank(line)) {
      ++blank_run;
      keep = blank_run <= 2;
    } else {
      blank_run = 0;
    }
    if (keep) {
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Trimmed where it stands rather than copied.
  const std::string_view kept = strip_space(out);
  const std::size_t from = static_cast<std::size_t>(kept.data() - out.data());
  out.resize(from + kept.size());
  out.erase(0, from);
  return out;
}

std::string extract_text_from_string(std::string_view html) {
  std::string repaired;
  if (!is_valid_utf8(html)) {
    repaired = to_valid_utf8(html);
    html = repaired;
  }
  std::string uncommented;
  html = comment_downlevel_markers(html, &uncommented);
  Extraction x;
  x.body_room = html.size();  // never copied to grow; unwritten room takes no memory
  run_parser(html, [&](htmlParserCtxtPtr ctxt) {
    // Only these events: with no document callbacks the parser builds no tree.
    std::memset(ctxt->sax, 0, sizeof(*ctxt->sax));
    ctxt->sax->startElement = extraction_start;
    ctxt->sax->endElement = extraction_end;
    ctxt->sax->characters = extraction_characters;
    ctxt->sax->cdataBlock = extraction_cdata;
    ctxt->sax->comment = extraction_comment;
    ctxt->sax->processingInstruction = extraction_instruction;
    ctxt->_private = &x;
  });
  x.end_run();
  return collapse_blank_lines(x.found_body ? x.body : x.whole);
}

std::string extract_text_from_file_text(std::string text) {
  to_universal_newlines(&text);
  return extract_text_from_string(text);
}

std::string extract_text_from_file_bytes(std::string bytes) {
  return extract_text_from_file_text(decode_html_file_bytes(std::move(bytes)));
}

bool extract_text(const std::string& path, std::string* text, std::string* error) {
  std::string bytes;
  if (!read_file_bytes(path, &bytes, error)) return false;
  *text = extract_text_from_file_bytes(std::move(bytes));
  return true;
}

}  // namespace ombrel
