// The updater: manifest, version compare, minisign signature check, install.

#include "shell/src/updater.h"

#include <sodium.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "ombrel/core/json_text.h"
#include "ombrel/core/outside_call.h"
#include "ombrel/core/subprocess.h"

namespace ombrel::shell {
namespace fs = std::filesystem;

// ---- Fetch ----

bool OutsideUpdateFetch::get(const std::string& url, std::size_t max_bytes, std::string* body, std::string* error) {
  // Cleared first so that a reused buffer never mixes earlier bytes with this reply; every failure
  // path below clears it again before returning false.
  body->clear();
  OutsideRequest request;
  request.url = url;
  request.headers = {{"User-Agent", "ombrel_search-updater"}};
  request.timeout_seconds = 30;
  request.connect_timeout_seconds = 15;
  request.max_redirects = 3;  // https only, by the helper's rules
  bool too_large = false;
  // Streams each chunk into *body. Returning false on a chunk that would pass max_bytes stops the
  // transfer, and too_large records why. Example: max 1024 with 1000 bytes held; a 100-byte chunk
  // gives 1100 > 1024, so it is refused and none of it is appended.
  request.on_body = [&](std::string_view bytes) {
    if (body->size() + bytes.size() > max_bytes) {
      too_large = true;
      return false;
    }
    body->append(bytes);
    return true;
  };
  OutsideResponse response = outside_call(request);
  // The cap is tested before the helper's own error, so a reply stopped by the callback is
  // reported as too large whatever the response says.
  if (too_large) {
    *error = "reply too large";
  } else if (response.error != OutsideError::kNone) {
    *error = response.error_text;
  } else if (!response.ok()) {
    *error = "HTTP status " + std::to_string(response.status);
  } else {
    return true;
  }
  body->clear();
  return false;
}

// ---- Manifest and versions ----

bool parse_manifest(const std::string& text, const std::string& platform, UpdateManifest* out, std::string* error) {
  // The third argument false turns off exceptions: malformed text yields a discarded value, which
  // is tested next instead of throwing.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = "manifest is no JSON object";
    return false;
  }
  // Copies a member only when it is present and a string. A number or null counts as missing and
  // leaves *value untouched.
  auto text_of = [](const Json& obj, const char* name, std::string* value) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return false;
    *value = it->get<std::string>();
    return true;
  };
  if (!text_of(j, "version", &out->version)) {
    *error = "manifest has no version";
    return false;
  }
  // notes and pub_date are optional. Their results are ignored, so an absent or non-string value
  // leaves those fields of *out as they were.
  text_of(j, "notes", &out->notes);
  text_of(j, "pub_date", &out->pub_date);
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object() || !platforms->contains(platform) ||
      !(*platforms)[platform].is_object()) {
    *error = "manifest has no entry for " + platform;
    return false;
  }
  // operator[] is reached only after contains(platform) was true, so this lookup never adds a
  // member.
  const Json& entry = (*platforms)[platform];
  if (!text_of(entry, "url", &out->url) || !text_of(entry, "signature", &out->signature)) {
    *error = "manifest entry for " + platform + " lacks url or signature";
    return false;
  }
  return true;
}

namespace {

// The parsed form of a semantic version. core holds exactly three numbers once parse_version
// succeeds, and pre is empty for a release.
struct Version {
  std::vector<unsigned long long> core;  // major, minor, patch
  std::vector<std::string> pre;          // pre-release identifiers
};

// True only for a non-empty run of ASCII digits. Reading bytes as unsigned char keeps isdigit
// defined for bytes above 127.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}

// Splits at every separator and keeps empty fields: "1..2" gives {"1","","2"} and "" gives {""},
// so callers can reject empty parts.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Example: "v1.2.3-beta.1+build.7" loses the v, then "+build.7", leaving pre {"beta","1"} and core
// {1,2,3}.
std::optional<Version> parse_version(std::string s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  s = s.substr(0, s.find('+'));  // build metadata does not count
  Version v;
  size_t dash = s.find('-');
  if (dash != std::string::npos) {
    // Everything after the first dash is pre-release. An empty identifier, as in "1.2.3-" or
    // "1.2.3-a..b", makes the whole version invalid.
    v.pre = split(s.substr(dash + 1), '.');
    for (const std::string& id : v.pre) {
      if (id.empty()) return std::nullopt;
    }
    s = s.substr(0, dash);
  }
  std::vector<std::string> parts = split(s, '.');
  if (parts.size() != 3) return std::nullopt;
  for (const std::string& p : parts) {
    // At most 18 digits keeps every value below the unsigned long long maximum, so stoull cannot
    // throw out of range. Leading zeros are accepted.
    if (!all_digits(p) || p.size() > 18) return std::nullopt;
    v.core.push_back(std::stoull(p));
  }
  return v;
}

int cmp3(unsigned long long a, unsigned long long b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  std::optional<Version> va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  // The core numbers decide first, major before minor before patch: 1.10.0 against 1.9.5 returns 1
  // at the minor part.
  for (int i = 0; i < 3; ++i) {
    if (int c = cmp3(va->core[i], vb->core[i])) return c;
  }
  // A release outranks its pre-releases.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  // Both sides are pre-releases here, and their identifiers are compared pair by pair.
  for (size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    const std::string &x = va->pre[i], &y = vb->pre[i];
    bool nx = all_digits(x), ny = all_digits(y);
    int c = 0;
    if (nx && ny) {
      // Numeric identifiers are compared without converting them. A shorter digit string ranks
      // lower, and equal lengths compare as text, so "9" against "10" gives -1 by length.
      c = x.size() != y.size() ? cmp3(x.size(), y.size()) : x.compare(y);
    } else if (nx != ny) {
      c = nx ? -1 : 1;  // numeric identifiers rank lower
    } else {
      // Two alphanumeric identifiers compare byte by byte in ASCII order, so "beta" outranks
      // "alpha" and "Beta" ranks below "alpha".
      c = x.compare(y);
    }
    // std::string::compare may return any negative or positive value; it is narrowed to -1 or 1
    // here.
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // When all shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return cmp3(va->pre.size(), vb->pre.size());
}

// ---- Signatures ----

namespace {

// The output buffer is as long as the input, which is enough because decoding shrinks text.
// Spaces, tabs and line breaks are skipped, and with no end pointer libsodium fails on input it
// cannot consume fully.
bool base64_decode(const std::string& text, std::string* out) {
  std::vector<unsigned char> buf(text.size());
  size_t len = 0;
  if (sodium_base642bin(buf.data(), buf.size(), text.data(), text.size(), " \r\n\t", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  out->assign(reinterpret_cast<char*>(buf.data()), len);
  return true;
}

// Splits at newlines, strips a trailing carriage return so CRLF files work, and drops blank lines,
// so indices count only non-empty lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::string& line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace

// BLAKE2b with its largest output (64 bytes) and no key, returned as raw bytes.
std::string minisign_prehash(const std::string& data) {
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                     0);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

bool verify_minisign(const std::string& public_key_b64, const std::string& signature_b64, const std::string& data,
                     std::string* error) {
  if (sodium_init() < 0) {
    *error = "libsodium failed to start";
    return false;
  }
  std::string key_file, key, sig_file, sig, global;
  std::vector<std::string> key_lines;
  // The key file's last non-empty line is the key. Decoded, it must be 42 bytes starting with
  // "Ed": the key id sits at bytes 2 to 9 and the public key takes the 32 bytes from byte 10.
  if (!base64_decode(public_key_b64, &key_file) || (key_lines = lines_of(key_file)).empty() ||
      !base64_decode(key_lines.back(), &key) || key.size() != 42 || key.compare(0, 2, "Ed") != 0) {
    *error = "the public key is not a minisign key";
    return false;
  }
  std::vector<std::string> sig_lines;
  if (!base64_decode(signature_b64, &sig_file) || (sig_lines = lines_of(sig_file)).size() != 4 ||
      !base64_decode(sig_lines[1], &sig) || sig.size() != 74 || sig_lines[2].rfind("trusted comment: ", 0) != 0 ||
      !base64_decode(sig_lines[3], &global) || global.size() != crypto_sign_BYTES) {
    *error = "the signature is not a minisign signature";
    return false;
  }
  // "ED" marks a signature over the BLAKE2b digest and "Ed" one over the raw data. Any other tag
  // is refused.
  bool prehashed = sig.compare(0, 2, "ED") == 0;
  if (!prehashed && sig.compare(0, 2, "Ed") != 0) {
    *error = "unknown signature algorithm";
    return false;
  }
  // The 8-byte key ids must match before any cryptographic check is made.
  if (sig.compare(2, 8, key, 2, 8) != 0) {
    *error = "the signature was made with another key";
    return false;
  }
  const auto* pk = reinterpret_cast<const unsigned char*>(key.data() + 10);
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig.data() + 10);
  std::string message = prehashed ? minisign_prehash(data) : data;
  if (crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), pk) != 0) {
    *error = "signature verification failed";
    return false;
  }
  // The global signature covers the 64 signature bytes followed by the comment text after its
  // prefix. It is checked with the same key, so an altered trusted comment fails.
  std::string trusted = sig.substr(10, 64) + sig_lines[2].substr(std::strlen("trusted comment: "));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(trusted.data()), trusted.size(),
                                  pk) != 0) {
    *error = "trusted comment verification failed";
    return false;
  }
  return true;
}

// ---- Check and download ----

std::optional<UpdateOffer> check_for_update(UpdateFetch* fetch, const std::string& manifest_url,
                                            const std::string& current, const std::string& platform,
                                            std::string* error) {
  std::string body;
  // The manifest body is capped at 1 MiB (1 << 20 bytes).
  if (!fetch->get(manifest_url, 1 << 20, &body, error)) return std::nullopt;
  UpdateOffer offer;
  if (!parse_manifest(body, platform, &offer.manifest, error)) return std::nullopt;
  std::optional<int> c = compare_versions(offer.manifest.version, current);
  if (!c) {
    *error = "manifest version is not a version: " + offer.manifest.version;
    return std::nullopt;
  }
  // An equal or older version gives nullopt with *error left empty, which callers read as no
  // update.
  if (*c <= 0) return std::nullopt;
  return offer;
}

bool download_verified_package(UpdateFetch* fetch, const UpdateOffer& offer, const std::string& current,
                               const std::string& public_key_b64, std::string* package, std::string* error) {
  // Checked again here, so a forged or stale offer never reaches the download.
  std::optional<int> c = compare_versions(offer.manifest.version, current);
  if (!c || *c <= 0) {
    *error = "version " + offer.manifest.version + " is not newer than " + current;
    return false;
  }
  // The package is capped at 1 GiB. The fetch clears *package on failure and a bad signature
  // clears it below, so it holds bytes only after both checks pass.
  if (!fetch->get(offer.manifest.url, std::size_t(1) << 30, package, error)) return false;
  if (!verify_minisign(public_key_b64, offer.manifest.signature, *package, error)) {
    package->clear();
    return false;
  }
  return true;
}

// ---- Install ----

namespace {

// Unpacks `archive` into `dest` with tar (argument vector, time-out).
bool unpack(const fs::path& archive, const fs::path& dest, std::string* error) {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  // GNU tar refuses members that climb out with ".." and strips leading "/".
  ProcessResult r = run_process({"tar", "-xzf", archive.string(), "-C", dest.string(), "--no-same-owner"}, options);
  // A tar that started and finished but failed points at the archive itself. One that did not
  // start or timed out gets the helper's own description.
  if (!r.ok()) {
    *error = r.started && !r.timed_out ? "the package could not be unpacked"
                                       : "tar failed: " + describe_failure(r, options);
    return false;
  }
  return true;
}

}  // namespace

// /proc/self/exe names the running binary. Two parent_path steps turn root/bin/ombrel_search into
// root, and an empty string stands for failure.
std::string running_install_root() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return exe.parent_path().parent_path().string();
}

bool install_package(const std::string& package, const std::string& root, std::string* error) {
  std::error_code ec;
  fs::path base(root);
  // Staging lives inside root, so the renames below stay on one filesystem. The process id keeps
  // concurrent runs apart, and a leftover folder with the same name is removed first.
  fs::path staging = base / (".ombrel-update-" + std::to_string(::getpid()));
  fs::remove_all(staging, ec);
  if (!fs::create_directories(staging / "tree", ec)) {
    *error = "cannot create " + staging.string() + ": " + ec.message();
    return false;
  }
  // Records the reason, removes the whole staging folder (including any moved-aside resources) and
  // returns false.
  auto fail = [&](const std::string& why) {
    *error = why;
    fs::remove_all(staging, ec);
    return false;
  };
  fs::path archive = staging / "package.tar.gz";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(package.data(), static_cast<std::streamsize>(package.size()));
    if (!out) return fail("cannot write the package");
  }
  // unpack has already written *error; fail copies it onto itself and cleans up.
  if (!unpack(archive, staging / "tree", error)) return fail(*error);
  fs::path tree = staging / "tree";
  const fs::path program = fs::path("bin") / "ombrel_search";
  const fs::path resources = fs::path("share") / "ombrel_search";
  // Both required files must be regular files. Neither the program nor the resource folder may be
  // a symlink, so only real package content is moved below.
  if (!fs::is_regular_file(tree / program, ec) || fs::is_symlink(tree / program, ec) ||
      !fs::is_regular_file(tree / resources / "binaries" / "ombrel-backend", ec) ||
      fs::is_symlink(tree / resources, ec)) {
    return fail("the package does not hold bin/ombrel_search and share/ombrel_search/binaries/ombrel-backend");
  }
  // The resource folder: the old one moves aside first so that a failed
  // move can be undone; the program file is replaced by one rename.
  fs::create_directories(base / "share", ec);
  fs::create_directories(base / "bin", ec);
  fs::path old_resources = staging / "old-resources";
  // Old resources are moved into staging rather than deleted, so they can be moved back if a later
  // rename fails.
  bool had_resources = fs::exists(base / resources, ec);
  if (had_resources) {
    fs::rename(base / resources, old_resources, ec);
    if (ec) return fail("cannot move the old resources aside: " + ec.message());
  }
  fs::rename(tree / resources, base / resources, ec);
  if (ec) {
    std::error_code undo;
    if (had_resources) fs::rename(old_resources, base / resources, undo);
    return fail("cannot put the new resources in place: " + ec.message());
  }
  // One rename replaces the program file. On failure the new resources are removed and the old
  // ones put back.
  fs::rename(tree / program, base / program, ec);
  if (ec) {
    std::error_code undo;
    fs::remove_all(base / resources, undo);
    if (had_resources) fs::rename(old_resources, base / resources, undo);
    return fail("cannot put the new program in place: " + ec.message());
  }
  const fs::path extras[] = {
      fs::path("share") / "applications" / "com.ombrelsearch.app.desktop",
      fs::path("share") / "icons" / "hicolor" / "256x256" / "apps" / "com.ombrelsearch.app.png",
  };
  // The desktop entry and icon are optional: each is moved only when present as a regular,
  // non-symlink file, and their errors are not reported.
  for (const fs::path& extra : extras) {
    if (fs::is_regular_file(tree / extra, ec) && !fs::is_symlink(tree / extra, ec)) {
      fs::create_directories((base / extra).parent_path(), ec);
      fs::rename(tree / extra, base / extra, ec);
    }
  }
  // Removes the staging folder, including the old resources that are no longer needed.
  fs::remove_all(staging, ec);
  return true;
}

// ---- Dialog texts ----

std::string update_offer_title(const std::string& app_name) {
  return "A new version of " + app_name + " is available! ";
}

// The release notes are appended unchanged after the fixed lines.
std::string update_offer_text(const std::string& app_name, const std::string& new_version,
                              const std::string& current, const std::string& notes) {
  return app_name + " " + new_version + " is now available -- you have " + current +
         ".\n\nWould you like to install it now?\n\nRelease Notes:\n" + notes;
}

}  // namespace ombrel::shell
