// Key store: keeps the device's private key PEM, one secret per user.
//
// Two stores, chosen once per process: the Secret Service (through
// libsecret) when the session bus has a provider of org.freedesktop.secrets,
// else a PEM file of mode 0600 in the application-data folder, written to a
// temporary file and renamed into place. OMBREL_KEY_STORE=file forces the
// file. The Secret Service item carries the attributes service
// "com.ombrelsearch.app" and account "client_private_key". Beside the
// Secret Service the file is the fallback: a key the service cannot store
// (no collection, locked, refused) is written to the file, and a key file
// that exists is the one read.
//
// Threads: every function may be called from several threads at once; the
// secret never reaches the log or an error text.

#ifndef OMBREL_CORE_KEY_STORE_H_
#define OMBREL_CORE_KEY_STORE_H_

#include <optional>
#include <stdexcept>
#include <string>

namespace ombrel {

inline constexpr const char* kKeyService = "com.ombrelsearch.app";
inline constexpr const char* kKeyAccount = "client_private_key";
inline constexpr const char* kKeyFileName = "client_private_key.pem";

enum class KeyStoreKind { kSecretService, kFile };

// The store of this process (decided at the first call).
KeyStoreKind key_store_kind();

// A key store that cannot be reached or written.
class KeyStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates the item or replaces its secret (in the file when the Secret
// Service cannot take it). Throws KeyStoreError, naming both reasons when
// both stores fail; a failed file write leaves the earlier file whole.
void key_store_put(const std::string& key_pem);

// The stored secret: the key file's when there is one, else the Secret
// Service item's; nullopt when there is neither. Throws KeyStoreError when
// neither can be read.
std::optional<std::string> key_store_get();

// Removes the key file and the item; nothing happens when there is none.
// Throws KeyStoreError when a store is unavailable or the removal fails.
void key_store_remove();

// The file store's path (in the device's application-data folder).
std::string key_file_path();

// Tests only: while `fail` is true, every write and removal throws
// KeyStoreError as an unavailable store would; reads still work.
void set_key_store_writes_fail_for_testing(bool fail);

}  // namespace ombrel

#endif  // OMBREL_CORE_KEY_STORE_H_
