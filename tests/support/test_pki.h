// A throw-away certificate authority for TLS tests: a CA, a server
// certificate for localhost and 127.0.0.1, and client certificates issued
// from certificate requests with chosen validity and serial.

#ifndef OMBREL_TESTS_SUPPORT_TEST_PKI_H_
#define OMBREL_TESTS_SUPPORT_TEST_PKI_H_

#include <string>
#include <utility>
#include <vector>

namespace ombrel::test {

struct TestPki {
  std::string ca_cert_path;      // trust anchor: give it as SSL_CERT_FILE
  std::string server_cert_path;  // CN=localhost, SAN localhost and 127.0.0.1
  std::string server_key_path;
  std::string ca_cert_pem;
  std::string ca_key_pem;
};

// Makes the CA and the server certificate as files in `dir`. Throws
// std::runtime_error on failure.
TestPki make_test_pki(const std::string& dir);

// Issues a client certificate (PEM) for the key of `csr_pem`, valid from
// now + `not_before_offset` to now + `not_after_offset` seconds. `subject`,
// when not empty, replaces the request's subject (pairs like {"CN", "x"}).
std::string issue_client_cert(const TestPki& pki, const std::string& csr_pem, long serial,
                              long not_before_offset, long not_after_offset,
                              const std::vector<std::pair<std::string, std::string>>& subject = {});

// A P-256 key and a self-made request for it, for certificates that do not
// come from the device layer.
std::pair<std::string, std::string> make_key_and_csr(const std::string& common_name);

}  // namespace ombrel::test

#endif  // OMBREL_TESTS_SUPPORT_TEST_PKI_H_
