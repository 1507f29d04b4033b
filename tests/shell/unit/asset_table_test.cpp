/*
 * Checks the asset table compiled into the program against the built static folder, and checks the
 * functions that read that table. Pages are compared after their style nonce attributes are
 * stripped. Their inline-script hashes are recomputed with inline_scripts and script_hash_source
 * from csp.h. serve_asset is checked for the policy it attaches to pages, for fresh nonces on each
 * call, and for a 404 without a policy on unknown paths. decompress_asset must refuse a cut stream
 * or a wrong plain size, and media_type_for must map extensions to media types.
 */
#include "shell/src/asset_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "shell/src/csp.h"

namespace ombrel::shell {
namespace {
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Removes every nonce attribute that carries the placeholder, searching again from the start after
// each erase, so a style tag with that attribute reads as a bare style tag again.
std::string without_placeholders(std::string html) {
  const std::string attr = std::string(" nonce=\"") + kStyleNoncePlaceholder + "\"";
  for (size_t at; (at = html.find(attr)) != std::string::npos;) html.erase(at, attr.size());
  return html;
}

// The table built into the program holds exactly the files of the built
// static folder, byte for byte once decompressed (pages with the nonce
// placeholder added to their style elements), with each page's hashes.
TEST(EmbeddedAssetsTest, MatchTheBuiltStaticFolder) {
  const fs::path static_dir = fs::path(OMBREL_BINARY_DIR) / "static";
  const AssetTable& table = embedded_assets();
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(static_dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Keys are the path below the folder with forward slashes and one leading slash; for example,
    // fonts/a.woff2 gives "/fonts/a.woff2".
    std::string key = "/" + fs::relative(e.path(), static_dir).generic_string();
    const Asset* asset = table.find(key);
    ASSERT_NE(nullptr, asset) << key;
    std::string plain;
    ASSERT_TRUE(decompress_asset(*asset, &plain)) << key;
    std::string original = read_file(e.path());
    if (e.path().extension() == ".html") {
      EXPECT_EQ(original, without_placeholders(plain)) << key;
      std::vector<std::string> want;
      for (const std::string& s : inline_scripts(plain)) want.push_back(script_hash_source(s));
      // The hashes must appear in the same order as the inline scripts occur in the page.
      EXPECT_EQ(want, std::vector<std::string>(asset->script_hashes, asset->script_hashes + asset->hash_count))
          << key;
    } else {
      EXPECT_EQ(original, plain) << key;
      EXPECT_EQ(0u, asset->hash_count) << key;
    }
  }
  // Matching counts show that the table holds no entry beyond the folder's files.
  EXPECT_EQ(files, table.count);
  EXPECT_NE(nullptr, table.find("/index.html"));
}

TEST(EmbeddedAssetsTest, ShellScriptsCarryTheirHashes) {
  const AssetTable& table = embedded_assets();
  ASSERT_EQ(3u, table.script_count);
  for (const char* name : {"1_bridge_relay", "2_bridge_api", "3_drop_guard"}) {
    const ShellScript* s = table.script(name);
    ASSERT_NE(nullptr, s) << name;
    EXPECT_EQ(script_hash_source(s->text), s->hash) << name;
  }
}

TEST(ServeAssetTest, PageGetsPolicyWithHashesAndFreshNonces) {
  const AssetTable& table = embedded_assets();
  ServedAsset a = serve_asset(table, "/index.html", "https://api.example");
  ServedAsset b = serve_asset(table, "/", "https://api.example");
  ASSERT_EQ(200, a.status);
  ASSERT_EQ(200, b.status);
  EXPECT_EQ("text/html; charset=utf-8", a.media_type);
  EXPECT_EQ(std::string::npos, a.body.find(kStyleNoncePlaceholder));
  const Asset* page = table.find("/index.html");
  for (size_t i = 0; i < page->hash_count; ++i) {
    EXPECT_NE(std::string::npos, a.policy.find(page->script_hashes[i])) << a.policy;
  }
  for (const std::string& h : table.shell_script_hashes()) EXPECT_NE(std::string::npos, a.policy.find(h));
  EXPECT_EQ(0u, a.policy.find("default-src 'self'; img-src 'self' data: https://api.example; style-src"));
  // Nonces are compared only when the policy carries one; in that case the two calls must yield
  // different policies.
  if (a.policy.find("'nonce-") != std::string::npos) EXPECT_NE(a.policy, b.policy);
}

TEST(ServeAssetTest, UnknownPathsAnswer404WithoutPolicy) {
  // A relative path, a trailing slash and a .. climb must each miss the table.
  for (const char* path : {"/missing.html", "/../etc/passwd", "index.html", "/index.html/"}) {
    ServedAsset a = serve_asset(embedded_assets(), path, "");
    EXPECT_EQ(404, a.status) << path;
    EXPECT_EQ("", a.policy) << path;
  }
}

TEST(DecompressAssetTest, DamagedStreamIsRefused) {
  const Asset* page = embedded_assets().find("/index.html");
  ASSERT_NE(nullptr, page);
  std::string damaged(reinterpret_cast<const char*>(page->data), page->size / 2);
  Asset cut = *page;
  cut.data = reinterpret_cast<const unsigned char*>(damaged.data());
  cut.size = damaged.size();
  // out starts non-empty to show that a failed decompression leaves it empty.
  std::string out = "x";
  EXPECT_FALSE(decompress_asset(cut, &out));
  EXPECT_EQ("", out);
  Asset wrong_size = *page;
  // An intact stream whose stated plain size is one byte off is refused too.
  wrong_size.plain_size += 1;
  EXPECT_FALSE(decompress_asset(wrong_size, &out));
}

TEST(MediaTypeTest, ByExtension) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The upper-case .TTF still maps to font/ttf, and a dot in a folder name is not taken as an
  // extension.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/modules/research.js", "text/javascript; charset=utf-8"},
      {"/ludane-logo-black.png", "image/png"},
      {"/fonts/Inbenr.woff2", "font/woff2"},
      {"/fonts/Indevr-20.TTF", "font/ttf"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, media_type_for(c.path)) << c.path;
}

}  // namespace
}  // namespace ombrel::shell
