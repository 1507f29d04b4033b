// The HTML tree and the parser's events, as cleaning and extraction read
// them: one parse over libxml2's HTML parser, node tests, an iterative walk
// and the escaping of written text. Internal to the HTML processing sources.
//
// Pure functions over values; any thread.

#ifndef OMBREL_PROCESSING_HTML_TREE_H_
#define OMBREL_PROCESSING_HTML_TREE_H_

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::html {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Whether the name (of a node) is one of `names`.
bool name_in(const char* name, std::initializer_list<const char*> names);
bool name_in(const xmlNode* node, std::initializer_list<const char*> names);

inline bool is_element(const xmlNode* node) { return node->type == XML_ELEMENT_NODE; }

inline bool is_text(const xmlNode* node) {
  return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
}

inline std::string_view node_text(const xmlNode* node) {
  if (node->content == nullptr) return {};
  return reinterpret_cast<const char*>(node->content);
}

inline xmlNode* doc_root(xmlDoc* doc) { return reinterpret_cast<xmlNode*>(doc); }

// The byte range [begin, end) of one downlevel-revealed marker in a text.
struct MarkerRange {
  std::size_t begin;
  std::size_t end;
};

// Runs the HTML parser over `html` (valid UTF-8) with the handlers that
// `set_up` puts on its context; returns the tree those handlers built, if
// any (null for an empty text). The parser reads `html` with every range of
// `markers` (in order, not overlapping) replaced by an empty comment,
// "<!---->", as it goes: the text is never rewritten as a whole. The text
// is already decoded, so a meta charset in it must not re-decode it. The
// tree names a prefixed element by its local part, as libxml2 builds it:
// Word's "o:p" is a p element.
DocPtr run_parser(std::string_view html, const std::vector<MarkerRange>& markers,
                  const std::function<void(htmlParserCtxtPtr)>& set_up);

// The name the tree gives an element the parser reports as `tag`: the part
// after the prefix of a prefixed name ("o:p" gives "p"), as the tree builder
// splits it.
const char* local_name(const xmlChar* tag);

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

// Appends `text` with &, < and > escaped.
void append_escaped(std::string_view text, std::string* out);

// The places of the downlevel-revealed markers ("<![if ...]>",
// "<![endif]>") in `html`, in order (html_markers.cpp); run_parser reads
// each as "<!---->". Empty when it holds none.
std::vector<MarkerRange> downlevel_markers(std::string_view html);

// Writes the one attribute a kept element keeps: a style of its alignment
// and font family, when it has either (html_attributes.cpp). `value` and
// `scratch` are buffers the caller keeps between elements.
void append_clean_attributes(const xmlNode* node, std::string* out, std::string* value,
                             std::string* scratch);

}  // namespace ombrel::html

#endif  // OMBREL_PROCESSING_HTML_TREE_H_
