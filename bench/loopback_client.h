// The client the benchmarks reach the service with, set up as a browser's
// would be: one connection kept alive, and TCP_NODELAY, since a request
// with a body goes out as two writes and the second would otherwise wait
// for the delayed acknowledgement of the first (about 40 ms on loopback).
#pragma once

#include <ctime>
#include <memory>

#include <httplib.h>

namespace ombrel::bench {

inline std::unique_ptr<httplib::Client> loopback_client(int port, std::time_t read_timeout_seconds = 120) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_keep_alive(true);
  client->set_tcp_nodelay(true);
  client->set_read_timeout(read_timeout_seconds, 0);
  return client;
}

}  // namespace ombrel::bench
