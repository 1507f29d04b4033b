// The desktop program's build configuration.
//
// Fixed at compile time; nothing here is read from a file at run time. The
// remote API origin, the update manifest URL and the updater's public key are
// build settings (CMake cache variables OMBREL_REMOTE_API_ORIGIN,
// OMBREL_UPDATE_MANIFEST_URL and OMBREL_UPDATE_PUBKEY), given to the program
// through build_settings(); the development build (ombrel_search_dev) also
// names the page address it loads from the Library service.

#ifndef OMBREL_SHELL_APP_CONFIG_H_
#define OMBREL_SHELL_APP_CONFIG_H_

namespace ombrel::shell {

inline constexpr const char* kDisplayName = "Kestrane Ombrel";
inline constexpr const char* kVersion = "1.0.0";
// Also the application-data folder's name and the notification identity.
inline constexpr const char* kAppIdentifier = "com.ombrelsearch.app";

inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kWindowPage = "index.html";
inline constexpr int kWindowWidth = 1400;
inline constexpr int kWindowHeight = 900;
inline constexpr int kWindowMinWidth = 1000;
inline constexpr int kWindowMinHeight = 600;

// The updater's package entry in the manifest: operating system and processor.
inline constexpr const char* kUpdatePlatform = "linux-x86_64";

// The build settings that differ between builds (a test build points the
// updater at loopback); each program defines build_settings() once.
struct BuildSettings {
  const char* remote_api_origin;    // HTTPS origin of the remote API host (images, frames)
  const char* update_manifest_url;  // the one manifest endpoint, ".../latest.json"; empty: no updater
  const char* update_public_key;    // base64 of a minisign public-key file
  const char* dev_page_url;         // a development build's page address ("http://localhost:8000/");
                                    // empty: the pages come from the asset table
};
const BuildSettings& build_settings();

}  // namespace ombrel::shell

#endif  // OMBREL_SHELL_APP_CONFIG_H_
