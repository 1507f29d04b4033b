// The HTTP application of the Library service.
//
// One App owns a cpp-httplib server and a route table. Every request passes,
// in order: the Host check (only 127.0.0.1:<port> and localhost:<port>), the
// refusal of a state-changing request from a foreign Origin (403), the
// cross-origin preflight, then routing. Routing matches the path against
// templates segment by segment; a literal segment wins over a template at the
// same position, a path served with another method answers 405 and an unknown
// path 404 (both {"detail": ...}). Every reply to an allowed Origin carries
// that origin with credentials allowed, refusals and failures included; an
// exception that escapes a handler becomes a plain-text 500 (a full disk a
// 507 with its detail). Handlers run on the
// server's worker pool, several at a time: they share no connection or state
// beyond what they guard themselves. Local routes and preflights are quick
// requests of the server, with workers kept for them.
//
// Request bodies: a body above kMaxRequestBodyBytes answers 413 and an
// encoded one (Content-Encoding) 415, both before the body is read (see
// body_framing); a POST, PUT, PATCH or DELETE with neither Content-Length
// nor Transfer-Encoding has no body and is answered at once. Ranges: a
// request whose ranges overlap or number more than kMaxRanges gets the whole
// content; one whose ranges all lie past the end answers 416. Framing, slow
// and idle connections: see GatedServer.

#ifndef OMBREL_SERVICE_HTTP_APP_H_
#define OMBREL_SERVICE_HTTP_APP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "ombrel/core/json_text.h"
#include "service/context.h"
#include "service/http/server.h"

namespace ombrel::service {

// The title of the HTTP application.
inline constexpr const char* kAppTitle = "Ombrel Document Search API";

// The largest request body the service reads: 32 MB. A request announcing a
// larger one is answered 413 before any of it is read; a chunked body is
// cut off there (413 too). Imports name files on disk, so no route needs
// more.
inline constexpr std::size_t kMaxRequestBodyBytes = 32 * 1024 * 1024;
// The most ranges one request may ask for; more, or ranges that overlap,
// are answered with the whole content.
inline constexpr std::size_t kMaxRanges = 8;

// One request on its way through a handler.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  const ServiceContext& ctx;
  // Path template parameters by name, as matched (percent-decoded text).
  std::map<std::string, std::string> params;

  // A whole-number path parameter; REQUIRES: declared as {name:int}, which
  // the router has already checked.
  std::int64_t path_int(const std::string& name) const;
  const std::string& path_text(const std::string& name) const;
};

using Handler = std::function<void(Call&)>;

// The server limits of the service: GatedServer's, with the body limit
// above.
ServerLimits service_server_limits();

class App {
 public:
  explicit App(ServiceContext ctx, ServerLimits limits = service_server_limits());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Adds a route. `pattern` is a path whose segments are literal text,
  // "{name}" (one segment of text), "{name:int}" (one segment holding a
  // whole number, else 422) or, as the last segment, "{name:path}" (the rest
  // of the path, slashes included). `method` is GET, POST, PUT, PATCH or
  // DELETE; GET routes also answer HEAD. A kLocal route answers from the
  // library and the static folder alone, never waiting on another service,
  // and quickly: it may be served by the workers kept for such requests
  // (GatedServer's quick requests), so a remote that hangs cannot stop it.
  enum class Reach { kAny, kLocal };
  void add(const std::string& method, const std::string& pattern, Handler handler,
           Reach reach = Reach::kAny);

  // Adds work to run once the service has been idle a while (see
  // GatedServer::set_idle_task): giving back memory kept for the next
  // requests. Add before serving.
  void when_idle(std::function<void()> task);

  // Binds to `host`:`port` (0 picks a free port) and returns the bound port,
  // or -1 when the address cannot be bound. The Host check uses this port.
  int bind(const std::string& host, int port);
  // Serves until stop(); returns false when serving failed.
  bool listen_after_bind();
  // Whether listen_after_bind is serving; a stop() before that does nothing.
  bool is_running() const;
  void stop();

  const ServiceContext& context() const { return ctx_; }
  int port() const { return port_; }

 private:
  struct Route;
  void dispatch(const httplib::Request& req, httplib::Response& res);
  const Route* match(const std::string& method, const std::string& path,
                     std::map<std::string, std::string>* params, bool* other_method) const;
  bool is_quick(const std::string& method, const std::string& path) const;

  ServiceContext ctx_;
  GatedServer server_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<std::function<void()>> idle_tasks_;
  int port_ = 0;
};

// ---- Cross-origin rules ----

// The shell page's origin, from the desktop program's own URL scheme.
inline constexpr const char* kShellScheme = "ombrel";

// The allowed origins in their order: the three shell page forms, then the
// local service's own.
const std::vector<std::string>& allowed_origins();
bool is_allowed_origin(const std::string& origin);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_HTTP_APP_H_
