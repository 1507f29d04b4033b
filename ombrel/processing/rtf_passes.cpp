// RTF passes, the entry: parses pandoc's HTML into the working tree, runs
// the passes in their order and writes the tree out again as HTML.

#include "ombrel/processing/rtf_passes.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <string>

#include "ombrel/core/unicode.h"
#include "ombrel/processing/rtf_passes_internal.h"

namespace ombrel {

using namespace rtf_passes_detail;

namespace {

// With this deleter, every early return of apply_rtf_passes() frees the parsed tree.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

/* Serialisation. */

void append_escaped(std::string_view s, bool attribute, std::string* out) {
  // The escaped characters are all ASCII, so the bytes of multi-byte UTF-8 pass through unchanged.
  // A double quote is escaped only inside attribute values.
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

// Void elements get no closing tag, and their children are never entered.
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
        // A non-void element without children is closed at once, as in "<p></p>".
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
    // Reaching `root` means every child has been written.
    if (n == nullptr || n == root) break;
    n = n->next;
  }
  return out;
}

xmlNode* find_body(xmlDoc* doc) {
  xmlNode* root = xmlDocGetRootElement(doc);
  if (root == nullptr) return nullptr;
  // Walks in document order, bounded by the root element; the first body found wins.
  for (xmlNode* n = root; n != nullptr; n = next_in_order(n, root)) {
    if (is_element(n, "body")) return n;
  }
  return nullptr;
}

}  // namespace

// The three readers are independent; each looks at the body stretch itself.
RtfReadings read_rtf_structure(std::string_view rtf) {
  RtfReadings r;
  r.centered = _get_rtf_centered_texts(rtf);
  r.legacy = _get_rtf_indevr_para_texts(rtf);
  r.verses = _get_rtf_verse_texts(rtf);
  return r;
}

std::string apply_rtf_passes(std::string_view html, const RtfReadings& readings) {
  // The parser is given valid UTF-8 and told so. The length is narrowed to int for the libxml2
  // call.
  const std::string input = to_valid_utf8(html);
  DocPtr doc(htmlReadMemory(input.data(), static_cast<int>(input.size()), nullptr, "UTF-8",
                            HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                HTML_PARSE_NONET));
  // An empty document is the result when parsing yields no tree.
  if (!doc) return "<html><body></body></html>";
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) return "<html><body></body></html>";
  xmlNode* body = find_body(doc.get());
  // Output wraps the children of the body, or of the root element when there is no body.
  xmlNode* top = body != nullptr ? body : root;

  // The order matters. Legacy matching needs raw text, so it runs before Balarama conversion,
  // while verse matching needs converted text and runs after it. The sentinels run before the
  // merge so that data-para-break blocks joins across empty paragraphs. Verse grouping runs only
  // when a body exists.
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
