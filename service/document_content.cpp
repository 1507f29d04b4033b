// Stored HTML for the document frame, unchanged, or as a signed link.

#include "service/document_content.h"

#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

#include "ombrel/core/unicode.h"
#include "ombrel/storage/r2.h"
#include "service/db/connection.h"
#include "service/hosting.h"
#include "service/http/records.h"
#include "service/http/replies.h"

namespace ombrel::service {

// The frame script sources, embedded at build time (service/frame/*.js).
extern const char kFrameHelperJs[];
// The view script is kFrameHelperJs with kEditSlot filled. The edit script is the same with
// kFrameEditJs written into that slot.
extern const char kFrameEditJs[];

namespace {

// The whole slot, its empty array included, is replaced by the JSON array of allowed origins.
constexpr std::string_view kOriginsSlot = "/*@ALLOWED_ORIGINS@*/[]";
constexpr std::string_view kEditSlot = "/*@EDIT_PART@*/";

// Only the first occurrence is replaced. A source that lacks the slot throws, so the first call to
// _IFRAME_HELPER_SCRIPT or _IFRAME_EDIT_SCRIPT fails rather than serving a script with no origins.
void replace_once(std::string* text, std::string_view slot, std::string_view value) {
  const size_t at = text->find(slot);
  if (at == std::string::npos) throw std::logic_error("frame script slot missing");
  text->replace(at, slot.size(), value);
}

// The origins are written before the edit part goes in, so only the helper's own origins slot is
// filled, not one inside kFrameEditJs.
std::string build_frame_script(bool edit) {
  std::string script = kFrameHelperJs;
  Json origins = Json::array();
  for (const std::string& o : allowed_origins()) origins.push_back(o);
  replace_once(&script, kOriginsSlot, json_text(origins));
  replace_once(&script, kEditSlot, edit ? std::string_view(kFrameEditJs) : std::string_view());
  return script;
}

// A missing type counts as not stored HTML.
bool has_stored_html_type(const std::optional<std::string>& source_type) {
  return source_type && (*source_type == "html" || *source_type == "rtf");
}

struct StoredDoc {
  std::string storage_url;
  std::optional<std::string> source_type;
  std::optional<std::string> title;
};

// The document's key, type and title; nullopt when there is no such row.
// The connection is closed before the caller fetches anything.
std::optional<StoredDoc> read_stored_doc(const ServiceContext& ctx, std::int64_t doc_id) {
  Database db = get_db(ctx);
  Statement st = db.prepare("SELECT storage_url, source_type, title FROM docs WHERE id = ?1");
  st.bind(1, doc_id);
  if (!st.step()) return std::nullopt;
  StoredDoc doc;
  doc.storage_url = st.get_text(0);
  doc.source_type = st.get_optional_text(1);
  doc.title = st.get_optional_text(2);
  return doc;
}

// A missing text becomes JSON null rather than an empty string.
Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The service's own origin as the caller addressed it (the Host header has
// been checked: 127.0.0.1:<port> or localhost:<port>).
std::string service_origin(const httplib::Request& req) {
  return "http://" + req.get_header_value("Host");
}

// nosniff keeps the browser from reading the body as some type other than the one declared.
void set_policy_headers(httplib::Response& res, const std::string& policy) {
  res.set_header("Content-Security-Policy", policy);
  res.set_header("X-Content-Type-Options", "nosniff");
}

void set_page(httplib::Response& res, std::string page, const std::string& policy) {
  res.status = 200;
  res.body = std::move(page);
  res.set_header("Content-Type", "text/html; charset=utf-8");
  set_policy_headers(res, policy);
}

// Sends `html` with `element` inserted where insert_frame_script puts it,
// writing the three pieces in turn rather than copying a document of many
// megabytes into a new one.
void send_with_insert(httplib::Response& res, std::string html, std::string element) {
  // The pieces live in a shared_ptr held by the provider, because httplib calls the provider after
  // this function returns.
  struct Pieces {
    std::string html, element;
    size_t cut;
  };
  auto p = std::make_shared<Pieces>();
  // The cut is taken before `html` is moved into the pieces.
  p->cut = frame_script_position(html);
  p->html = std::move(html);
  p->element = std::move(element);
  const size_t total = p->html.size() + p->element.size();
  res.status = 200;
  res.set_content_provider(
      total, "text/html; charset=utf-8",
      [p](size_t offset, size_t length, httplib::DataSink& sink) {
        // Each write is capped at 1 MiB, so a large document goes out in several calls.
        constexpr size_t kSlice = 1 << 20;
        const size_t head = p->cut, mid = p->element.size();
        const char* data;
        size_t n;
        // Offsets map onto three ranges. For html of 100 bytes, cut 40 and element 10, offsets
        // 0..39 read html[0..39], offsets 40..49 read the element, and offsets 50..109 read
        // html[40..99]. n runs to the end of the current piece, then min() bounds it by `length`
        // and kSlice.
        if (offset < head) {
          data = p->html.data() + offset;
          n = head - offset;
        } else if (offset < head + mid) {
          data = p->element.data() + (offset - head);
          n = head + mid - offset;
        } else {
          data = p->html.data() + (offset - mid);
          n = p->html.size() + mid - offset;
        }
        return sink.write(data, std::min({n, length, kSlice}));
      });
}

void document_content(Call& call) {
  // `edit` chooses the edit script. Without it the view script is used.
  static const Record query = {optional("edit", FieldType::kBool, false)};
  Json q;
  if (!read_query(call, query, &q)) return;
  std::optional<StoredDoc> doc = read_stored_doc(call.ctx, call.path_int("doc_id"));
  if (!doc) return reply_detail(call.res, 404, "Document not found");
  // Only HTML and RTF documents with a storage key have a frame page; anything else is a 404.
  if (!has_stored_html_type(doc->source_type) || doc->storage_url.empty()) {
    return reply_detail(call.res, 404, "Not an HTML/RTF document");
  }

  std::string bytes;
  try {
    // The short-lived link (60 s) is fetched here by the service itself, within a 30 s time-out.
    bytes = fetch_signed_link(generate_presigned_url(doc->storage_url, kContentLinkSeconds),
                              kContentFetchTimeoutSeconds);
  } catch (const std::exception& e) {
    // The failure's text names the call and its status, never the link.
    return reply_detail(call.res, 502, std::string("Could not fetch document: ") + e.what());
  }
  // The reply declares charset utf-8, so bytes that are not valid UTF-8 are refused here instead
  // of being sent under that claim.
  if (!is_valid_utf8(bytes)) {
    return reply_detail(call.res, 502,
                        "Could not fetch document: the stored bytes are not valid UTF-8");
  }

  // A new nonce for each reply, so that only the script element built below can run under this
  // reply's policy.
  const std::string nonce = make_nonce();
  const std::string& script = q["edit"].get<bool>() ? _IFRAME_EDIT_SCRIPT() : _IFRAME_HELPER_SCRIPT();
  std::string element;
  element.reserve(script.size() + 64);
  element.append("<script nonce=\"").append(nonce).append("\">").append(script).append("</script>");
  // The headers go on before send_with_insert, which sets the status and the body provider.
  set_policy_headers(call.res, frame_content_policy(nonce, service_origin(call.req)));
  send_with_insert(call.res, std::move(bytes), std::move(element));
}

// Unlike document_content, this route does not check the source type. Any document with a storage
// key is served, sandboxed.
void get_document_html(Call& call) {
  std::optional<StoredDoc> doc = read_stored_doc(call.ctx, call.path_int("doc_id"));
  if (!doc) return reply_detail(call.res, 404, "Document not found");
  if (doc->storage_url.empty()) return reply_detail(call.res, 404, "No HTML file for this document");
  // A failed fetch is an unexpected failure: the plain 500.
  std::string bytes = fetch_signed_link(generate_presigned_url(doc->storage_url, kRawLinkSeconds),
                                        kRawFetchTimeoutSeconds);
  // The bytes as stored, under a policy that runs nothing in them; framed
  // only where the pages may be.
  set_page(call.res, std::move(bytes),
           "default-src 'none'; style-src 'unsafe-inline'; sandbox; " + page_frame_policy());
}

// Hands out a link valid for kRawLinkSeconds (one hour). expires_in reports that same lifetime.
void document_url(Call& call) {
  static const Record query = {optional_nullable("page", FieldType::kInt)};
  Json q;
  if (!read_query(call, query, &q)) return;
  std::optional<StoredDoc> doc = read_stored_doc(call.ctx, call.path_int("doc_id"));
  if (!doc) return reply_detail(call.res, 404, "Document not found");
  if (doc->storage_url.empty()) {
    return reply_detail(call.res, 404,
                        "No file available for this document \xe2\x80\x94 it may be a legacy "
                        "text-only entry");
  }
  Json reply = Json::object();
  reply["url"] = generate_presigned_url(doc->storage_url, kRawLinkSeconds);
  reply["source_type"] = text_or_null(doc->source_type);
  reply["title"] = text_or_null(doc->title);
  // The page is echoed as the query gave it, for the caller's own use; it is not checked against
  // the document.
  reply["page"] = q["page"];
  reply["expires_in"] = kRawLinkSeconds;
  reply_json(call.res, reply);
}

}  // namespace

// Built on the first call. The language makes that first build happen once, even with concurrent
// callers. If build_frame_script throws, the next call tries again.
const std::string& _IFRAME_HELPER_SCRIPT() {
  static const std::string script = build_frame_script(false);
  return script;
}

const std::string& _IFRAME_EDIT_SCRIPT() {
  static const std::string script = build_frame_script(true);
  return script;
}

// Only the exact lower-case "</head>" matches. For "<html><head></head>" the result is 12.
size_t frame_script_position(std::string_view html) {
  const size_t at = html.find("</head>");
  return at == std::string_view::npos ? 0 : at;
}

// Gives the same bytes that send_with_insert streams, but as one new string.
std::string insert_frame_script(std::string_view html, std::string_view element) {
  const size_t cut = frame_script_position(html);
  std::string out;
  out.reserve(html.size() + element.size());
  out.append(html.substr(0, cut)).append(element).append(html.substr(cut));
  return out;
}

// The nonce is written bare inside 'nonce-…', so it must be the hex output of make_nonce.
std::string frame_content_policy(const std::string& nonce, const std::string& service_origin) {
  return "default-src 'none'; script-src 'nonce-" + nonce +
         "'; style-src 'unsafe-inline'; font-src 'self' " + service_origin +
         "; base-uri 'none'; form-action 'none'; object-src 'none'; " + page_frame_policy();
}

std::string make_nonce() {
  unsigned char raw[16];
  // A failure of the random source throws rather than producing a predictable nonce.
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for a nonce");
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // High nibble first: the byte 0xa5 gives "a5".
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The {doc_id:int} pattern supplies the value that each handler reads through
// call.path_int("doc_id").
void register_document_content_routes(App& app) {
  app.add("GET", "/api/document-content/{doc_id:int}", document_content);
  app.add("GET", "/api/doc/{doc_id:int}/html", get_document_html);
  app.add("GET", "/api/document-url/{doc_id:int}", document_url);
}

}  // namespace ombrel::service
