/*
 * Runs the database-server peer for one test. The constructor takes the shared PKI or makes its
 * own, points SSL_CERT_FILE at its CA, snapshots config() and then starts the program. start()
 * builds the command line from the temporary folder and the options, launches the program, waits
 * for its port file and points config() at the new URL; the destructor stops the child and then
 * puts the snapshot back. Because the snapshot is taken before the first start, restoring it also
 * undoes the config changes of every restart.
 */
#include "tests/support/dbserver_peer.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ombrel/core/device.h"

namespace ombrel::test {

DbServerPeer::DbServerPeer(const DbServerPeerOptions& options) : options_(options) {
  if (options.shared_pki != nullptr) {
    pki_ = options.shared_pki;
  } else {
    // The device folder is moved into this peer's folder only with its own PKI; with a shared one,
    // the other peer's device folder stays in use.
    own_pki_ = make_test_pki((dir_.path() / "pki").string());
    pki_ = &own_pki_;
    std::filesystem::create_directories(dir_.path() / "device");
    set_device_app_data_dir_for_testing((dir_.path() / "device").string());
  }
  trusted_ = std::make_unique<TrustedCaFile>(pki_->ca_cert_path);
  saved_config_ = *config().snapshot();
  start(options.extra_args);
}

DbServerPeer::~DbServerPeer() {
  child_.stop();
  config().replace_for_testing(saved_config_);
}

std::string DbServerPeer::data_dir() const { return (dir_.path() / "data").string(); }

bool DbServerPeer::start(const std::vector<std::string>& extra_args) {
  std::string port_file = (dir_.path() / "port").string();
  // Removing the previous run's port file keeps wait_for_port_file from returning the old port
  // after a restart.
  std::filesystem::remove(port_file);
  std::vector<std::string> argv = {built_program("ombrel-peer-dbserver"),
                                   "--data-dir", data_dir(),
                                   "--port-file", port_file,
                                   "--request-log", (dir_.path() / "requests.log").string(),
                                   "--tls-cert", pki_->server_cert_path,
                                   "--tls-key", pki_->server_key_path,
                                   "--ca-cert", pki_->ca_cert_path,
                                   "--ca-key", (dir_.path() / "ca.key").string()};
  // The CA key is written out on every start for --ca-key, so the peer can issue certificates with
  // the same CA.
  write_file((dir_.path() / "ca.key").string(), pki_->ca_key_pem);
  if (!options_.token.empty()) argv.insert(argv.end(), {"--token", options_.token});
  if (!options_.editor_token.empty()) {
    argv.insert(argv.end(), {"--editor-token", options_.editor_token});
  }
  for (const std::string& email : options_.allow) argv.insert(argv.end(), {"--allow", email});
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  // The hold arguments are added on every start; hold_arguments also deletes release files left
  // from an earlier run.
  for (std::string& a : hold_arguments(dir_.path(), options_.held)) argv.push_back(std::move(a));
  // port_ stays -1, and started() false, when the program does not start or no port appears in
  // time.
  port_ = -1;
  if (child_.start(argv, {}, (dir_.path() / "peer.out").string())) {
    port_ = child_.wait_for_port_file(port_file);
  }
  // config() is rewritten even after a failed start, with a URL that then ends in -1.
  ConfigValues values = *config().snapshot();
  values.db_server_url = base_url();
  values.db_server_token = options_.token;
  values.editor_token = options_.editor_token;
  config().replace_for_testing(values);
  return started();
}

bool DbServerPeer::restart(const std::vector<std::string>& extra_args) {
  child_.stop();
  return start(extra_args);
}

std::string DbServerPeer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::vector<Json> DbServerPeer::requests() const {
  return read_request_log((dir_.path() / "requests.log").string());
}

std::vector<Json> DbServerPeer::requests_to(const std::string& path) const {
  return read_request_log((dir_.path() / "requests.log").string(), path);
}

void DbServerPeer::register_device(const std::string& email, long valid_seconds) {
  // Every device registered here gets the same certificate serial, 4343.
  register_test_device(*pki_, email, 4343, valid_seconds);
}

}  // namespace ombrel::test
