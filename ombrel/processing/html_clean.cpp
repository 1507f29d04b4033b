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
  DocPtr doc(htmlCtxtReadMemory(ctxt, html.data(), static_cast<int>(html.size()), nullptr,
                                "UTF-8", options));
  htmlFreeParserCtxt(ctxt);
  return doc;
}

// Parses `html` (valid UTF-8) into a tree; null only for an empty document.
// The tree names a prefixed element by its local part, as libxml2 builds
// it: Word's "o:p" is a p element.
DocPtr parse_html(std::string_view html) {
  return run_parser(html, [](htmlParserCtxtPtr) {});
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

// Writes the cleaned children of `root` in the stored form; with
// `drop_heads`, head elements are left out with their content.
//
// A paragraph is never written inside an element that a p start tag ends
// (p, b, i, h1-h6): the parser ends them at a p start tag, but not at a
// prefixed one (Word's "o:p"), and such a nesting would not read back as
// written (the parser, and every browser for an outer p, ends the outer
// element there and its end tag makes an extra paragraph, so what follows
// loses its paragraph and its style). Such a p is passed through.
void serialize_clean_children(xmlNode* root, bool drop_heads, std::string* out) {
  std::string value;
  std::string scratch;
  std::vector<xmlNode*> ended_by_p;  // open written elements a p start tag ends
  auto written = [&](xmlNode* n) {
    if (cleaning_role(n) != Role::kKeep || (drop_heads && name_in(n, {"head"}))) return false;
    return ended_by_p.empty() || ended_by_p.back() == n || !name_in(n, {"p"});
  };

  // br and hr are written in their short form when cleaning leaves them
  // nothing inside (the parser never gives them children of their own).
  auto short_form = [&](xmlNode* n) {
    return name_in(n, {"br", "hr"}) && (n->children == nullptr || !keeps_children(n));
  };
  walk_children(
      root,
      [&](xmlNode* n) {
        if (is_text(n)) {
          append_escaped(node_text(n), out);
          return false;
        }
        if (!is_element(n)) return false;  // comments are gone; PIs and the like are not content
        if (!written(n)) {
          // Passed through, an inner p included; a dropped head is skipped whole.
          if (drop_heads && name_in(n, {"head"})) return false;
          return cleaning_role(n) != Role::kDrop;
        }
        if (n->children != nullptr &&
            name_in(n, {"p", "b", "i", "h1", "h2", "h3", "h4", "h5", "h6"})) {
          ended_by_p.push_back(n);
        }
        out->push_back('<');
        out->append(reinterpret_cast<const char*>(n->name));
        append_clean_attributes(n, out, &value, &scratch);
        if (short_form(n)) {
          out->append("/>");
          return false;
        }
        out->push_back('>');
        if (n->children == nullptr) {
          out->append("</").append(reinterpret_cast<const char*>(n->name)).push_back('>');
          return false;
        }
        return true;
      },
      [&](xmlNode* n) {
        if (n->children != nullptr && written(n) && !short_form(n)) {
          out->append("</").append(reinterpret_cast<const char*>(n->name)).push_back('>');
        }
        if (!ended_by_p.empty() && ended_by_p.back() == n) ended_by_p.pop_back();
      });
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

std::string to_universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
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
  DocPtr doc = parse_html(text);

  static constexpr std::string_view kStart = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">";
  static constexpr std::string_view kEnd = "</body></html>";
  std::string out;
  out.reserve(kStart.size() + text.size() / 2 + kEnd.size() + 64);
  out += kStart;
  if (doc == nullptr) {
    out += "</head><body>";
    out += kEnd;
    return out;
  }
  xmlNode* root = doc_root(doc.get());
  if (xmlNode* head = find_element(root, "head", dropped_when_cleaning)) {
    if (xmlNode* t = find_element(head, "title", dropped_when_cleaning)) {
      const std::string title_text = inner_text(t);
      const std::string_view title = strip_space(title_text);
      if (!title.empty()) {
        out += "<title>";
        append_escaped(title, &out);
        out += "</title>";
      }
    }
  }
  out += "</head><body>";
  if (xmlNode* body = find_element(root, "body", dropped_when_cleaning)) {
    serialize_clean_children(body, false, &out);
  } else {
    // No body means no body content: write what lies outside the head
    // (normally nothing), never the head's leftovers or an html element.
    xmlNode* top = find_element(root, "html", dropped_when_cleaning);
    if (top == nullptr) top = root;
    serialize_clean_children(top, true, &out);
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
  Extraction x;
  x.body_room = html.size() / 4;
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

std::string extract_text_from_file_bytes(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return extract_text_from_string(to_universal_newlines(bytes));
  return extract_text_from_string(to_universal_newlines(decode_html_file_bytes(bytes)));
}

bool extract_text(const std::string& path, std::string* text, std::string* error) {
  std::string bytes;
  if (!read_file_bytes(path, &bytes, error)) return false;
  *text = extract_text_from_file_bytes(bytes);
  return true;
}

}  // namespace ombrel
