// Parsing HTML text with libxml2's HTML parser, and the tree helpers that
// cleaning and extraction share.

#include "ombrel/processing/html_tree.h"

#include <libxml/parser.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace ombrel::html {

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

DocPtr run_parser(std::string_view html, const std::vector<MarkerRange>& markers,
                  const std::function<void(htmlParserCtxtPtr)>& set_up) {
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
  // The parser reads the caller's text in pieces, as it reads a file, and
  // lets go of what it has parsed: it never holds a copy of the whole text.
  // Each marker is read as an empty comment; every read but the last is
  // filled, as a read of the text so rewritten would be.
  struct Reader {
    std::string_view html;
    const std::vector<MarkerRange>* markers;
    std::size_t at = 0;           // the next byte of html to read
    std::size_t marker = 0;       // the next marker not read yet
    std::string_view comment;     // what is left of a marker's comment
  } reader{html, &markers};
  auto read = [](void* context, char* buffer, int len) -> int {
    static constexpr std::string_view kComment = "<!---->";
    Reader& r = *static_cast<Reader*>(context);
    std::size_t room = static_cast<std::size_t>(len < 0 ? 0 : len);
    std::size_t filled = 0;
    while (filled < room) {
      if (!r.comment.empty()) {
        const std::size_t n = std::min(room - filled, r.comment.size());
        std::memcpy(buffer + filled, r.comment.data(), n);
        r.comment.remove_prefix(n);
        filled += n;
        continue;
      }
      std::size_t stop = r.html.size();
      if (r.marker < r.markers->size()) {
        const MarkerRange& m = (*r.markers)[r.marker];
        if (m.begin <= r.at) {
          r.at = std::min(m.end, r.html.size());
          r.comment = kComment;
          ++r.marker;
          continue;
        }
        stop = std::min(stop, m.begin);
      }
      if (r.at >= stop) break;
      const std::size_t n = std::min(room - filled, stop - r.at);
      std::memcpy(buffer + filled, r.html.data() + r.at, n);
      r.at += n;
      filled += n;
    }
    return static_cast<int>(filled);
  };
  auto close = [](void*) -> int { return 0; };
  DocPtr doc(htmlCtxtReadIO(ctxt, read, close, &reader, nullptr, "UTF-8", options));
  htmlFreeParserCtxt(ctxt);
  return doc;
}

const char* local_name(const xmlChar* tag) {
  const char* name = reinterpret_cast<const char*>(tag);
  if (name == nullptr || name[0] == ':') return name;
  const char* colon = std::strchr(name, ':');
  return colon != nullptr && colon[1] != '\0' ? colon + 1 : name;
}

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

}  // namespace ombrel::html
