// RTF passes before the merge: legacy-font marking, Balarama conversion,
// verse marking, line-break flattening, centring and the sentinels that
// empty paragraphs leave for the merge.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "ombrel/core/unicode.h"
#include "ombrel/processing/rtf_passes_internal.h"

namespace ombrel::rtf_passes_detail {
namespace {

// A paragraph matches a legacy text when both agree on their first fifteen code points, or on
// every code point of the shorter one when that is at least ten. For example, a 12-code-point
// paragraph against a longer text is compared on 12.
constexpr std::size_t kLegacyPrefix = 15;
constexpr std::size_t kLegacyMinPrefix = 10;

// Texts indexed by their first ten code points, each bucket in the order of
// the texts, so that a paragraph is compared only with texts that can match.
class PrefixIndex {
 public:
  // Texts shorter than ten code points go into no bucket and so are never matched. `position` is
  // the index in `texts`, and buckets keep that order, so the earliest text in the vector wins
  // among several matches.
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
      // `n` is the shortest of 15, the paragraph length and the stored head. With a 30-code-point
      // paragraph and an 11-code-point text, n = 11.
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

// Walks every ancestor, not just the parent, so text inside inline elements of a marked paragraph
// is found too.
bool has_legacy_ancestor(xmlNode* n) {
  for (xmlNode* p = n->parent; p != nullptr; p = p->parent) {
    if (p->type == XML_ELEMENT_NODE && has_attr(p, "data-legacy-font")) return true;
  }
  return false;
}

// A paragraph holding a line break and text that is not blank.
bool is_stanza(xmlNode* p) { return has_descendant(p, "br") && !is_blank(node_text(p)); }

// True when `text` holds nothing but zero-width spaces, spaces, tabs, line
// feeds and carriage returns.
bool is_empty_paragraph_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // When fewer than three bytes remain, compare() sees a shorter piece, which is never equal, so
    // a cut-off sequence ends the scan with false.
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

}  // namespace

// Legacy readings are not Balarama-converted, so this pass has to run before convert_balarama(),
// while paragraph texts are still raw. The paragraph takes the key of the first matching entry in
// first-seen order.
void mark_legacy_paragraphs(const std::vector<xmlNode*>& paras, const LegacyTexts& legacy) {
  std::vector<const std::string*> texts;
  for (const auto& entry : legacy.entries()) texts.push_back(&entry.first);
  std::vector<const std::string*> centered;
  for (const std::string& t : legacy.centered) centered.push_back(&t);
  const PrefixIndex text_index(texts);
  const PrefixIndex centered_index(centered);
  for (xmlNode* p : paras) {
    std::string text = collapse_text(node_text(p));
    // A blank paragraph would match nothing anyway; skipping it saves the code-point conversion.
    if (text.empty()) continue;
    std::u32string cps = utf8_to_code_points(text);
    long hit = text_index.first_match(cps);
    if (hit < 0) continue;
    set_attr(p, "data-legacy-font", legacy.entries()[static_cast<std::size_t>(hit)].second);
    // Centring here uses the same prefix rule, unlike the exact match in _apply_centering().
    if (centered_index.first_match(cps) >= 0) set_attr(p, "style", "text-align: center");
  }
}

void convert_balarama(xmlNode* root) {
  for (xmlNode* t : text_nodes(root)) {
    // Text under a paragraph marked by mark_legacy_paragraphs() stays in its legacy encoding.
    if (t->content == nullptr || has_legacy_ancestor(t)) continue;
    std::string before(reinterpret_cast<const char*>(t->content));
    std::string after = balarama_to_iast(before);
    // Only changed nodes are rewritten.
    if (after != before) set_text(t, after);
  }
}

void mark_verses(const std::vector<xmlNode*>& paras, const TextSet& verses) {
  for (xmlNode* p : paras) {
    std::string text = collapse_text(node_text(p));
    // Verse readings are collapsed and Balarama-converted, so this exact match works only after
    // convert_balarama().
    if (!text.empty() && verses.count(text) > 0) set_attr(p, "data-verse", "1");
  }
}

void flatten_line_breaks(const std::vector<xmlNode*>& paras) {
  for (xmlNode* p : paras) {
    // Legacy-font paragraphs and stanzas keep their breaks. In every other paragraph each br
    // becomes a space text node. The list is gathered before the loop, so freeing a br does not
    // disturb it.
    if (has_attr(p, "data-legacy-font") || is_stanza(p)) continue;
    for (xmlNode* br : elements_named(p, "br")) {
      xmlNode* space = xmlNewText(x(" "));
      xmlReplaceNode(br, space);
      xmlFreeNode(br);
    }
  }
}

// A whole paragraph matches on its exact collapsed text. Otherwise, for a stanza, each text node
// is checked as its own piece. For example, "A<br>B" joins to "A\nB", giving pieces "A" and "B". A
// node split by inline markup also becomes separate pieces.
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

// Each paragraph holding only zero-width spaces or whitespace marks the nearest earlier sibling p
// with data-para-break, which may_merge() refuses. The paragraph itself is then left holding a
// single br, which also keeps it out of merges.
void place_sentinels(const std::vector<xmlNode*>& paras) {
  for (xmlNode* p : paras) {
    if (!is_empty_paragraph_text(node_text(p))) continue;
    // Only siblings are searched, and non-p siblings are skipped. When no earlier p exists,
    // nothing is marked.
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

}  // namespace ombrel::rtf_passes_detail
