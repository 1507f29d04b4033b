// Pieces the helpers of the loopback peers share: the CA file every outside
// call trusts while a peer lives, and the peers' request logs.

#ifndef OMBREL_TESTS_SUPPORT_PEER_SUPPORT_H_
#define OMBREL_TESTS_SUPPORT_PEER_SUPPORT_H_

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "ombrel/core/json_text.h"
#include "tests/support/test_pki.h"
#include "tests/support/wait_until.h"

namespace ombrel::test {

// Sets SSL_CERT_FILE to `ca_cert_path` and puts back the earlier value (or
// its absence) when it goes away.
class TrustedCaFile {
 public:
  explicit TrustedCaFile(const std::string& ca_cert_path);
  ~TrustedCaFile();
  TrustedCaFile(const TrustedCaFile&) = delete;
  TrustedCaFile& operator=(const TrustedCaFile&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

// A peer's request log: one JSON object per line, in order; with `path`,
// only the entries for that request path.
std::vector<Json> read_request_log(const std::string& log_path);
std::vector<Json> read_request_log(const std::string& log_path, const std::string& path);

// A call that a peer holds (its --hold) until the test releases it: the
// `from`-th to the `to`-th call of `path`, counted from 1.
struct HeldCall {
  std::string path;
  int from = 1;
  int to = INT_MAX;
};

// The peer arguments that hold `calls`, with their release files in `dir`
// (the peer's own folder, whose peer.out is the peer's standard error).
std::vector<std::string> hold_arguments(const std::filesystem::path& dir,
                                        const std::vector<HeldCall>& calls);
// Waits until the peer of `dir` has said that it holds `count` calls of
// `path`; false after a minute (a hang).
bool wait_until_held(const std::filesystem::path& dir, const std::string& path, int count = 1);
// Lets the held calls of `path` go on, and every later one.
void release_held(const std::filesystem::path& dir, const std::string& path);
// Holds the later calls of `path` again; call it only once the released
// ones have been answered.
void hold_again(const std::filesystem::path& dir, const std::string& path);

// Registers the device for `email` without any server: a key in the key
// store and a certificate with `serial` from the CA of `pki`, valid from an
// hour ago until `valid_seconds` from now (negative: already expired).
void register_test_device(const TestPki& pki, const std::string& email, long serial,
                          long valid_seconds);

}  // namespace ombrel::test

#endif  // OMBREL_TESTS_SUPPORT_PEER_SUPPORT_H_
