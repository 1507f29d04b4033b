// Stored HTML of HTML and RTF documents for the document frame and others:
// GET /api/document-content/{doc_id} (the page with a frame script),
// GET /api/doc/{doc_id}/html (the stored bytes unchanged) and
// GET /api/document-url/{doc_id} (a signed fetch link).
//
// Stored HTML comes from an object store that other devices write, so the
// frame page carries a Content-Security-Policy with a fresh nonce that lets
// only the inserted frame script run, and the unchanged bytes a policy that
// runs nothing; both may be framed only where the pages may
// (page_frame_policy). Error texts name the failure, never the signed link.

#ifndef OMBREL_SERVICE_DOCUMENT_CONTENT_H_
#define OMBREL_SERVICE_DOCUMENT_CONTENT_H_

#include <string>
#include <string_view>

#include "service/http/app.h"

namespace ombrel::service {

// Lifetimes and time-outs of the signed links the routes fetch or hand out.
inline constexpr std::int64_t kContentLinkSeconds = 60;
inline constexpr double kContentFetchTimeoutSeconds = 30;
inline constexpr std::int64_t kRawLinkSeconds = 3600;
inline constexpr double kRawFetchTimeoutSeconds = 15;

// The view and edit scripts of the document frame (JavaScript, without the
// script element), with the service's allowed origins written in. Built
// once from the sources embedded at build time.
const std::string& _IFRAME_HELPER_SCRIPT();
const std::string& _IFRAME_EDIT_SCRIPT();

// Where the frame script goes: immediately before the first "</head>"
// (exactly so, lower case), or at 0 (in front of everything) without one.
size_t frame_script_position(std::string_view html);
// `html` with `element` inserted at frame_script_position.
std::string insert_frame_script(std::string_view html, std::string_view element);

// The policy of a frame page: scripts only with `nonce`, inline styles,
// fonts from `service_origin`, nothing else loaded, no base, no forms, and
// framed only by the origins that may frame the pages.
std::string frame_content_policy(const std::string& nonce, const std::string& service_origin);

// A fresh nonce: 128 random bits as 32 hex digits.
std::string make_nonce();

void register_document_content_routes(App& app);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_DOCUMENT_CONTENT_H_
