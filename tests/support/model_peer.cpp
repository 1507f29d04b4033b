/*
 * Starts the language-model peer on a port chosen in advance and drives its control endpoints over
 * plain HTTP on loopback. Each public call is a single control request; a failed call or a status
 * other than 200 throws std::runtime_error.
 */
#include "tests/support/model_peer.h"

#include <stdexcept>

#include <httplib.h>

namespace ombrel::testing {

ModelPeer::ModelPeer(const std::string& api_key) {
  // The port is chosen before the start because the peer is told it with --port; it is only known
  // to be free at that moment.
  port_ = test::free_loopback_port();
  std::vector<std::string> argv = {test::built_program("ombrel-peer-model"), "--port",
                                   std::to_string(port_)};
  if (!api_key.empty()) {
    argv.push_back("--api-key");
    argv.push_back(api_key);
  }
  if (!process_.start(argv) || !process_.wait_for_port(port_)) {
    // When this throws, the already-built process_ member is still destroyed, and its destructor
    // stops the child.
    throw std::runtime_error("ombrel-peer-model did not start");
  }
}

ModelPeer::~ModelPeer() { process_.stop(); }

Json ModelPeer::control(const std::string& method, const std::string& path, const Json& body) const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(60, 0);
  // Any method other than "GET" is sent as a POST with `body` as JSON.
  auto res = method == "GET" ? cli.Get(path.c_str())
                             : cli.Post(path.c_str(), json_text(body), "application/json");
  if (!res || res->status != 200) throw std::runtime_error("model peer control call failed: " + path);
  return Json::parse(res->body);
}

void ModelPeer::queue(const Json& reply) { control("POST", "/_control/replies", reply); }
// Returns only the "requests" member of the reply.
Json ModelPeer::requests() const { return control("GET", "/_control/requests", Json())["requests"]; }
Json ModelPeer::held() const { return control("GET", "/_control/held", Json())["held"]; }
void ModelPeer::release(const std::string& name) {
  control("POST", "/_control/release", Json{{"name", name}});
}
void ModelPeer::reset() { control("POST", "/_control/reset", Json::object()); }

}  // namespace ombrel::testing
