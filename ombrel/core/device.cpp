// Device key, certificate request, certificate file and TLS setting.

#include "ombrel/core/device.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "ombrel/core/config.h"
#include "ombrel/core/key_store.h"
#include "ombrel/core/private_file.h"
#include "ombrel/core/unicode.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// These deleters let unique_ptr free each OpenSSL object on every return and every throw.
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct ReqFree { void operator()(X509_REQ* r) const { X509_REQ_free(r); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct BnFree { void operator()(BIGNUM* b) const { BN_free(b); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::mutex& dir_mutex() {
  static std::mutex m;
  return m;
}

// The folder is computed once, at the first call: the parent of a non-empty OMBREL_DB_PATH, else
// the platform default. Later changes to the environment are not seen; only the test setter
// replaces it, under dir_mutex.
std::string& dir_slot() {
  static std::string dir = [] {
    const char* db = std::getenv("OMBREL_DB_PATH");
    if (db != nullptr && *db != '\0') {
      std::string parent = fs::path(db).parent_path().string();
      // A bare file name such as "ombrel.db" has an empty parent, so the current folder "." is
      // used.
      return parent.empty() ? std::string(".") : parent;
    }
    return default_app_data_dir();
  }();
  return dir;
}

// Reads the whole file; false when it cannot be read.
bool read_file(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  // Only a failing read is refused; an empty file gives an empty text and true.
  if (in.bad()) return false;
  *text = s.str();
  return true;
}

X509Ptr parse_certificate(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  // Reads only the first PEM certificate in the text; anything after it is ignored.
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) ERR_clear_error();  // leave no stale error for the next TLS user
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data returns the length and points data at the BIO's own buffer; a negative length
  // is taken as zero.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n > 0 ? n : 0));
}

std::string first_common_name(X509_NAME* name) {
  // Starting at -1 finds the first common-name entry. The UTF-8 conversion allocates a buffer,
  // freed once copied; a missing entry or a failed conversion gives "".
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Held while a certificate and key are installed or a cut-short
// installation is set right.
std::mutex& pair_mutex() {
  static std::mutex m;
  return m;
}

// A new certificate is written under this name and then renamed over cert_path, so the live file
// is always either the old one or the new one whole.
std::string pending_cert_path() { return cert_path() + ".pending"; }

PkeyPtr parse_private_key(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) ERR_clear_error();
  return key;
}

// True when `cert` is the certificate of the private key `key_pem`.
bool belongs_to(X509* cert, const std::string& key_pem) {
  PkeyPtr key = parse_private_key(key_pem);
  if (!key) return false;
  // X509_check_private_key compares the certificate's public key with the private key; the error
  // queue is cleared on both outcomes.
  bool ok = X509_check_private_key(cert, key.get()) == 1;
  ERR_clear_error();
  return ok;
}

bool file_exists(const std::string& path) {
  // Any existing entry counts, a folder included.
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string device_app_data_dir() {
  std::lock_guard<std::mutex> lock(dir_mutex());
  return dir_slot();
}

void set_device_app_data_dir_for_testing(const std::string& dir) {
  std::lock_guard<std::mutex> lock(dir_mutex());
  dir_slot() = dir;
}

std::string cert_path() {
  return (fs::path(device_app_data_dir()) / "client.crt").string();
}

bool is_registered_at(const std::string& path, std::time_t now) {
  struct stat st {};
  // Only a confirmed-missing file means not registered. A stat error other than ENOENT, an
  // unreadable file or an unparsable certificate all give true.
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return false;
  std::string pem;
  if (!read_file(path, &pem)) return true;
  X509Ptr cert = parse_certificate(pem);
  if (!cert) return true;
  // 1: not-after is later than now; -1: earlier or equal; 0: unreadable time.
  int cmp = X509_cmp_time(X509_get0_notAfter(cert.get()), &now);
  // An unreadable time counts as registered; otherwise not-after must be strictly later than now.
  if (cmp == 0) return true;
  return cmp > 0;
}

bool is_registered() {
  // Settles any certificate left pending by a cut-short installation before the file is judged.
  recover_device_pair();
  return is_registered_at(cert_path(), std::time(nullptr));
}

DeviceCertInfo cert_info_at(const std::string& path) {
  DeviceCertInfo info;
  std::string pem;
  if (!read_file(path, &pem)) return info;
  X509Ptr cert = parse_certificate(pem);
  if (!cert) return info;

  struct tm t {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &t) != 1) return info;
  char date[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);

  std::unique_ptr<BIGNUM, BnFree> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  if (!bn) return info;
  // The serial is given in decimal. Any failed step returns info with present still false; present
  // is set only after every field is filled.
  char* dec = BN_bn2dec(bn.get());
  if (dec == nullptr) return info;
  info.serial = dec;
  OPENSSL_free(dec);

  info.email = first_common_name(X509_get_subject_name(cert.get()));
  info.cert_expires = date;
  info.present = true;
  return info;
}

DeviceCertInfo get_cert_info() {
  recover_device_pair();
  return cert_info_at(cert_path());
}

bool is_valid_common_name(const std::string& text) {
  if (text.empty() || !is_valid_utf8(text)) return false;
  // At most 64 code points and no control character; the length is counted in code points, not
  // bytes.
  return code_point_count(text) <= 64 && !has_control_character(text);
}

KeyAndCsr generate_key_and_csr(const std::string& email) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw DeviceError("could not make a P-256 key");

  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // The traditional format writes the key in its algorithm-specific PEM form rather than PKCS#8.
  if (!key_bio || PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr,
                                                       0, nullptr, nullptr) != 1) {
    throw DeviceError("could not write the private key");
  }

  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  // Version value 0 stands for the first and only defined request version.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) throw DeviceError("could not make a request");
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // The address is checked before it is added; the -1 length makes OpenSSL measure the text up to
  // its terminating zero.
  if (!is_valid_common_name(email) ||
      X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(email.c_str()), -1, -1,
                                 0) != 1) {
    throw DeviceError("the e-mail address cannot be a certificate's common name");
  }
  if (X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("Kestrane Ombrel"), -1,
                                 -1, 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    throw DeviceError("could not sign the certificate request");
  }
  BioPtr req_bio(BIO_new(BIO_s_mem()));
  if (!req_bio || PEM_write_bio_X509_REQ(req_bio.get(), req.get()) != 1) {
    throw DeviceError("could not write the certificate request");
  }
  return KeyAndCsr{bio_text(key_bio.get()), bio_text(req_bio.get())};
}

void install_device_pair(const std::string& key_pem, const std::string& cert_pem,
                         const std::string& email) {
  // All three checks run before any file or stored key is touched, so a rejected certificate
  // leaves the earlier pair in place.
  X509Ptr cert = parse_certificate(cert_pem);
  if (!cert) throw DeviceError("the issued certificate cannot be read");
  if (!belongs_to(cert.get(), key_pem)) {
    throw DeviceError("the issued certificate is not for the new key");
  }
  if (first_common_name(X509_get_subject_name(cert.get())) != email) {
    throw DeviceError("the issued certificate names another address");
  }

  std::lock_guard<std::mutex> lock(pair_mutex());
  // The earlier key is read first so that a failed rename can put it back.
  std::optional<std::string> earlier_key = key_store_get();  // throws when unreadable
  const std::string pending = pending_cert_path();
  std::string error;
  // Steps go pending certificate, then key, then rename. A stop after the key is stored leaves the
  // pending file with a matching key, which recover_device_pair completes.
  if (!write_private_file(pending, cert_pem, &error)) {
    throw DeviceError("cannot write the device certificate: " + error);
  }
  try {
    key_store_put(key_pem);
  } catch (...) {
    // The key store failed and the earlier key is still stored, so only the pending file has to
    // go.
    unlink(pending.c_str());
    throw;
  }
  if (rename(pending.c_str(), cert_path().c_str()) != 0) {
    std::string why = std::strerror(errno);
    try {
      // The rename failed after the new key was stored; the earlier key is restored, or the stored
      // key is removed when there was none.
      if (earlier_key) key_store_put(*earlier_key);
      else key_store_remove();
    } catch (const std::exception&) {
      // The pending file stays: recovery pairs it with the stored key.
      throw DeviceError("cannot install the device certificate: " + why);
    }
    unlink(pending.c_str());
    throw DeviceError("cannot install the device certificate: " + why);
  }
}

void recover_device_pair() {
  const std::string pending = pending_cert_path();
  // Checked without the lock, so the usual call, with nothing pending, returns at once.
  if (!file_exists(pending)) return;
  std::lock_guard<std::mutex> lock(pair_mutex());
  std::string pem;
  // An unreadable pending file is left for a later call.
  if (!read_file(pending, &pem)) return;
  std::optional<std::string> key;
  try {
    key = key_store_get();
  } catch (const std::exception&) {
    return;  // cannot tell yet which pair is whole; try again later
  }
  X509Ptr cert = parse_certificate(pem);
  // A certificate that matches the stored key means the key was stored, so the rename is finished;
  // otherwise the file is dropped.
  if (cert && key && belongs_to(cert.get(), *key)) {
    rename(pending.c_str(), cert_path().c_str());  // the key was stored: finish
  } else {
    unlink(pending.c_str());  // the key was not stored: the earlier pair stands
  }
}

void store_key(const std::string& key_pem) {
  key_store_put(key_pem);
}

std::string get_key_pem() {
  std::optional<std::string> pem = key_store_get();
  // An empty stored value counts as no key.
  if (!pem || pem->empty()) throw KeyStoreError("Client private key not found in Keychain");
  return *pem;
}

TlsSetting get_ssl_context() {
  TlsSetting setting;  // bundle-only
  if (!is_registered()) return setting;  // also sets right a cut-short installation
  std::string key_pem;
  // A missing key gives the bundle-only setting, but a certificate and key that are present and
  // fail to load or to match throw.
  try {
    key_pem = get_key_pem();
  } catch (const std::exception&) {
    return setting;
  }
  std::string cert_pem;
  if (!read_file(cert_path(), &cert_pem)) throw DeviceError("cannot read the device certificate");
  X509Ptr cert = parse_certificate(cert_pem);
  if (!cert) throw DeviceError("the device certificate cannot be loaded");
  PkeyPtr key = parse_private_key(key_pem);
  if (!key) throw DeviceError("the device key cannot be loaded");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    throw DeviceError("the device key does not belong to the device certificate");
  }
  setting.client_cert_pem = std::move(cert_pem);
  setting.client_key_pem = std::move(key_pem);
  return setting;
}

}  // namespace ombrel
