// HTML cleaning: turns any HTML into the small uniform document that is
// stored and shown.
//
// Cleaning parses a tree with the parser's usual repairs (implied html, head
// and body, closed elements) and reads it once, in document order: comments
// and discarded elements are skipped with everything inside them, elements
// outside the kept set are passed through (their children stand in their
// place) and kept elements are written with their rebuilt attributes. The
// tree is never edited, only freed as it is written (see StreamingClean).
// The output is written by our own serializer, because the form of the
// stored document is fixed here and libxml2's HTML writer differs from it
// (void elements, entity use); the attributes a kept element keeps are
// rebuilt in html_attributes.cpp. Walks are iterative: a deep tree from a
// hostile file must not exhaust the stack. Extraction is in html_text.cpp.

#include "ombrel/processing/html_clean.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ombrel/core/unicode.h"
#include "ombrel/processing/html_tree.h"

namespace ombrel {
namespace {

using namespace html;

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

}  // namespace

std::string clean_html(std::string_view html) {
  // Most documents are NFC already; they are parsed where they stand.
  std::string normalized;
  std::string_view text = html;
  if (!is_nfc(html)) {
    normalized = nfc(html);
    text = normalized;
  }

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
  DocPtr doc = run_parser(text, downlevel_markers(text), [&](htmlParserCtxtPtr ctxt) {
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

}  // namespace ombrel
