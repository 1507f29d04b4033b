// Content-security policy of the pages the desktop program serves.
//
// Pure functions over values, safe on any thread. The build records, per
// page, the hashes of its inline script elements (script_hash_source); when a
// page is served, fill_style_nonces gives each style element a fresh nonce
// and page_policy joins the configured directives, the page's hashes, the
// shell's own script hashes and those nonces into one header value.

#ifndef OMBREL_SHELL_CSP_H_
#define OMBREL_SHELL_CSP_H_

#include <string>
#include <string_view>
#include <vector>

namespace ombrel::shell {

// The text the build puts into the nonce attribute of every inline style
// element; replaced by a fresh random number each time the page is served.
inline constexpr const char* kStyleNoncePlaceholder = "__OMBREL_STYLE_NONCE__";

// The texts of the inline script elements of `html` (those without a src
// attribute), exactly as they stand between the start and the end tag.
std::vector<std::string> inline_scripts(std::string_view html);

// The policy source of one script text: "'sha256-" + base64 digest + "'"
// (53 characters).
std::string script_hash_source(std::string_view script_text);

// Replaces every placeholder in *html by its own fresh random number and
// appends each number to *nonces.
void fill_style_nonces(std::string* html, std::vector<std::string>* nonces);

// The configured policy: six directives in their order, `remote_origin` (the
// HTTPS origin of the remote API host) in img-src and frame-src.
std::vector<std::pair<std::string, std::vector<std::string>>> configured_policy(
    const std::string& remote_origin);

// The header value for one page: the configured policy with `script_hashes`
// added to script-src and one "'nonce-N'" per entry of `style_nonces` added
// to style-src, directives joined by "; ".
std::string page_policy(const std::string& remote_origin, const std::vector<std::string>& script_hashes,
                        const std::vector<std::string>& style_nonces);

}  // namespace ombrel::shell

#endif  // OMBREL_SHELL_CSP_H_
