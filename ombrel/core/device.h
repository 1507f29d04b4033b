// The device's identity for mutual TLS with the worker service and the
// database server.
//
// A device is registered once the database server issued a certificate for a
// request made by `generate_key_and_csr`; the registration route stores the
// key (key_store.h) and writes the certificate to `cert_path()`. This module
// reads both and gives each outside call its TLS setting, built anew on every
// call so that a fresh registration shows at the very next call.
//
// Application-data folder: the folder of OMBREL_DB_PATH when it is set and not
// empty, else default_app_data_dir() (config.h); fixed at first use.
//
// Threads: every function may be called from any number of threads at once.

#ifndef OMBREL_CORE_DEVICE_H_
#define OMBREL_CORE_DEVICE_H_

#include <ctime>
#include <stdexcept>
#include <string>

#include "ombrel/core/outside_call.h"

namespace ombrel {

// Describes the certificate; `present` false (all texts empty) for a device
// without a readable certificate.
struct DeviceCertInfo {
  bool present = false;
  std::string email;         // first common name of the subject, or empty
  std::string cert_expires;  // not-after, UTC, YYYY-MM-DD
  std::string serial;        // decimal digits
};

// A new key pair and its certificate request.
struct KeyAndCsr {
  std::string key_pem;  // P-256, traditional "BEGIN EC PRIVATE KEY" PEM
  std::string csr_pem;  // PKCS #10, subject CN=<email>, O=Kestrane Ombrel
};

// Failure to make a key or request, or to load the device certificate.
class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The application-data folder and `client.crt` in it (CERT_PATH).
std::string device_app_data_dir();
std::string cert_path();

// No file: false. A certificate whose not-after lies strictly after now:
// true; expired (or expiring this instant): false. A file that cannot be read
// or parsed: true (an existing file counts as a registration). Never fails.
bool is_registered();
bool is_registered_at(const std::string& path, std::time_t now);

// The certificate's description, also when expired; empty when there is no
// file or it cannot be read or parsed. Never fails.
DeviceCertInfo get_cert_info();
DeviceCertInfo cert_info_at(const std::string& path);

// A fresh P-256 key (every call) and a request signed with it, ECDSA over
// SHA-256, subject exactly CN=`email` then O="Kestrane Ombrel", no attributes
// or extensions. Stores nothing. Throws DeviceError (for example an e-mail
// address that cannot be a common name: see is_valid_common_name).
KeyAndCsr generate_key_and_csr(const std::string& email);

// Installs a newly issued certificate with its key so that `client.crt` and
// the stored key always belong together. First checks that `cert_pem` holds
// a PEM certificate for the key of `key_pem` whose first common name is
// `email`, and throws DeviceError before anything is stored when it does
// not. Then writes the certificate beside `client.crt` (as
// "client.crt.pending"), stores the key and renames the certificate into
// place. A failure on the way puts the earlier key back (or removes the new
// one when there was none) and throws; the earlier certificate is untouched.
// A process killed on the way leaves a pending file that the next
// recover_device_pair() finishes (when the stored key is the new one) or
// removes. Throws KeyStoreError when the key store fails.
void install_device_pair(const std::string& key_pem, const std::string& cert_pem,
                         const std::string& email);

// Finishes or undoes an installation that was cut short (see above). Run by
// is_registered(), get_cert_info() and get_ssl_context(); costs one stat
// when nothing is pending. Never fails.
void recover_device_pair();

// Stores the key, replacing an earlier one. Throws KeyStoreError when the
// key store is not available.
void store_key(const std::string& key_pem);

// The stored key. Throws KeyStoreError "Client private key not found in
// Keychain" when it is missing or empty, or another KeyStoreError when the
// store cannot be read.
std::string get_key_pem();

// The TLS setting of one outside call: bundle-only (no certificate) when the
// device is not registered or its key cannot be read; otherwise the device
// setting with `client.crt` and the key. Throws DeviceError when the
// certificate cannot be loaded or the key does not belong to it, which fails
// the caller's request.
TlsSetting get_ssl_context();

// True when `text` can be a certificate's common name: 1 to 64 characters
// (code points) of valid UTF-8, none of them a control character or line
// break (has_control_character).
bool is_valid_common_name(const std::string& text);

// Tests only: puts the application-data folder at `dir` from now on.
void set_device_app_data_dir_for_testing(const std::string& dir);

}  // namespace ombrel

#endif  // OMBREL_CORE_DEVICE_H_
