#include "tests/support/model_peer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace ombrel::testing {

ModelPeer::ModelPeer(const std::string& api_key) {
  const std::string program = std::string(OMBREL_BINARY_DIR) + "/ombrel-peer-model";
  const std::string port_file = dir_.file("port");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    std::vector<std::string> args = {program, "--port-file", port_file};
    if (!api_key.empty()) {
      args.push_back("--api-key");
      args.push_back(api_key);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  for (int i = 0; i < 500 && port_ == 0; ++i) {
    std::ifstream in(port_file);
    if (!(in >> port_)) port_ = 0;
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port_ == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("ombrel-peer-model did not start");
  }
}

ModelPeer::~ModelPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

Json ModelPeer::control(const std::string& method, const std::string& path, const Json& body) const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(10, 0);
  auto res = method == "GET" ? cli.Get(path.c_str())
                             : cli.Post(path.c_str(), json_text(body), "application/json");
  if (!res || res->status != 200) throw std::runtime_error("model peer control call failed: " + path);
  return Json::parse(res->body);
}

void ModelPeer::queue(const Json& reply) { control("POST", "/_control/replies", reply); }
Json ModelPeer::requests() const { return control("GET", "/_control/requests", Json())["requests"]; }
Json ModelPeer::held() const { return control("GET", "/_control/held", Json())["held"]; }
void ModelPeer::release(const std::string& name) {
  control("POST", "/_control/release", Json{{"name", name}});
}
void ModelPeer::reset() { control("POST", "/_control/reset", Json::object()); }

}  // namespace ombrel::testing
