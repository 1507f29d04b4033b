// Key store: Secret Service through libsecret, or a 0600 file.

#include "ombrel/core/key_store.h"

#include <libsecret/secret.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ombrel/core/device.h"
#include "ombrel/core/private_file.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

const SecretSchema* key_schema() {
  // DONT_MATCH_NAME: any item with these two attributes is ours, also one
  // made by another tool (secret-tool store service ... account ...).
  static const SecretSchema schema = {
      "com.ombrelsearch.app.DeviceKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// One libsecret call at a time: its synchronous calls spin their own main
// context, and serialising them costs nothing at our rates.
std::mutex& secret_mutex() {
  static std::mutex m;
  return m;
}

// True when the session bus has (or can start) a Secret Service provider.
bool session_bus_offers_secret_service() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return false;
  GError* error = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (conn == nullptr) {
    g_clear_error(&error);
    return false;
  }
  bool found = false;
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    bool has_owner = std::string(method) == "NameHasOwner";
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        has_owner ? g_variant_new("(s)", "org.freedesktop.secrets") : nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (reply == nullptr) {
      g_clear_error(&error);
      continue;
    }
    if (has_owner) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      found = owned;
    } else {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(reply, "(as)", &iter);
      while (g_variant_iter_loop(iter, "&s", &name)) {
        if (std::string(name) == "org.freedesktop.secrets") found = true;
      }
      g_variant_iter_free(iter);
    }
    g_variant_unref(reply);
    if (found) break;
  }
  g_object_unref(conn);
  return found;
}

void secret_put(const std::string& key_pem) {
  std::lock_guard<std::mutex> lock(secret_mutex());
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                           "Kestrane Ombrel device key", key_pem.c_str(),
                                           nullptr, &error, "service", kKeyService, "account",
                                           kKeyAccount, nullptr);
  if (!ok) {
    std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw KeyStoreError("Secret Service access is not available: " + why);
  }
}

std::optional<std::string> secret_get() {
  std::lock_guard<std::mutex> lock(secret_mutex());
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &error, "service",
                                              kKeyService, "account", kKeyAccount, nullptr);
  if (error != nullptr) {
    std::string why = error->message;
    g_clear_error(&error);
    throw KeyStoreError("Secret Service access is not available: " + why);
  }
  if (secret == nullptr) return std::nullopt;
  std::string out(secret);
  secret_password_free(secret);  // wipes the copy libsecret held
  return out;
}

void secret_remove() {
  std::lock_guard<std::mutex> lock(secret_mutex());
  GError* error = nullptr;
  secret_password_clear_sync(key_schema(), nullptr, &error, "service", kKeyService, "account",
                             kKeyAccount, nullptr);
  if (error != nullptr) {
    std::string why = error->message;
    g_clear_error(&error);
    throw KeyStoreError("Secret Service access is not available: " + why);
  }
}

std::atomic<bool>& writes_fail() {
  static std::atomic<bool> fail{false};
  return fail;
}

void check_writable() {
  if (writes_fail().load()) throw KeyStoreError("the key store is not available");
}

std::optional<std::string> file_get() {
  std::string path = key_file_path();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    throw KeyStoreError("cannot read the key file " + path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

KeyStoreKind key_store_kind() {
  static const KeyStoreKind kind = [] {
    const char* forced = std::getenv("OMBREL_KEY_STORE");
    if (forced != nullptr && std::string(forced) == "file") return KeyStoreKind::kFile;
    return session_bus_offers_secret_service() ? KeyStoreKind::kSecretService : KeyStoreKind::kFile;
  }();
  return kind;
}

std::string key_file_path() {
  return (fs::path(device_app_data_dir()) / kKeyFileName).string();
}

// With the Secret Service, the key file is the fallback: a key that the
// service cannot store (no collection, a locked one, a refusal) goes to the
// file, and the file, while it exists, holds the key in use. Storing in the
// service removes the file, so the two never hold different keys for long.
void key_store_put(const std::string& key_pem) {
  check_writable();
  std::string error;
  if (key_store_kind() == KeyStoreKind::kSecretService) {
    std::string secret_error;
    try {
      secret_put(key_pem);
      const std::string path = key_file_path();
      if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw KeyStoreError("cannot remove the key file " + path);
      }
      return;
    } catch (const KeyStoreError& e) {
      secret_error = e.what();
    }
    if (write_private_file(key_file_path(), key_pem, &error)) {
      // An older item left in the service would hide nothing (the file is
      // read first), but it is not worth keeping.
      try {
        secret_remove();
      } catch (const KeyStoreError&) {
      }
      return;
    }
    throw KeyStoreError("Could not store the device key: " + secret_error + "; the key file: " + error);
  }
  if (!write_private_file(key_file_path(), key_pem, &error)) throw KeyStoreError(error);
}

void key_store_remove() {
  check_writable();
  std::string path = key_file_path();
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw KeyStoreError("cannot remove the key file " + path);
  }
  if (key_store_kind() == KeyStoreKind::kSecretService) secret_remove();
}

void set_key_store_writes_fail_for_testing(bool fail) { writes_fail().store(fail); }

std::optional<std::string> key_store_get() {
  std::optional<std::string> from_file = file_get();
  if (from_file || key_store_kind() != KeyStoreKind::kSecretService) return from_file;
  return secret_get();
}

}  // namespace ombrel
