// HTML cleaning and plain-text extraction over libxml2's HTML parser.
//
// The tree is parsed with the parser's usual repairs (implied html, head and
// body, closed elements) and then edited in place: nodes are removed,
// elements unwrapped (their children take their place) and attributes
// rebuilt. The output is written by our own serializer, because the form of
// the stored document is fixed here and libxml2's HTML writer differs from
// it (void elements, entity use). Walks are iterative: a deep tree from a
// hostile file must not exhaust the stack.

#include "ombrel/processing/html_clean.h"

#include <libxml/HTMLparser.h>
#include <libxml/SAX2.h>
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

namespace ombrel {

namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

bool name_in(const xmlNode* node, std::initializer_list<const char*> names) {
  const char* name = reinterpret_cast<const char*>(node->name);
  if (name == nullptr) return false;
  for (const char* n : names) {
    if (std::strcmp(name, n) == 0) return true;
  }
  return false;
}

bool is_element(const xmlNode* node) { return node->type == XML_ELEMENT_NODE; }

bool is_text(const xmlNode* node) {
  return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
}

std::string_view node_text(const xmlNode* node) {
  if (node->content == nullptr) return {};
  return reinterpret_cast<const char*>(node->content);
}

// The tree builder keeps only the local part of a prefixed tag name
// ("o:p" from Word becomes "p"), which would turn Word's empty markers into
// paragraphs. The parser reports the whole name to this callback, which puts
// it back on the new node, so "o:p" stays an element of its own.
void start_element_keeping_prefix(void* ctx, const xmlChar* name, const xmlChar** atts) {
  xmlSAX2StartElement(ctx, name, atts);
  auto* ctxt = static_cast<htmlParserCtxtPtr>(ctx);
  if (name != nullptr && std::strchr(reinterpret_cast<const char*>(name), ':') != nullptr &&
      ctxt->node != nullptr && ctxt->node->type == XML_ELEMENT_NODE) {
    xmlNodeSetName(ctxt->node, name);
    ctxt->node->ns = nullptr;
  }
}

// Parses `html` (valid UTF-8) into a tree; null only for an empty document.
// The text is already decoded, so a meta charset in it must not re-decode it.
DocPtr parse_html(std::string_view html) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  if (html.empty()) return nullptr;
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                      HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT | HTML_PARSE_IGNORE_ENC |
                      XML_PARSE_HUGE;
  if (html.size() > static_cast<std::size_t>(INT32_MAX)) html = html.substr(0, INT32_MAX);
  htmlParserCtxtPtr ctxt = htmlNewParserCtxt();
  if (ctxt == nullptr) return nullptr;
  ctxt->sax->startElement = start_element_keeping_prefix;
  DocPtr doc(htmlCtxtReadMemory(ctxt, html.data(), static_cast<int>(html.size()), nullptr,
                                "UTF-8", options));
  htmlFreeParserCtxt(ctxt);
  return doc;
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

// All nodes below `root` for which `pick` holds, in document order; the
// subtree of a picked node is not searched when `skip_inside` is set.
template <typename Pick>
std::vector<xmlNode*> collect(xmlNode* root, Pick pick, bool skip_inside) {
  std::vector<xmlNode*> found;
  if (root == nullptr) return found;
  walk_children(
      root,
      [&](xmlNode* n) {
        if (pick(n)) {
          found.push_back(n);
          return !skip_inside;
        }
        return true;
      },
      [](xmlNode*) {});
  return found;
}

void remove_node(xmlNode* node) {
  xmlUnlinkNode(node);
  xmlFreeNode(node);
}

// Replaces `node` by its children, in order.
void unwrap(xmlNode* node) {
  xmlNode* first = node->children;
  xmlNode* last = node->last;
  xmlNode* parent = node->parent;
  if (first != nullptr && parent != nullptr) {
    for (xmlNode* c = first; c != nullptr; c = c->next) c->parent = parent;
    first->prev = node->prev;
    if (node->prev != nullptr) {
      node->prev->next = first;
    } else {
      parent->children = first;
    }
    last->next = node->next;
    if (node->next != nullptr) {
      node->next->prev = last;
    } else {
      parent->last = last;
    }
    node->children = nullptr;
    node->last = nullptr;
    node->prev = nullptr;
    node->next = nullptr;
    node->parent = nullptr;
    xmlFreeNode(node);
    return;
  }
  remove_node(node);
}

xmlNode* doc_root(xmlDoc* doc) { return reinterpret_cast<xmlNode*>(doc); }

// The first element named `name` below `root`, in document order.
xmlNode* find_element(xmlNode* root, const char* name) {
  xmlNode* hit = nullptr;
  if (root == nullptr) return nullptr;
  walk_children(
      root,
      [&](xmlNode* n) {
        if (hit != nullptr) return false;
        if (is_element(n) && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0) {
          hit = n;
          return false;
        }
        return true;
      },
      [](xmlNode*) {});
  return hit;
}

// Concatenated text of the text nodes below `node`.
std::string inner_text(xmlNode* node) {
  std::string text;
  walk_children(
      node,
      [&](xmlNode* n) {
        if (is_text(n)) text += node_text(n);
        return true;
      },
      [](xmlNode*) {});
  return text;
}

std::string attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return std::string();
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

bool has_attribute(xmlNode* node, const char* name) {
  return xmlHasProp(node, reinterpret_cast<const xmlChar*>(name)) != nullptr;
}

void append_escaped(std::string_view text, std::string* out) {
  for (char c : text) {
    switch (c) {
      case '&':
        out->append("&amp;");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      default:
        out->push_back(c);
    }
  }
}

/* Cleaning */

bool in_cleaning_discard_set(const xmlNode* n) {
  return name_in(n, {"embed", "style", "iframe", "object", "script", "noscript"});
}

bool in_cleaning_keep_set(const xmlNode* n) {
  return name_in(n, {"b", "i", "p", "br", "em", "h1", "h2", "h3", "h4", "h5", "h6", "hr",
                     "li", "ol", "ul", "div", "pre", "body", "head", "html", "center",
                     "strong", "blockquote"});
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

// The alignment an element keeps ("center", "right", "justify" or empty).
std::string element_alignment(xmlNode* node) {
  const std::string style = attribute(node, "style");
  RegexMatch m;
  if (text_align_pattern().search(style, &m)) return to_lower(m.group(style, 1));
  const std::string align = to_lower(attribute(node, "align"));
  if (align == "center" || align == "right" || align == "justify") return align;
  const std::string classes = attribute(node, "class");
  for (std::string_view word : split_space(classes)) {
    if (word == "centering") return "center";
  }
  return std::string();
}

// The font family an element keeps (empty for none).
std::string element_font_family(xmlNode* node) {
  const std::string style = attribute(node, "style");
  RegexMatch m;
  if (!font_family_pattern().search(style, &m)) return std::string();
  return std::string(strip_space(m.group(style, 1)));
}

void rebuild_attributes(xmlNode* node) {
  const std::string align = has_attribute(node, "style") || has_attribute(node, "align") ||
                                    has_attribute(node, "class")
                                ? element_alignment(node)
                                : std::string();
  const std::string family =
      has_attribute(node, "style") ? element_font_family(node) : std::string();
  if (node->properties != nullptr) {
    xmlFreePropList(node->properties);
    node->properties = nullptr;
  }
  std::string style;
  if (!align.empty()) style = "text-align: " + align;
  if (!family.empty()) {
    if (!style.empty()) style += "; ";
    style += "font-family: '" + family + "'";
  }
  if (!style.empty()) {
    xmlNewProp(node, reinterpret_cast<const xmlChar*>("style"),
                   reinterpret_cast<const xmlChar*>(style.c_str()));
  }
}

void append_start_tag(xmlNode* node, std::string* out) {
  out->push_back('<');
  out->append(reinterpret_cast<const char*>(node->name));
  for (xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    out->push_back(' ');
    out->append(reinterpret_cast<const char*>(a->name));
    out->append("=\"");
    std::string value;
    for (xmlNode* c = a->children; c != nullptr; c = c->next) {
      if (c->content != nullptr) value += reinterpret_cast<const char*>(c->content);
    }
    append_escaped(value, out);
    out->push_back('"');
  }
}

// Writes the children of `root` in the stored form.
void serialize_children(xmlNode* root, std::string* out) {
  walk_children(
      root,
      [&](xmlNode* n) {
        if (is_text(n)) {
          append_escaped(node_text(n), out);
          return false;
        }
        if (!is_element(n)) return false;  // comments are gone; PIs and the like are not content
        append_start_tag(n, out);
        if (n->children == nullptr && name_in(n, {"br", "hr"})) {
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
        if (n->children != nullptr) {
          out->append("</").append(reinterpret_cast<const char*>(n->name)).push_back('>');
        }
      });
}

/* Extraction */

bool in_extraction_discard_set(const xmlNode* n) {
  return name_in(n, {"head", "link", "meta", "style", "script", "noscript"});
}

bool in_block_set(const xmlNode* n) {
  return name_in(n, {"p", "br", "dd", "dt", "h1", "h2", "h3", "h4", "h5", "h6", "li", "td",
                     "th", "tr", "div", "pre", "main", "aside", "footer", "header", "article",
                     "section", "blockquote"});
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
  const std::string text = nfc(html);
  DocPtr doc = parse_html(text);

  std::string title;
  std::string content;
  if (doc != nullptr) {
    xmlNode* root = doc_root(doc.get());
    for (xmlNode* n : collect(root, [](xmlNode* n) { return n->type == XML_COMMENT_NODE; }, true)) {
      remove_node(n);
    }
    // embed is a void element, but the parser does not know it and nests
    // everything that follows inside it; dropping it with that "content"
    // would lose the rest of the enclosing element. Its children stay.
    for (xmlNode* n :
         collect(root, [](xmlNode* n) { return is_element(n) && name_in(n, {"embed"}); }, false)) {
      unwrap(n);
    }
    for (xmlNode* n : collect(
             root, [](xmlNode* n) { return is_element(n) && in_cleaning_discard_set(n); }, true)) {
      remove_node(n);
    }
    if (xmlNode* head = find_element(root, "head")) {
      if (xmlNode* t = find_element(head, "title")) title = std::string(strip_space(inner_text(t)));
    }
    for (xmlNode* n : collect(
             root, [](xmlNode* n) { return is_element(n) && !in_cleaning_keep_set(n); }, false)) {
      unwrap(n);
    }
    for (xmlNode* n : collect(root, is_element, false)) rebuild_attributes(n);

    if (xmlNode* body = find_element(root, "body")) {
      serialize_children(body, &content);
    } else {
      // No body means no body content: write what lies outside the head
      // (normally nothing), never the head's leftovers or an html element.
      xmlNode* top = find_element(root, "html");
      if (top == nullptr) top = root;
      for (xmlNode* n : collect(top, [](xmlNode* n) { return is_element(n) && name_in(n, {"head"}); },
                                true)) {
        remove_node(n);
      }
      serialize_children(top, &content);
    }
  }

  std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">";
  if (!title.empty()) {
    out += "<title>";
    append_escaped(title, &out);
    out += "</title>";
  }
  out += "</head><body>";
  out += content;
  out += "</body></html>";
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
  return std::string(strip_space(out));
}

std::string extract_text_from_string(std::string_view html) {
  const std::string text = to_valid_utf8(html);
  DocPtr doc = parse_html(text);
  if (doc == nullptr) return std::string();
  xmlNode* root = doc_root(doc.get());
  for (xmlNode* n : collect(
           root, [](xmlNode* n) { return is_element(n) && in_extraction_discard_set(n); }, true)) {
    remove_node(n);
  }
  xmlNode* start = find_element(root, "body");
  if (start == nullptr) start = root;

  std::string joined;
  bool first = true;
  auto add_line = [&](std::string_view line) {
    if (!first) joined.push_back('\n');
    joined.append(line);
    first = false;
  };
  walk_children(
      start,
      [&](xmlNode* n) {
        if (is_text(n)) {
          std::string_view line = strip_space(node_text(n));
          if (!line.empty()) add_line(line);
          return false;
        }
        if (!is_element(n)) return false;
        if (in_block_set(n)) add_line("");
        return true;
      },
      [&](xmlNode* n) {
        if (in_block_set(n)) add_line("");
      });
  return collapse_blank_lines(joined);
}

std::string extract_text_from_file_bytes(std::string_view bytes) {
  return extract_text_from_string(to_universal_newlines(to_valid_utf8(bytes)));
}

bool extract_text(const std::string& path, std::string* text, std::string* error) {
  std::string bytes;
  if (!read_file_bytes(path, &bytes, error)) return false;
  *text = extract_text_from_file_bytes(bytes);
  return true;
}

}  // namespace ombrel
