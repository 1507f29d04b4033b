// RTF passes after the merge: verse lines grouped into one paragraph, blank
// paragraphs removed and legacy-font paragraphs given their display family.

#include <string>
#include <vector>

#include "ombrel/core/unicode.h"
#include "ombrel/processing/rtf_passes_internal.h"

namespace ombrel::rtf_passes_detail {
namespace {

// A paragraph holding a br is never a verse line. Otherwise it is one when it has data-verse, or
// when it is centered, has at most 120 code points, has no bold and has some italic.
bool is_verse_line(xmlNode* p) {
  if (has_descendant(p, "br")) return false;
  if (has_attr(p, "data-verse")) return true;
  return is_centered(p) && code_point_count(node_text(p)) <= 120 && !has_descendant(p, "strong") &&
         !has_descendant(p, "b") && (has_descendant(p, "em") || has_descendant(p, "i"));
}

}  // namespace

// All flags are computed before any merge, because merging moves children and adds br elements,
// which would change has_descendant. Example: flags [F,T,T,T,F] move paragraphs 2 and 3 into
// paragraph 1, each after a br.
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

// Only paragraphs that hold a br and have blank text are removed; a blank paragraph without a br
// stays.
void remove_blank_paragraphs(xmlNode* root) {
  for (xmlNode* p : elements_named(root, "p")) {
    if (has_descendant(p, "br") && is_blank(node_text(p))) remove_node(p);
  }
}

void style_legacy_paragraphs(xmlNode* root) {
  std::vector<xmlNode*> marked;
  // Elements are collected first, so the walk runs over a tree not yet changed by set_attr and
  // set_text.
  for (xmlNode* n = root->children; n != nullptr; n = next_in_order(n, root)) {
    if (n->type == XML_ELEMENT_NODE && has_attr(n, "data-legacy-font")) marked.push_back(n);
  }
  for (xmlNode* n : marked) {
    std::string key = get_attr(n, "data-legacy-font");
    std::string style = get_attr(n, "style");
    std::string family = "font-family: " + legacy_display_family(key);
    // The family is appended to any existing style after "; ".
    set_attr(n, "style", style.empty() ? family : style + "; " + family);
    // Only private-use keys get their text shifted into the U+F0xx range.
    if (!is_private_use_key(key)) continue;
    for (xmlNode* t : text_nodes(n)) {
      if (t->content != nullptr) set_text(t, shift_to_private_use(reinterpret_cast<const char*>(t->content)));
    }
  }
}

}  // namespace ombrel::rtf_passes_detail
