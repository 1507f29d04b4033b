// The loopback worker peer (ombrel-peer-worker) for tests: started over TLS
// with a fresh test CA, trusted through SSL_CERT_FILE, and wired into
// config() as worker_url; its request log read back as JSON lines.
//
// One WorkerPeer per test. It changes process-wide state (SSL_CERT_FILE,
// config(), the device folder) while it lives and restores the first two
// when it goes away; tests using it must not run calls on other threads
// after it is gone.

#ifndef OMBREL_TESTS_SUPPORT_WORKER_PEER_H_
#define OMBREL_TESTS_SUPPORT_WORKER_PEER_H_

#include <memory>
#include <string>
#include <vector>

#include "ombrel/core/config.h"
#include "ombrel/core/json_text.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace ombrel::test {

struct WorkerPeerOptions {
  bool tls = true;
  std::string editor_token = "editor-secret";  // empty: the peer checks none
  std::string app_token = "app-secret";
  std::vector<std::string> extra_args;        // e.g. {"--fail", "/embed:500:2"}
  std::vector<HeldCall> held;                 // calls held until release()
};

class WorkerPeer {
 public:
  explicit WorkerPeer(const WorkerPeerOptions& options = {});
  ~WorkerPeer();

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base_url() const;  // https://127.0.0.1:<port> (or http://)
  const TestPki& pki() const { return pki_; }
  const TempDir& dir() const { return dir_; }

  // Waits (a minute at most) until the program holds its `count`-th held
  // call of `path`; release() lets the held calls of `path` go on, and
  // hold_again() holds the later ones again once those were answered.
  bool wait_held(const std::string& path, int count = 1) const {
    return wait_until_held(dir_.path(), path, count);
  }
  void release(const std::string& path) const { release_held(dir_.path(), path); }
  void hold_again(const std::string& path) const { ::ombrel::test::hold_again(dir_.path(), path); }

  // The request log so far, one object per request, in order.
  std::vector<Json> requests() const;
  // Only the entries for `path`.
  std::vector<Json> requests_to(const std::string& path) const;

  // Registers the device for `email`: a key in the (file) key store and a
  // certificate from the test CA valid from an hour ago until
  // `valid_seconds` from now (negative: already expired).
  void register_device(const std::string& email, long valid_seconds = 86400);

 private:
  WorkerPeerOptions options_;
  TempDir dir_;
  TestPki pki_;
  ChildProcess child_;
  int port_ = -1;
  std::unique_ptr<TrustedCaFile> trusted_;
  ConfigValues saved_config_;
};

}  // namespace ombrel::test

#endif  // OMBREL_TESTS_SUPPORT_WORKER_PEER_H_
