// A minisign signer for tests.

#include "tests/shell/support/minisign_signer.h"

#include <sodium.h>

#include <cstring>

#include "shell/src/updater.h"

namespace ombrel::shell::testing {

// sodium_base64_ENCODED_LEN counts a closing NUL, so the string is cut back to strlen; 3 input
// bytes give a length of 5 and a result of 4 characters.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

MinisignKey make_minisign_key() {
  // If libsodium cannot start, every field comes back as an empty string.
  if (sodium_init() < 0) return {};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], id[8];
  crypto_sign_keypair(pk, sk);
  randombytes_buf(id, sizeof id);
  return {std::string(reinterpret_cast<char*>(id), sizeof id), std::string(reinterpret_cast<char*>(pk), sizeof pk),
          std::string(reinterpret_cast<char*>(sk), sizeof sk)};
}

// The result is the 8 id bytes followed by the 64-byte secret key, which are the 72 bytes
// read_secret_key_file expects.
std::string secret_key_file(const MinisignKey& key) { return key.id + key.secret_key; }

bool read_secret_key_file(const std::string& bytes, MinisignKey* key) {
  if (bytes.size() != 8 + crypto_sign_SECRETKEYBYTES) return false;
  key->id = bytes.substr(0, 8);
  key->secret_key = bytes.substr(8);
  key->public_key = key->secret_key.substr(32);  // libsodium keeps the public half last
  return true;
}

std::string public_key_b64(const MinisignKey& key) {
  // The key line is base64 of "Ed", the 8-byte id and the 32-byte public key, 42 bytes in all; the
  // whole two-line file is then base64-encoded again.
  std::string file = "untrusted comment: minisign public key " + base64(key.id) + "\n" +
                     base64("Ed" + key.id + key.public_key) + "\n";
  return base64(file);
}

namespace {

std::string detached(const MinisignKey& key, const std::string& message) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(key.secret_key.data()));
  return std::string(reinterpret_cast<char*>(sig), sizeof sig);
}

}  // namespace

std::string sign_b64(const MinisignKey& key, const std::string& data, bool prehashed,
                     const std::string& trusted_comment) {
  std::string message = prehashed ? minisign_prehash(data) : data;
  std::string sig = detached(key, message);
  // The global signature covers the first signature followed by the trusted comment, so changing
  // the comment breaks it.
  std::string global = detached(key, sig + trusted_comment);
  // The "ED" or "Ed" tag tells which of the two messages, digest or raw data, the first signature
  // covers.
  std::string file = "untrusted comment: signature from minisign secret key\n" +
                     base64(std::string(prehashed ? "ED" : "Ed") + key.id + sig) + "\ntrusted comment: " +
                     trusted_comment + "\n" + base64(global) + "\n";
  return base64(file);
}

}  // namespace ombrel::shell::testing
