// The embedded asset table: the static folder carried inside the program.
//
// The table is generated at build time (ombrel_asset_gen) and never changes;
// any thread may read it. Entries are Brotli-compressed; HTML pages carry the
// hashes of their inline script elements. serve_asset answers one request of
// the shell's URL scheme from a table: the decompressed file, its media type
// and, for a page, its content-security policy with fresh style nonces.

#ifndef OMBREL_SHELL_ASSET_TABLE_H_
#define OMBREL_SHELL_ASSET_TABLE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::shell {

struct Asset {
  const char* key;                   // "/index.html"
  const unsigned char* data;         // Brotli stream
  std::size_t size;                  // bytes of `data`
  std::size_t plain_size;            // bytes once decompressed
  const char* const* script_hashes;  // policy sources of the page's inline scripts
  std::size_t hash_count;
};

// A script the shell injects into every page, with its policy source.
struct ShellScript {
  const char* name;  // file name without ".js"
  const char* text;
  const char* hash;
};

struct AssetTable {
  const Asset* assets;
  std::size_t count;
  const ShellScript* scripts;
  std::size_t script_count;

  // The entry of `key` (with its leading "/"), or nullptr.
  const Asset* find(std::string_view key) const;
  // The shell script called `name`, or nullptr.
  const ShellScript* script(std::string_view name) const;
  std::vector<std::string> shell_script_hashes() const;
};

// The table built into this program.
const AssetTable& embedded_assets();

// Decompresses one entry into *out. Returns false (and leaves *out empty)
// when the stream is damaged or its size differs from the recorded one.
bool decompress_asset(const Asset& asset, std::string* out);

// The media type for a path by its extension ("application/octet-stream"
// when unknown); text types carry "; charset=utf-8".
std::string media_type_for(std::string_view path);

struct ServedAsset {
  int status = 404;             // 200, or 404 when there is no such entry
  std::string media_type;
  std::string body;
  std::string policy;           // content-security policy; empty unless a page
};

// Answers a request for `path` of the shell origin. "/" means "/index.html".
// `remote_origin` is the remote API host's HTTPS origin for the policy.
ServedAsset serve_asset(const AssetTable& table, std::string_view path, const std::string& remote_origin);

}  // namespace ombrel::shell

#endif  // OMBREL_SHELL_ASSET_TABLE_H_
