#include "tests/support/peer_support.h"

#include <stdlib.h>

#include <fstream>

#include "ombrel/core/device.h"

namespace ombrel::test {

TrustedCaFile::TrustedCaFile(const std::string& ca_cert_path) {
  if (const char* v = getenv("SSL_CERT_FILE")) {
    had_ = true;
    saved_ = v;
  }
  setenv("SSL_CERT_FILE", ca_cert_path.c_str(), 1);
}

TrustedCaFile::~TrustedCaFile() {
  if (had_) setenv("SSL_CERT_FILE", saved_.c_str(), 1);
  else unsetenv("SSL_CERT_FILE");
}

std::vector<Json> read_request_log(const std::string& log_path) {
  std::vector<Json> out;
  std::ifstream in(log_path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

std::vector<Json> read_request_log(const std::string& log_path, const std::string& path) {
  std::vector<Json> out;
  for (Json& r : read_request_log(log_path)) {
    if (r["path"] == path) out.push_back(std::move(r));
  }
  return out;
}

void register_test_device(const TestPki& pki, const std::string& email, long serial,
                          long valid_seconds) {
  KeyAndCsr made = generate_key_and_csr(email);
  std::string cert = issue_client_cert(pki, made.csr_pem, serial, -3600, valid_seconds);
  store_key(made.key_pem);
  std::ofstream(cert_path(), std::ios::binary) << cert;
}

}  // namespace ombrel::test
