// The updater: manifest, version compare, minisign signature check, install.
//
// No GTK here; the dialogs are in updater_ui. Network access goes through an
// UpdateFetch so tests can serve the manifest and packages from loopback.
// Every function is safe on any thread; none keeps state between calls.
//
// Manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64":
// {"url", "signature"}}}. The signature is the base64 text of a minisign
// signature file and the public key the base64 text of a minisign public-key
// file. A package is a gzip-compressed tar archive of the install tree
// (bin/ombrel_search, share/ombrel_search/...).

#ifndef OMBREL_SHELL_UPDATER_H_
#define OMBREL_SHELL_UPDATER_H_

#include <cstddef>
#include <optional>
#include <string>

namespace ombrel::shell {

// Fetches a URL's body.
class UpdateFetch {
 public:
  virtual ~UpdateFetch() = default;
  // Fills *body with the reply of a 2xx status; false with *error otherwise.
  virtual bool get(const std::string& url, std::size_t max_bytes, std::string* body, std::string* error) = 0;
};

// The fetch through the project's outside-call helper: https (or http to
// loopback), TLS verified, https-only redirects, a time-out for connecting
// and for each wait for data, and a cap on the body.
class OutsideUpdateFetch : public UpdateFetch {
 public:
  bool get(const std::string& url, std::size_t max_bytes, std::string* body, std::string* error) override;
};

struct UpdateManifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // the package for this platform
  std::string signature;  // base64 of its minisign signature file
};

// Parses a manifest and picks the entry of `platform`. False with *error when
// the text is no JSON object, "version" is no text, or the platform entry
// lacks a text "url" or "signature".
bool parse_manifest(const std::string& text, const std::string& platform, UpdateManifest* out, std::string* error);

// Compares two semantic versions ("1.2.3", "1.2.3-beta.1", an optional
// leading "v"): -1, 0 or 1. Nullopt when either is not a version.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

// Checks `data` against a minisign signature (base64 of the signature file)
// with a public key (base64 of the key file): key id, the Ed25519 signature
// of the data (or of its BLAKE2b-512 digest for prehashed "ED" signatures)
// and the signature of the trusted comment. False with *error otherwise.
bool verify_minisign(const std::string& public_key_b64, const std::string& signature_b64, const std::string& data,
                     std::string* error);

// The BLAKE2b-512 digest that a prehashed ("ED") signature signs.
std::string minisign_prehash(const std::string& data);

struct UpdateOffer {
  UpdateManifest manifest;
};

// Fetches the manifest and answers an offer when its version is newer than
// `current`; nullopt (with *error when something failed) otherwise.
std::optional<UpdateOffer> check_for_update(UpdateFetch* fetch, const std::string& manifest_url,
                                            const std::string& current, const std::string& platform,
                                            std::string* error);

// Downloads the offered package and checks its signature. Refuses a package
// whose version is not newer than `current` (checked again here, so no path
// installs an older or equal version). Fills *package on success.
bool download_verified_package(UpdateFetch* fetch, const UpdateOffer& offer, const std::string& current,
                               const std::string& public_key_b64, std::string* package, std::string* error);

// Installs a verified package over the install tree rooted at `root` (the
// folder holding bin/ombrel_search): unpacks it into a staging folder inside
// `root` with tar (argument vector, time-out), checks that it holds
// bin/ombrel_search and share/ombrel_search/binaries/ombrel-backend, then
// moves those two (and the desktop entry and icon when present) into place.
// On failure nothing of the running install is changed.
bool install_package(const std::string& package, const std::string& root, std::string* error);

// The install root of the running program: the folder above its bin folder.
std::string running_install_root();

// The dialog texts.
std::string update_offer_title(const std::string& app_name);
std::string update_offer_text(const std::string& app_name, const std::string& new_version,
                              const std::string& current, const std::string& notes);

}  // namespace ombrel::shell

#endif  // OMBREL_SHELL_UPDATER_H_
