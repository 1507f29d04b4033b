// Plain-text extraction from HTML: the text that the full-text index and
// the passages are built from.
//
// Extraction needs no tree: it follows the parser's events, which carry the
// same repairs as the tree, and so reads what a walk of the tree would read
// without building or freeing one.

#include <cstring>
#include <string>
#include <utility>

#include "ombrel/core/file_read.h"
#include "ombrel/core/unicode.h"
#include "ombrel/processing/html_charset.h"
#include "ombrel/processing/html_clean.h"
#include "ombrel/processing/html_tree.h"

namespace ombrel {
namespace {

using namespace html;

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

void cut_blank_line_runs(std::string* text) {
  // In place: what is kept never lies after what is read.
  std::string& s = *text;
  std::size_t w = 0;
  int blank_run = 0;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find('\n', start);
    const std::size_t stop = end == std::string::npos ? s.size() : end;
    const std::string_view line(s.data() + start, stop - start);
    bool keep = true;
    if (is_blank(line)) {
      ++blank_run;
      keep = blank_run <= 2;
    } else {
      blank_run = 0;
    }
    if (keep) {
      if (!first) s[w++] = '\n';
      if (w != start) std::memmove(s.data() + w, line.data(), line.size());
      w += line.size();
      first = false;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  s.resize(w);
}

std::string collapse_blank_lines(std::string_view text) {
  std::string out(text);
  collapse_blank_lines_in_place(&out);
  return out;
}

void collapse_blank_lines_in_place(std::string* text) {
  cut_blank_line_runs(text);
  // Trimmed where it stands rather than copied.
  const std::string_view kept = strip_space(*text);
  const std::size_t from = static_cast<std::size_t>(kept.data() - text->data());
  text->resize(from + kept.size());
  text->erase(0, from);
}

std::string extract_text_from_string(std::string_view html) {
  std::string repaired;
  if (!is_valid_utf8(html)) {
    repaired = to_valid_utf8(html);
    html = repaired;
  }
  Extraction x;
  x.body_room = html.size();  // never copied to grow; unwritten room takes no memory
  run_parser(html, downlevel_markers(html), [&](htmlParserCtxtPtr ctxt) {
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
  std::string text = std::move(x.found_body ? x.body : x.whole);
  collapse_blank_lines_in_place(&text);
  return text;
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
