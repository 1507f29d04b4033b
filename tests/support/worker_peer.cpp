/*
 * Starts the ombrel-peer-worker program as a child process inside a fresh temporary folder, which
 * holds a new test PKI, a device folder, a port file and a request log. The constructor builds the
 * command line from the options and waits for the port the child writes. It then trusts the test
 * CA and swaps in config values naming the peer's URL and tokens, saving the old values. The
 * destructor stops the child first and then restores the saved config.
 */
#include "tests/support/worker_peer.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ombrel/core/device.h"

namespace ombrel::test {

WorkerPeer::WorkerPeer(const WorkerPeerOptions& options) : options_(options) {
  pki_ = make_test_pki((dir_.path() / "pki").string());
  std::filesystem::create_directories(dir_.path() / "device");
  set_device_app_data_dir_for_testing((dir_.path() / "device").string());

  // The child writes its chosen port to this file, and the constructor reads the port back from
  // it.
  std::string port_file = (dir_.path() / "port").string();
  std::vector<std::string> argv = {built_program("ombrel-peer-worker"),
                                   "--data-dir", (dir_.path() / "data").string(),
                                   "--port-file", port_file,
                                   "--request-log", (dir_.path() / "requests.log").string(),
                                   "--app-token", options.app_token};
  if (!options.editor_token.empty()) {
    argv.insert(argv.end(), {"--editor-token", options.editor_token});
  }
  if (options.tls) {
    argv.insert(argv.end(), {"--tls-cert", pki_.server_cert_path, "--tls-key",
                             pki_.server_key_path, "--client-ca", pki_.ca_cert_path});
  }
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  for (std::string& a : hold_arguments(dir_.path(), options.held)) argv.push_back(std::move(a));
  // If the child fails to start, port_ stays -1, so started() is false.
  if (child_.start(argv, {}, (dir_.path() / "peer.out").string())) {
    port_ = child_.wait_for_port_file(port_file);
  }

  trusted_ = std::make_unique<TrustedCaFile>(pki_.ca_cert_path);
  // The snapshot is copied before any replacement, so the destructor restores exactly the earlier
  // values.
  saved_config_ = *config().snapshot();
  ConfigValues values = saved_config_;
  values.worker_url = base_url();
  values.app_token = options.app_token;
  values.editor_token = options.editor_token;
  config().replace_for_testing(values);
}

WorkerPeer::~WorkerPeer() {
  child_.stop();
  config().replace_for_testing(saved_config_);
}

std::string WorkerPeer::base_url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<Json> WorkerPeer::requests() const {
  return read_request_log((dir_.path() / "requests.log").string());
}

std::vector<Json> WorkerPeer::requests_to(const std::string& path) const {
  return read_request_log((dir_.path() / "requests.log").string(), path);
}

// Every device certificate issued here uses serial 4242.
void WorkerPeer::register_device(const std::string& email, long valid_seconds) {
  register_test_device(pki_, email, 4242, valid_seconds);
}

}  // namespace ombrel::test
