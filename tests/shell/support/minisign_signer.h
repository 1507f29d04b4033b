// A minisign signer for tests: key pairs and signature files in the format
// the updater checks (base64 of the key file and of the signature file).

#ifndef OMBREL_TESTS_SHELL_MINISIGN_SIGNER_H_
#define OMBREL_TESTS_SHELL_MINISIGN_SIGNER_H_

#include <string>

namespace ombrel::shell::testing {

struct MinisignKey {
  std::string id;      // 8 bytes
  std::string public_key;  // 32 bytes
  std::string secret_key;  // 64 bytes
};

MinisignKey make_minisign_key();
// The key as bytes (id then secret key) and back, for a key kept in a file.
std::string secret_key_file(const MinisignKey& key);
bool read_secret_key_file(const std::string& bytes, MinisignKey* key);

std::string base64(const std::string& bytes);
// Base64 of the public-key file (comment line and key line).
std::string public_key_b64(const MinisignKey& key);
// Base64 of a signature file over `data`; `prehashed` signs its BLAKE2b-512
// digest ("ED"), else the data itself ("Ed").
std::string sign_b64(const MinisignKey& key, const std::string& data, bool prehashed = true,
                     const std::string& trusted_comment = "timestamp:0\tfile:package.tar.gz");

}  // namespace ombrel::shell::testing

#endif  // OMBREL_TESTS_SHELL_MINISIGN_SIGNER_H_
