// The loopback language-model peer (ombrel-peer-model) as a test fixture.
//
//   ModelPeer model("test-key");           // started on a free port
//   model.queue({{"text", "{...}"}});      // the next request's reply
//   ... code under test calls model.base_url() ...
//   Json log = model.requests();            // what reached the peer
//
// The process is stopped (SIGTERM, then reaped) when the object goes.

#ifndef OMBREL_TESTS_SUPPORT_MODEL_PEER_H_
#define OMBREL_TESTS_SUPPORT_MODEL_PEER_H_

#include <string>

#include "ombrel/core/json_text.h"
#include "tests/support/child_process.h"

namespace ombrel::testing {

class ModelPeer {
 public:
  // Starts the peer; `api_key` is the only key it accepts (any non-empty key
  // when empty). Throws std::runtime_error when it does not come up.
  explicit ModelPeer(const std::string& api_key = "test-model-key");
  ~ModelPeer();
  ModelPeer(const ModelPeer&) = delete;
  ModelPeer& operator=(const ModelPeer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Appends one scripted reply (see peers/model/main.cpp for its members).
  void queue(const Json& reply);
  // Every request the peer received, in order.
  Json requests() const;
  // Names of the replies waiting on a hold.
  Json held() const;
  void release(const std::string& name);
  void reset();

 private:
  Json control(const std::string& method, const std::string& path, const Json& body) const;

  test::ChildProcess process_;
  int port_ = 0;
};

}  // namespace ombrel::testing

#endif  // OMBREL_TESTS_SUPPORT_MODEL_PEER_H_
