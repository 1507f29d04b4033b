/*
 * Helpers that the peer fixtures share. TrustedCaFile swaps SSL_CERT_FILE for the object's
 * lifetime. Held calls work through files in the peer's folder: the peer says "holding <path>" on
 * a line of peer.out, tests count those lines, and a call is let go by creating that path's
 * release file. Request logs are read back as one JSON value per line.
 */
#include "tests/support/peer_support.h"

#include <stdlib.h>

#include <fstream>

#include "ombrel/core/device.h"

namespace ombrel::test {

TrustedCaFile::TrustedCaFile(const std::string& ca_cert_path) {
  // had_ tells an unset variable from a set one, so the destructor unsets it rather than setting
  // it to an earlier value that never existed.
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

namespace {

// Slashes become underscores, e.g. "/auth/editor-ping" gives dir/"release_auth_editor-ping".
std::filesystem::path release_file(const std::filesystem::path& dir, std::string path) {
  for (char& c : path) {
    if (c == '/') c = '_';
  }
  return dir / ("release" + path);
}

}  // namespace

std::vector<std::string> hold_arguments(const std::filesystem::path& dir,
                                        const std::vector<HeldCall>& calls) {
  std::vector<std::string> args;
  for (const HeldCall& c : calls) {
    std::filesystem::remove(release_file(dir, c.path));  // one of an earlier start
    args.push_back("--hold");
    // E.g. path "/a" with from 1 and to INT_MAX gives "/a:<dir>/release_a:1:2147483647".
    args.push_back(c.path + ":" + release_file(dir, c.path).string() + ":" +
                   std::to_string(c.from) + ":" + std::to_string(c.to));
  }
  return args;
}

bool wait_until_held(const std::filesystem::path& dir, const std::string& path, int count) {
  const std::string line = "holding " + path;
  // peer.out is reread on each poll and only lines equal to "holding <path>" are counted, so count
  // 2 needs two such lines.
  return wait_until([&] {
    std::ifstream in(dir / "peer.out");
    int seen = 0;
    for (std::string l; std::getline(in, l);) seen += l == line;
    return seen >= count;
  });
}

void release_held(const std::filesystem::path& dir, const std::string& path) {
  // Creating the empty file is the release; its contents are not used.
  std::ofstream(release_file(dir, path));
}

void hold_again(const std::filesystem::path& dir, const std::string& path) {
  std::filesystem::remove(release_file(dir, path));
}

std::vector<Json> read_request_log(const std::string& log_path) {
  std::vector<Json> out;
  std::ifstream in(log_path);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are skipped.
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
  // -3600 backdates the start of the certificate's validity by an hour.
  std::string cert = issue_client_cert(pki, made.csr_pem, serial, -3600, valid_seconds);
  store_key(made.key_pem);
  std::ofstream(cert_path(), std::ios::binary) << cert;
}

}  // namespace ombrel::test
