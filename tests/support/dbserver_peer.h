// The loopback database server (ombrel-peer-dbserver) for tests: started
// over TLS with a test CA that also signs and checks device certificates,
// trusted through SSL_CERT_FILE, and wired into config() as db_server_url,
// db_server_token and editor_token; its request log read back as JSON lines.
//
// One DbServerPeer per test. Like WorkerPeer it changes process-wide state
// (SSL_CERT_FILE, config(), the device folder) while it lives and restores
// the first two when it goes away. To run beside a WorkerPeer, pass the
// worker's TestPki and both peers trust and issue with one CA; the device
// folder is then the worker's.

#ifndef OMBREL_TESTS_SUPPORT_DBSERVER_PEER_H_
#define OMBREL_TESTS_SUPPORT_DBSERVER_PEER_H_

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

struct DbServerPeerOptions {
  std::string token = "db-secret";             // X-Token; empty: the peer checks none
  std::string editor_token = "editor-secret";  // empty: the peer checks none
  std::vector<std::string> allow;              // addresses on the allow-list at start
  std::vector<std::string> extra_args;         // e.g. {"--stall", "/auth/editor-ping:9000"}
  const TestPki* shared_pki = nullptr;         // another peer's CA (see above)
  std::vector<HeldCall> held;                  // calls held until release(), on every start
};

class DbServerPeer {
 public:
  explicit DbServerPeer(const DbServerPeerOptions& options = {});
  ~DbServerPeer();

  bool started() const { return port_ > 0; }
  std::string base_url() const;  // https://127.0.0.1:<port>
  const TestPki& pki() const { return *pki_; }
  const TempDir& dir() const { return dir_; }
  std::string data_dir() const;

  // Stops the program and starts it again on the same data folder (and a
  // new port, which config() then names). `extra_args` replace the
  // options' ones. Returns started().
  bool restart(const std::vector<std::string>& extra_args);
  bool restart() { return restart(options_.extra_args); }

  // Waits (a minute at most) until the program holds its `count`-th held
  // call of `path`; release() lets the held calls of `path` go on.
  bool wait_held(const std::string& path, int count = 1) const {
    return wait_until_held(dir_.path(), path, count);
  }
  void release(const std::string& path) const { release_held(dir_.path(), path); }

  // The request log so far, one object per request, in order.
  std::vector<Json> requests() const;
  // Only the entries for `path`.
  std::vector<Json> requests_to(const std::string& path) const;

  // Registers the device for `email` without the server: a key in the
  // (file) key store and a certificate from the CA valid from an hour ago
  // until `valid_seconds` from now (negative: already expired).
  void register_device(const std::string& email, long valid_seconds = 86400);

 private:
  bool start(const std::vector<std::string>& extra_args);

  DbServerPeerOptions options_;
  TempDir dir_;
  TestPki own_pki_;
  const TestPki* pki_ = nullptr;
  ChildProcess child_;
  int port_ = -1;
  std::unique_ptr<TrustedCaFile> trusted_;
  ConfigValues saved_config_;
};

}  // namespace ombrel::test

#endif  // OMBREL_TESTS_SUPPORT_DBSERVER_PEER_H_
