/*
 * Builds a throw-away P-256 certificate authority with OpenSSL for TLS tests. make_test_pki
 * creates a self-signed CA and a localhost server certificate signed by it, then writes both
 * certificates and the server key as PEM files. It also keeps the CA certificate and key as PEM
 * text in TestPki. issue_client_cert reads that CA back from the text and signs a client
 * certificate for the public key of a request, such as one from make_key_and_csr. OpenSSL objects
 * are held by unique_ptrs with matching free functions, and a failing checked step throws
 * std::runtime_error.
 */
#include "tests/support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace ombrel::test {
namespace {

// These deleters free each OpenSSL object on every way out, including when check throws partway
// through a build.
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct ReqFree { void operator()(X509_REQ* r) const { X509_REQ_free(r); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The returned pointer belongs to the memory BIO, so the bytes are copied into a string before the
// BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  return bio_text(bio.get());
}

// The null cipher and passphrase arguments write the key unencrypted, so read_key can load it back
// without a password.
std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  return bio_text(bio.get());
}

PkeyPtr read_key(const std::string& pem) {
  // This makes a read-only BIO over the string's bytes, so `pem` must stay alive while `bio` is
  // used; both end within this call.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "read key");
  return key;
}

X509Ptr read_cert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "read certificate");
  return cert;
}

// Builds one X.509v3 extension from its text form, such as "critical,CA:TRUE". The context names
// the issuer, so a value like "hash" for the subject key identifier can be computed. The extension
// is appended at the end (-1), and the local copy is then freed.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `subject`, signed by `issuer_key` (and
// issued by `issuer`, or self-signed when null).
X509Ptr make_cert(EVP_PKEY* key, X509_NAME* subject, X509* issuer, EVP_PKEY* issuer_key, long serial,
                  long not_before, long not_after) {
  X509Ptr cert(X509_new());
  // The version value 2 marks an X.509 v3 certificate, which the extensions added later require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets are seconds from now; for example, -3600 and 86400 make the certificate valid from an
  // hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_set_subject_name(cert.get(), subject);
  // With no issuer, the subject is also written as the issuer, which makes the certificate
  // self-signed. issuer_key is not used here: callers sign only after adding extensions, since
  // adding one later would change the signed content.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // The stream state is checked after writing, so a failed write throws instead of leaving a short
  // file.
  check(static_cast<bool>(out), "write file");
}

}  // namespace

TestPki make_test_pki(const std::string& dir) {
  std::filesystem::create_directories(dir);
  PkeyPtr ca_key(EVP_EC_gen("P-256"));
  check(ca_key != nullptr, "CA key");
  // X509_set_subject_name copies the name, so it is freed right after make_cert.
  X509_NAME* ca_name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(ca_name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Ombrel Test CA"), -1, -1, 0);
  X509Ptr ca = make_cert(ca_key.get(), ca_name, nullptr, ca_key.get(), 1, -3600, 86400);
  X509_NAME_free(ca_name);
  // The CA is its own issuer, so it serves as the extension context; the CA takes serial 1 and the
  // server serial 2.
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Signing comes last, after all three extensions, so the signature covers them.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

  PkeyPtr server_key(EVP_EC_gen("P-256"));
  X509_NAME* server_name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(server_name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509Ptr server = make_cert(server_key.get(), server_name, ca.get(), ca_key.get(), 2, -3600, 86400);
  X509_NAME_free(server_name);
  add_ext(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // The alternative names cover both the host name and the loopback address, so a client
  // connecting by either one matches.
  add_ext(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

  TestPki pki;
  pki.ca_cert_pem = cert_pem(ca.get());
  // The CA key is kept only as PEM text in memory, never written to `dir`; issue_client_cert needs
  // it to sign later.
  pki.ca_key_pem = key_pem(ca_key.get());
  pki.ca_cert_path = dir + "/ca.crt";
  pki.server_cert_path = dir + "/server.crt";
  pki.server_key_path = dir + "/server.key";
  write_file(pki.ca_cert_path, pki.ca_cert_pem);
  write_file(pki.server_cert_path, cert_pem(server.get()));
  write_file(pki.server_key_path, key_pem(server_key.get()));
  return pki;
}

std::string issue_client_cert(const TestPki& pki, const std::string& csr_pem, long serial,
                              long not_before_offset, long not_after_offset,
                              const std::vector<std::pair<std::string, std::string>>& subject) {
  BioPtr bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  check(req != nullptr, "read request");
  PkeyPtr req_key(X509_REQ_get_pubkey(req.get()));
  X509Ptr ca = read_cert(pki.ca_cert_pem);
  PkeyPtr ca_key = read_key(pki.ca_key_pem);
  // An empty `subject` copies the request's own name, because the request keeps ownership of its
  // original. Otherwise a fresh name is built from the pairs in order, so {{"CN","x"}} gives CN=x.
  X509_NAME* name = subject.empty() ? X509_NAME_dup(X509_REQ_get_subject_name(req.get()))
                                    : X509_NAME_new();
  for (const auto& [field, value] : subject) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  X509Ptr cert = make_cert(req_key.get(), name, ca.get(), ca_key.get(), serial, not_before_offset,
                           not_after_offset);
  // The name was copied into the certificate, so this copy or fresh name is freed here.
  X509_NAME_free(name);
  add_ext(cert.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  // The clientAuth key usage marks the certificate for the client side of mutual TLS, unlike the
  // server's serverAuth.
  add_ext(cert.get(), ca.get(), NID_ext_key_usage, "clientAuth");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign client");
  return cert_pem(cert.get());
}

// Returns {key PEM, request PEM}; the request is signed with its own key, so it carries proof that
// the holder has that key.
std::pair<std::string, std::string> make_key_and_csr(const std::string& common_name) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  ReqPtr req(X509_REQ_new());
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  check(X509_REQ_sign(req.get(), key.get(), EVP_sha256()) > 0, "sign request");
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(out.get(), req.get());
  return {key_pem(key.get()), bio_text(out.get())};
}

}  // namespace ombrel::test
