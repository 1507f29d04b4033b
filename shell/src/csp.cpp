// Content-security policy of the pages the desktop program serves.

#include "shell/src/csp.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace ombrel::shell {
namespace {

// True when `name` stands at `at` and is followed by '>', '/' or whitespace, so a longer tag such
// as "<scripts" is not taken, and a name that ends the text gives false. For "<script>" at 0,
// after is 7 and holds '>', so the result is true.
bool starts_tag(std::string_view low, size_t at, std::string_view name) {
  if (low.compare(at, name.size(), name) != 0) return false;
  size_t after = at + name.size();
  return after < low.size() &&
         (low[after] == '>' || low[after] == '/' || std::isspace(static_cast<unsigned char>(low[after])));
}

// True when the attribute text of a start tag names a src attribute.
bool has_src(std::string_view attrs) {
  // A "src" counts only where it starts the text or follows whitespace and then, after any spaces,
  // meets '=', '>' or the end, so "data-src" or "srcset" do not count. For " src = x", at is 1 and
  // after skips to '=', so the result is true.
  for (size_t at = attrs.find("src"); at != std::string_view::npos; at = attrs.find("src", at + 1)) {
    bool start_ok = at == 0 || std::isspace(static_cast<unsigned char>(attrs[at - 1]));
    size_t after = at + 3;
    while (after < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[after]))) ++after;
    if (start_ok && (after == attrs.size() || attrs[after] == '=' || attrs[after] == '>')) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::string low(html);
  // Tags are matched in a lowercase copy, and tolower maps byte to byte, so offsets found in it
  // cut the same text out of the original html.
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    if (!starts_tag(low, pos, "<script")) {
      pos += 7;
      continue;
    }
    size_t open_end = low.find('>', pos);
    // An unclosed start tag or a missing end tag ends the search, and no script after it is
    // returned.
    if (open_end == std::string::npos) break;
    size_t close = low.find("</script", open_end + 1);
    if (close == std::string::npos) break;
    // The attribute text lies between "<script" (7 characters) and the '>', and searching resumes
    // after "</script" (8 characters).
    std::string_view attrs(low.data() + pos + 7, open_end - pos - 7);
    if (!has_src(attrs)) out.emplace_back(html.substr(open_end + 1, close - open_end - 1));
    pos = close + 8;
  }
  return out;
}

std::string script_hash_source(std::string_view script_text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The digest is over the raw bytes of the text, and sodium_bin2base64 writes padded standard
  // base64 plus a terminating zero, which sizeof b64 allows for.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script_text.data()), script_text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

void fill_style_nonces(std::string* html, std::vector<std::string>* nonces) {
  const std::string placeholder = kStyleNoncePlaceholder;
  size_t pos = 0;
  while ((pos = html->find(placeholder, pos)) != std::string::npos) {
    // 64 random bits, written in decimal.
    std::uint64_t value = 0;
    randombytes_buf(&value, sizeof value);
    std::string nonce = std::to_string(value);
    html->replace(pos, placeholder.size(), nonce);
    // Searching resumes after the inserted number, so its digits are never scanned again.
    pos += nonce.size();
    nonces->push_back(nonce);
  }
}

std::vector<std::pair<std::string, std::vector<std::string>>> configured_policy(
    const std::string& remote_origin) {
  return {
      {"default-src", {"'self'"}},
      {"img-src", {"'self'", "data:", remote_origin}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", {"'self'", "'unsafe-inline'"}},
      {"connect-src", {"'self'", "http://127.0.0.1:8000", "http://localhost:8000"}},
      {"frame-src", {"'self'", "http://127.0.0.1:8000", "http://localhost:8000", remote_origin}},
  };
}

std::string page_policy(const std::string& remote_origin, const std::vector<std::string>& script_hashes,
                        const std::vector<std::string>& style_nonces) {
  std::string out;
  // configured_policy returns a fresh vector on each call, so appending hashes and nonces here
  // changes only this header. Empty sources, such as an empty remote origin, are left out.
  for (auto& [name, sources] : configured_policy(remote_origin)) {
    if (name == "script-src") sources.insert(sources.end(), script_hashes.begin(), script_hashes.end());
    if (name == "style-src") {
      for (const std::string& n : style_nonces) sources.push_back("'nonce-" + n + "'");
    }
    if (!out.empty()) out += "; ";
    out += name;
    for (const std::string& s : sources) {
      if (!s.empty()) out += " " + s;
    }
  }
  return out;
}

}  // namespace ombrel::shell
