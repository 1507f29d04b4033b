/*
 * Builds an in-process test server in a fixed order: a database file in the harness folder,
 * optional migration, the app and its routes, a bind to a free loopback port, a background serving
 * thread, and last a client aimed at that port. The destructor stops the app before joining,
 * because the serving thread keeps running until the app stops. body_json and body_lines turn a
 * reply into JSON or text lines for assertions.
 */
#include "tests/support/api_harness.h"

#include <stdexcept>

#include "service/db/connection.h"
#include "service/db/migrations.h"
#include "service/hosting.h"
#include "service/routes.h"
#include "tests/support/serve_in_background.h"

namespace ombrel::testing {

ApiHarness::ApiHarness(HarnessOptions options) {
  db_path_ = dir_.file("ombrel.db");
  if (options.migrate) service::_migrate_db(db_path_, nullptr);
  service::ServiceContext ctx;
  ctx.db_path = db_path_;
  ctx.static_dir = options.static_dir;
  // Page routes are registered only when a static folder was given.
  ctx.static_exists = !options.static_dir.empty();
  app_ = std::make_unique<service::App>(ctx, options.limits);
  if (options.api_routes) service::register_api_routes(*app_);
  if (ctx.static_exists) service::register_page_routes(*app_);
  if (options.extra_routes) options.extra_routes(*app_);
  // Port 0 lets the system choose a free port, and bind returns it. A non-positive result is
  // treated as a failed bind, so construction throws instead of leaving a harness with no server.
  port_ = app_->bind("127.0.0.1", 0);
  if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
  thread_ = test::serve_in_background(*app_);
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  // Reads wait up to 120 seconds before the client gives up.
  client_->set_read_timeout(120, 0);
}

ApiHarness::~ApiHarness() {
  app_->stop();
  if (thread_.joinable()) thread_.join();
}

Database ApiHarness::db() const { return service::get_db(db_path_); }

// Each call opens its own connection and commits before returning.
void ApiHarness::exec(const std::string& sql) const {
  Database d = db();
  d.exec(sql);
  d.commit();
}

Json body_json(const httplib::Result& res) {
  // A failed request yields the same discarded value as unparsable text, because parse is called
  // with exceptions turned off.
  if (!res) return Json(Json::value_t::discarded);
  return Json::parse(res->body, nullptr, false);
}

std::vector<std::string> body_lines(const httplib::Result& res) {
  std::vector<std::string> out;
  if (!res) return out;
  size_t start = 0;
  // For "a\n\nb\n" this gives "a", "" and "b". The empty middle line is kept, and the final
  // newline ends the last line without adding an empty one.
  while (start < res->body.size()) {
    size_t nl = res->body.find('\n', start);
    if (nl == std::string::npos) nl = res->body.size();
    out.push_back(res->body.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace ombrel::testing
