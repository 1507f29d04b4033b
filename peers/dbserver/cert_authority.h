// The device certificate authority of the loopback database server: reads
// certificate requests, checks their signatures and signs client
// certificates with the CA given at start.
//
// A CertAuthority is immutable once loaded; any thread may issue with it.

#ifndef OMBREL_PEERS_DBSERVER_CERT_AUTHORITY_H_
#define OMBREL_PEERS_DBSERVER_CERT_AUTHORITY_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace peer {

// What a request says about itself.
struct CsrInfo {
  std::string common_name;  // first CN of the subject, UTF-8 (may be empty)
  std::string subject;      // the subject in RFC 2253 form, for the log
};

// Parses `pem` as one PKCS #10 request and checks that it is signed by the
// key it carries. Returns false with *error set otherwise.
bool read_csr(const std::string& pem, CsrInfo* info, std::string* error);

// The first common name of a certificate's subject (empty when none).
std::string certificate_common_name(X509* cert);

// Test hook: what `issue` hands out instead of a sound certificate.
enum class BadCert {
  kNone,
  kOtherKey,   // a certificate for a key the request did not carry
  kOtherName,  // a certificate that names another address
  kNotPem,     // text that is no certificate at all
};

class CertAuthority {
 public:
  // Reads the CA certificate and its private key (PEM files). Returns false
  // with *error set when either cannot be read or they do not belong together.
  bool load(const std::string& cert_path, const std::string& key_path, std::string* error);
  bool loaded() const { return cert_ != nullptr; }

  // A client certificate (PEM) for the key and subject of `csr_pem`, serial
  // `serial`, valid from a minute ago for `days` days, for client
  // authentication only. REQUIRES: read_csr accepted `csr_pem`.
  std::string issue(const std::string& csr_pem, long long serial, int days,
                    BadCert bad = BadCert::kNone) const;

 private:
  struct X509Free { void operator()(X509* x) const { X509_free(x); } };
  struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
  std::unique_ptr<X509, X509Free> cert_;
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
};

}  // namespace peer

#endif  // OMBREL_PEERS_DBSERVER_CERT_AUTHORITY_H_
