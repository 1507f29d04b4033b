// In-process API harness: the service's HTTP app on an ephemeral loopback
// port over a real, migrated database file in a temporary folder.
//
//   ApiHarness api;                       // migrated empty library
//   api.exec("INSERT INTO folders ...");  // seed with SQL
//   auto res = api.client().Get("/api/tree");
//
// The app serves every /api/ route (and the page routes when a static folder
// is given) until the harness goes.

#ifndef OMBREL_TESTS_SUPPORT_API_HARNESS_H_
#define OMBREL_TESTS_SUPPORT_API_HARNESS_H_

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "ombrel/core/json_text.h"
#include "ombrel/core/sqlite.h"
#include "service/http/app.h"
#include "tests/support/temp_dir.h"

namespace ombrel::testing {

struct HarnessOptions {
  bool migrate = true;           // run the start-up migrations first
  std::string static_dir;        // when set, the page routes are served
  bool api_routes = true;        // serve the service's /api/ routes
  std::function<void(service::App&)> extra_routes;  // routes a test adds
  service::ServerLimits limits = service::service_server_limits();
};

class ApiHarness {
 public:
  explicit ApiHarness(HarnessOptions options = {});
  ~ApiHarness();

  // A client that talks to the app (its Host header is the app's).
  httplib::Client& client() { return *client_; }
  int port() const { return port_; }
  const std::string& db_path() const { return db_path_; }
  const TempDir& dir() const { return dir_; }
  // A new connection to the library database.
  Database db() const;
  void exec(const std::string& sql) const;

 private:
  TempDir dir_;
  std::string db_path_;
  std::unique_ptr<service::App> app_;
  std::thread thread_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

// The JSON body of a reply (discarded value when it is not JSON).
Json body_json(const httplib::Result& res);

// The lines of a streamed (NDJSON) reply, without their line ends; none when
// the request failed.
std::vector<std::string> body_lines(const httplib::Result& res);

}  // namespace ombrel::testing

#endif  // OMBREL_TESTS_SUPPORT_API_HARNESS_H_
