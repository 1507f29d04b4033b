// RTF passes, the paragraph merge: the rule that tells two paragraphs of one
// paragraph broken by a hard line wrap, and the pass that joins them.

#include <unicode/uchar.h>

#include <string>
#include <string_view>
#include <vector>

#include "ombrel/core/unicode.h"
#include "ombrel/processing/rtf_passes.h"
#include "ombrel/processing/rtf_passes_internal.h"

namespace ombrel {
namespace {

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

namespace rtf_passes_detail {
namespace {

// Whether a paragraph with text `text` may take part in a merge at all.
bool may_merge(xmlNode* p, const std::string& text) {
  return !has_attr(p, "data-legacy-font") && !has_attr(p, "data-verse") &&
         !has_attr(p, "data-para-break") && !is_blank(text) && !has_descendant(p, "br") &&
         !is_centered(p);
}

}  // namespace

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

}  // namespace rtf_passes_detail
}  // namespace ombrel
