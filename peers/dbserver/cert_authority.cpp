// Certificate requests in, client certificates out.

#include "peers/dbserver/cert_authority.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

namespace peer {
namespace {

// These deleters free each OpenSSL object on every return path, including early failures.
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct ReqFree { void operator()(X509_REQ* r) const { X509_REQ_free(r); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads the whole file as bytes; it fails only when the file cannot be opened.
bool read_text(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// Returns null when the memory BIO cannot be made or the PEM does not parse. The error queue is
// cleared, so a failed parse leaves nothing behind for a later OpenSSL call to report.
ReqPtr parse_csr(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ReqPtr req(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return req;
}

// Takes the first commonName entry, since the search starts after index -1, and converts it to
// UTF-8. It returns an empty string when there is no such entry or the conversion fails.
std::string name_common_name(X509_NAME* name) {
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return "";
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Uses the same RFC 2253 flags as client_subject, so a subject recorded here reads the same as the
// one the request log writes.
std::string name_text(X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n > 0 ? n : 0));
}

// The context names both the issuer and the new certificate, so extensions that refer to either
// can be built. A value that cannot be built adds no extension.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

bool read_csr(const std::string& pem, CsrInfo* info, std::string* error) {
  ReqPtr req = parse_csr(pem);
  if (!req) {
    *error = "Invalid certificate request";
    return false;
  }
  PkeyPtr key(X509_REQ_get_pubkey(req.get()));
  // The request's signature is checked with its own public key, which shows the requester holds
  // the matching private key.
  if (!key || X509_REQ_verify(req.get(), key.get()) != 1) {
    ERR_clear_error();
    *error = "Certificate request signature does not verify";
    return false;
  }
  info->common_name = name_common_name(X509_REQ_get_subject_name(req.get()));
  info->subject = name_text(X509_REQ_get_subject_name(req.get()));
  return true;
}

std::string certificate_common_name(X509* cert) {
  return name_common_name(X509_get_subject_name(cert));
}


bool CertAuthority::load(const std::string& cert_path, const std::string& key_path,
                         std::string* error) {
  std::string cert_pem, key_pem;
  // Both files are read before anything is parsed, so one missing file fails the load with the
  // same message as the other.
  if (!read_text(cert_path, &cert_pem) || !read_text(key_path, &key_pem)) {
    *error = "cannot read the CA certificate or key";
    return false;
  }
  BioPtr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  cert_.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  BioPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  key_.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  // X509_check_private_key confirms that the key belongs to the certificate. On failure both are
  // reset, so a failed load leaves no certificate and no key behind.
  if (!cert_ || !key_ || X509_check_private_key(cert_.get(), key_.get()) != 1) {
    ERR_clear_error();
    cert_.reset();
    key_.reset();
    *error = "the CA certificate and key cannot be used together";
    return false;
  }
  return true;
}

std::string CertAuthority::issue(const std::string& csr_pem, long long serial, int days,
                                 BadCert bad) const {
  // kNotPem returns text that is not PEM at all and never looks at the request.
  if (bad == BadCert::kNotPem) return "this is not a certificate\n";
  ReqPtr req = parse_csr(csr_pem);
  PkeyPtr subject_key(X509_REQ_get_pubkey(req.get()));
  // kOtherKey puts a freshly generated P-256 key in place of the requester's key, so the
  // certificate does not match its private key.
  if (bad == BadCert::kOtherKey) subject_key.reset(EVP_EC_gen("P-256"));
  X509_NAME* name = X509_NAME_dup(X509_REQ_get_subject_name(req.get()));
  // kOtherName replaces the whole subject with one that holds only a different common name.
  if (bad == BadCert::kOtherName) {
    X509_NAME_free(name);
    name = X509_NAME_new();
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("someone.else@example.org"),
                               -1, -1, 0);
  }

  X509Ptr cert(X509_new());
  // The value 2 means X.509 version 3 (the field counts from 0), which is the version that can
  // carry the extensions added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), serial);
  // The certificate is valid from 60 seconds in the past, so a verifier whose clock is slightly
  // behind still accepts it at once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  // days is widened to long before multiplying; 30 days gives 2592000 seconds.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400L);
  X509_set_subject_name(cert.get(), name);
  // X509_set_subject_name keeps its own copy of the name, so the duplicate is freed here.
  X509_NAME_free(name);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
  X509_set_pubkey(cert.get(), subject_key.get());
  // These make a leaf certificate whose key may only sign and may only be used for client
  // authentication.
  add_ext(cert.get(), cert_.get(), NID_basic_constraints, "CA:FALSE");
  add_ext(cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(cert.get(), cert_.get(), NID_ext_key_usage, "clientAuth");
  // Signing comes last because the signature covers every field set above.
  X509_sign(cert.get(), key_.get(), EVP_sha256());

  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n > 0 ? n : 0));
}

}  // namespace peer
