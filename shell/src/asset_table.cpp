// The embedded asset table: lookup, decompression and page serving.

#include "shell/src/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "shell/src/csp.h"

namespace ombrel::shell {

// Scans the entries in table order and returns the first whose key equals `key` exactly, byte for
// byte and case-sensitive, so "/index.html" matches but "index.html" and "/Index.html" do not.
const Asset* AssetTable::find(std::string_view key) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (key == assets[i].key) return &assets[i];
  }
  return nullptr;
}

// Same linear, exact-match scan as find, over the shell scripts by name.
const ShellScript* AssetTable::script(std::string_view name) const {
  for (std::size_t i = 0; i < script_count; ++i) {
    if (name == scripts[i].name) return &scripts[i];
  }
  return nullptr;
}

// Collects every shell script's hash in table order; serve_asset appends them after a page's own
// hashes so the scripts the shell injects are allowed by each page's policy.
std::vector<std::string> AssetTable::shell_script_hashes() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < script_count; ++i) out.emplace_back(scripts[i].hash);
  return out;
}

bool decompress_asset(const Asset& asset, std::string* out) {
  // The string is sized to the recorded length first so the decoder writes straight into it;
  // `decoded` goes in as that capacity and comes back as the bytes actually written.
  out->assign(asset.plain_size, '\0');
  std::size_t decoded = asset.plain_size;
  // A zero-length buffer pointer must still be valid for the decoder.
  char dummy = 0;
  auto* dst = reinterpret_cast<std::uint8_t*>(asset.plain_size ? out->data() : &dummy);
  BrotliDecoderResult r = BrotliDecoderDecompress(asset.size, asset.data, &decoded, dst);
  // Both checks are needed: a stream that decodes to fewer bytes than recorded can still succeed,
  // e.g. plain_size 100 but only 90 bytes written, and the size comparison rejects it.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.plain_size) {
    out->clear();
    return false;
  }
  return true;
}

std::string media_type_for(std::string_view path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
  };
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // The dot must come after the last slash, so "/fonts.d/readme" has no extension and gets the
  // default type.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  // Lowercasing makes "/LOGO.PNG" find ".png"; every key in the map is lowercase.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

ServedAsset serve_asset(const AssetTable& table, std::string_view path, const std::string& remote_origin) {
  ServedAsset out;
  // Both the empty path and "/" map to the index page, and the media type below is taken from this
  // remapped path, so the root is served as HTML.
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = table.find(path);
  // A missing entry and a damaged one get the same plain-text 404; a failed decompression has
  // already left the body empty before it is overwritten here.
  if (asset == nullptr || !decompress_asset(*asset, &out.body)) {
    out.status = 404;
    out.media_type = "text/plain; charset=utf-8";
    out.body = "Not found";
    return out;
  }
  out.status = 200;
  out.media_type = media_type_for(path);
  // Only HTML pages get a policy; every other type leaves it empty.
  if (out.media_type.rfind("text/html", 0) == 0) {
    std::vector<std::string> nonces;
    fill_style_nonces(&out.body, &nonces);
    // The page's own inline-script hashes come first, then the shell's; the style nonces gathered
    // just above go to page_policy with them.
    std::vector<std::string> hashes(asset->script_hashes, asset->script_hashes + asset->hash_count);
    std::vector<std::string> shell = table.shell_script_hashes();
    hashes.insert(hashes.end(), shell.begin(), shell.end());
    out.policy = page_policy(remote_origin, hashes, nonces);
  }
  return out;
}

}  // namespace ombrel::shell
