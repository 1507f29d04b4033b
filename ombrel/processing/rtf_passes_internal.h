// RTF passes, inside: what the pass sources share. The working-tree helpers
// over libxml2's HTML nodes (walks in document order, attributes, moving and
// removing nodes) and the passes that apply_rtf_passes() runs, declared in
// the order it runs them. Only the pass sources include this header; the
// rest of the pipeline uses rtf_passes.h.
//
// A working tree belongs to one call: no pass shares it with another thread.

#ifndef OMBREL_PROCESSING_RTF_PASSES_INTERNAL_H_
#define OMBREL_PROCESSING_RTF_PASSES_INTERNAL_H_

#include <libxml/tree.h>

#include <cstring>
#include <string>
#include <vector>

#include "ombrel/processing/rtf_legacy_fonts.h"
#include "ombrel/processing/rtf_passes.h"

namespace ombrel::rtf_passes_detail {

/* Working-tree helpers. */

inline const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

inline bool is_element(const xmlNode* n, const char* name) {
  return n != nullptr && n->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

inline bool is_text(const xmlNode* n) {
  return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE;
}

// The next node after `n` in document order within `root` (depth first).
inline xmlNode* next_in_order(xmlNode* n, const xmlNode* root, bool enter = true) {
  if (enter && n->children != nullptr && n->type == XML_ELEMENT_NODE) return n->children;
  while (n != nullptr && n != root) {
    if (n->next != nullptr) return n->next;
    n = n->parent;
  }
  return nullptr;
}

// Elements called `name` below `root`, in document order.
inline std::vector<xmlNode*> elements_named(xmlNode* root, const char* name) {
  std::vector<xmlNode*> found;
  if (root == nullptr) return found;
  for (xmlNode* n = root->children; n != nullptr; n = next_in_order(n, root)) {
    if (is_element(n, name)) found.push_back(n);
  }
  return found;
}

// Text nodes below `root`, in document order.
inline std::vector<xmlNode*> text_nodes(xmlNode* root) {
  std::vector<xmlNode*> found;
  for (xmlNode* n = root->children; n != nullptr; n = next_in_order(n, root)) {
    if (is_text(n)) found.push_back(n);
  }
  return found;
}

inline bool has_descendant(xmlNode* root, const char* name) {
  for (xmlNode* n = root->children; n != nullptr; n = next_in_order(n, root)) {
    if (is_element(n, name)) return true;
  }
  return false;
}

inline std::string node_text(xmlNode* root) {
  std::string text;
  for (xmlNode* n = root->children; n != nullptr; n = next_in_order(n, root)) {
    if (is_text(n) && n->content != nullptr) text += reinterpret_cast<const char*>(n->content);
  }
  return text;
}

inline std::string get_attr(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, x(name));
  if (v == nullptr) return std::string();
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

inline bool has_attr(xmlNode* n, const char* name) { return xmlHasProp(n, x(name)) != nullptr; }

inline void set_attr(xmlNode* n, const char* name, const std::string& value) {
  xmlSetProp(n, x(name), x(value.c_str()));
}

inline void set_text(xmlNode* text_node, const std::string& value) {
  xmlNodeSetContentLen(text_node, x(value.c_str()), static_cast<int>(value.size()));
}

inline void remove_children(xmlNode* n) {
  xmlNode* child = n->children;
  while (child != nullptr) {
    xmlNode* next = child->next;
    xmlUnlinkNode(child);
    xmlFreeNode(child);
    child = next;
  }
}

// Moves every child of `from`, in order, to the end of `to`.
inline void move_children(xmlNode* from, xmlNode* to) {
  xmlNode* child = from->children;
  while (child != nullptr) {
    xmlNode* next = child->next;
    xmlUnlinkNode(child);
    xmlAddChild(to, child);  // may merge a text node into its neighbour
    child = next;
  }
}

inline void remove_node(xmlNode* n) {
  xmlUnlinkNode(n);
  xmlFreeNode(n);
}

inline void append_br(xmlNode* n) { xmlAddChild(n, xmlNewNode(nullptr, x("br"))); }

// A paragraph whose style centres it.
inline bool is_centered(xmlNode* p) {
  return get_attr(p, "style").find("text-align: center") != std::string::npos;
}

/* Before the merge (rtf_marking.cpp). */

// Gives each paragraph whose text begins as a text of `legacy` that text's
// font key in data-legacy-font, and centres it when its text also begins as
// one of the centred legacy texts.
void mark_legacy_paragraphs(const std::vector<xmlNode*>& paras, const LegacyTexts& legacy);
// Turns Balarama-encoded text into IAST everywhere but inside legacy-font
// paragraphs.
void convert_balarama(xmlNode* root);
// Sets data-verse on the paragraphs whose collapsed text is one of `verses`.
void mark_verses(const std::vector<xmlNode*>& paras, const TextSet& verses);
// Replaces line breaks by spaces, except in legacy-font paragraphs and stanzas.
void flatten_line_breaks(const std::vector<xmlNode*>& paras);
// Centres the paragraphs whose text, or one line of a stanza, is one of
// `centered`.
void _apply_centering(const std::vector<xmlNode*>& paras, const TextSet& centered);
// Empties each blank paragraph down to one line break and sets
// data-para-break on the paragraph before it, where the merge stops.
void place_sentinels(const std::vector<xmlNode*>& paras);

/* The paragraph merge (rtf_merge.cpp). */

// Joins, with a space, each run of sibling paragraphs that
// is_broken_paragraph_pair() reads as one paragraph. Marked, centred, blank
// and broken paragraphs take no part.
void _merge_broken_rtf_paras(xmlNode* root);

/* After the merge (rtf_finishing.cpp). */

// Folds each run of verse lines of `body` into its first paragraph, the lines
// separated by line breaks.
void _group_verse_lines(xmlNode* body);
// Removes the paragraphs holding a line break and only blank text.
void remove_blank_paragraphs(xmlNode* root);
// Adds its font's display family to the style of each legacy-font element,
// and moves the text of a private-use font into the private-use area.
void style_legacy_paragraphs(xmlNode* root);

}  // namespace ombrel::rtf_passes_detail

#endif  // OMBREL_PROCESSING_RTF_PASSES_INTERNAL_H_
