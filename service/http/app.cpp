// HTTP application: routing, cross-origin layer, Host check, error replies.

#include "service/http/app.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ombrel/core/log.h"
#include "ombrel/core/sqlite.h"
#include "service/db/connection.h"
#include "service/db/file_swap.h"
#include "service/http/records.h"
#include "service/http/replies.h"

namespace ombrel::service {
namespace {

// The socket the library last created to listen on, noted by the socket
// options callback that App::bind triggers on its own thread.
thread_local socket_t listening_socket = -1;

// The transfer slot's mark when this thread began its current request; the
// exception handler, which runs on the same thread, reads it.
thread_local uint64_t request_transfer_mark = 0;

enum class SegmentKind { kLiteral, kText, kInt, kRest };

struct Segment {
  SegmentKind kind;
  std::string text;  // literal text or parameter name
};

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;  // paths begin with "/"
  if (path.empty() || path[0] != '/') start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::vector<Segment> parse_pattern(const std::string& pattern) {
  std::vector<Segment> out;
  for (const std::string& part : split_path(pattern)) {
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string inner = part.substr(1, part.size() - 2);
      size_t colon = inner.find(':');
      std::string name = inner.substr(0, colon);
      std::string kind = colon == std::string::npos ? "" : inner.substr(colon + 1);
      SegmentKind k = kind == "int" ? SegmentKind::kInt
                      : kind == "path" ? SegmentKind::kRest
                                       : SegmentKind::kText;
      out.push_back({k, name});
    } else {
      out.push_back({SegmentKind::kLiteral, part});
    }
  }
  return out;
}

bool is_whole_number(const std::string& s) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  std::strtoll(s.c_str(), &end, 10);
  return errno == 0 && *end == 0;
}

bool is_write_method(const std::string& m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

void cors_headers(const std::string& origin, httplib::Headers& headers) {
  headers.emplace("Access-Control-Allow-Origin", origin);
  headers.emplace("Access-Control-Allow-Credentials", "true");
  headers.emplace("Vary", "Origin");
}

void add_cors_headers(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_header("Origin")) return;
  const std::string origin = req.get_header_value("Origin");
  if (!is_allowed_origin(origin)) return;
  // A handler that opened its reply to every origin keeps that form.
  if (res.has_header("Access-Control-Allow-Origin")) return;
  cors_headers(origin, res.headers);
}

// Reason phrases of the statuses the server itself may produce.
std::string status_text(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

// Keeps the ranges of `req` only where they are sound for the reply: a
// whole 200 reply held in memory, at most kMaxRanges ranges that do not
// overlap. Ranges that all lie past the end answer 416; any other request
// gets the reply whole.
void limit_ranges(const httplib::Request& req, httplib::Response& res) {
  if (req.ranges.empty()) return;
  // The request object is the library's own, not a constant one.
  auto& ranges = const_cast<httplib::Request&>(req).ranges;
  if (res.status != 200 || res.content_provider_) {
    ranges.clear();
    return;
  }
  const auto size = static_cast<long long>(res.body.size());
  std::vector<std::pair<long long, long long>> spans;  // first and last byte
  bool satisfiable = false;
  bool sound = ranges.size() <= kMaxRanges;
  for (const auto& r : ranges) {
    long long first = r.first;
    long long last = r.second;
    if (first < 0) {  // the last `last` bytes
      if (last <= 0) continue;
      first = std::max(0LL, size - last);
      last = size - 1;
    } else if (last < 0 || last >= size) {
      last = size - 1;
    }
    if (first >= size || first > last) {
      sound = false;  // a range past the end beside others: not worth a reply of parts
      continue;
    }
    satisfiable = true;
    spans.emplace_back(first, last);
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first <= spans[i - 1].second) sound = false;
  }
  if (!satisfiable) {
    ranges.clear();
    reply_detail(res, 416, "Range Not Satisfiable");
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  if (!sound) {
    ranges.clear();
    return;
  }
  res.status = 206;
}

}  // namespace

struct App::Route {
  std::string method;
  std::vector<Segment> segments;
  Handler handler;
  Reach reach = Reach::kAny;
};

const std::vector<std::string>& allowed_origins() {
  static const std::vector<std::string> origins = {
      std::string(kShellScheme) + "://localhost",
      std::string("http://") + kShellScheme + ".localhost",
      std::string("https://") + kShellScheme + ".localhost",
      "http://localhost",
      "http://localhost:8000",
      "http://127.0.0.1",
      "http://127.0.0.1:8000",
  };
  return origins;
}

bool is_allowed_origin(const std::string& origin) {
  const auto& list = allowed_origins();
  return std::find(list.begin(), list.end(), origin) != list.end();
}

std::int64_t Call::path_int(const std::string& name) const {
  return std::strtoll(params.at(name).c_str(), nullptr, 10);
}

const std::string& Call::path_text(const std::string& name) const { return params.at(name); }

ServerLimits service_server_limits() {
  ServerLimits limits;
  limits.max_body_bytes = kMaxRequestBodyBytes;
  return limits;
}

App::App(ServiceContext ctx, ServerLimits limits) : ctx_(std::move(ctx)), server_(limits) {
  // The library's default also sets SO_REUSEPORT, which lets a second
  // service bind the same port and share its connections; only address reuse
  // is wanted, so that a restart does not wait for TIME_WAIT.
  // Replies are written in a few pieces; without TCP_NODELAY the last one
  // waits for the client's delayed acknowledgement.
  server_.set_socket_options([](socket_t sock) {
    listening_socket = sock;
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const void*>(&yes), sizeof(yes));
  });

  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Replies go out uncompressed. The service speaks over loopback only,
    // where compressing costs far more than it saves: the library's Brotli
    // encoder at its default quality takes seconds for one long document.
    // The server chooses an encoding from the request's Accept-Encoding after
    // the handler, so the header goes here (the request object is the
    // server's own and not itself const).
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    const std::string host = req.get_header_value("Host");
    const std::string p = std::to_string(port_);
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) {
      reply_detail(res, 421, "Host not allowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && is_write_method(req.method) &&
        !is_allowed_origin(req.get_header_value("Origin"))) {
      reply_detail(res, 403, "Origin not allowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    const BodyFraming framing = body_framing(req.headers, kMaxRequestBodyBytes);
    if (framing.kind == BodyKind::kRefused) {
      reply_detail(res, framing.status, framing.detail);  // the body stays unread
      return httplib::Server::HandlerResponse::Handled;
    }
    if (framing.kind == BodyKind::kNone && is_write_method(req.method)) {
      // The library would wait for a body until the client closes; there
      // is none, so the request is answered now.
      dispatch(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto dispatcher = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res);
  };
  server_.Get(".*", dispatcher);
  server_.Post(".*", dispatcher);
  server_.Put(".*", dispatcher);
  server_.Patch(".*", dispatcher);
  server_.Delete(".*", dispatcher);
  server_.Options(".*", dispatcher);

  server_.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        bool disk_full = false;
        bool busy = false;
        try {
          std::rethrow_exception(ep);
        } catch (const Refusal& e) {
          res.headers.clear();
          return reply_detail(res, e.status(), e.what());
        } catch (const DbError& e) {
          what = e.what();
          disk_full = (e.code() & 0xff) == SQLITE_FULL;
          busy = (e.code() & 0xff) == SQLITE_BUSY || (e.code() & 0xff) == SQLITE_LOCKED;
        } catch (const std::system_error& e) {
          what = e.what();
          disk_full = e.code() == std::errc::no_space_on_device;
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        log_error(kLogService, "Unhandled error on " + req.method + " " + req.path + ": " + what);
        res.headers.clear();
        if (disk_full) {
          // Nothing of the write took effect (its transaction rolled back).
          return reply_detail(res, 507, "Not enough disk space to save the change");
        }
        if (busy) {
          // Another writer (a sync applying patches, most likely) held the
          // library past the busy time-out; nothing of this request's write
          // took effect. A 503 that says so, never the bare 500.
          return reply_detail(res, 503, library_transfer_since(request_transfer_mark)
                                            ? kSyncRunningDetail
                                            : kLibraryBusyDetail);
        }
        res.status = 500;
        res.set_content("Internal Server Error", "text/plain; charset=utf-8");
      });

  server_.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.content_provider_) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        reply_detail(res, res.status, status_text(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));

  // Every reply to an allowed origin carries its cross-origin headers, a
  // refusal and an unexpected failure's 500 as much as a success, so that
  // the page can read why a request failed.
  server_.set_post_routing_handler(
      [](const httplib::Request& req, httplib::Response& res) { add_cors_headers(req, res); });
  // The kept read connections close once the service is idle; the routes
  // add what they keep.
  when_idle(close_kept_connections);
  server_.set_idle_task([this] {
    for (const auto& task : idle_tasks_) task();
  });
  server_.set_quick_requests(
      [this](const std::string& method, const std::string& path) { return is_quick(method, path); });
  server_.set_gate_reply_headers([](const std::string& origin) {
    httplib::Headers headers;
    if (is_allowed_origin(origin)) cors_headers(origin, headers);
    return headers;
  });
}

App::~App() {
  server_.stop();
  server_.stop_gate();  // the requests under way end before the routes go
}

void App::add(const std::string& method, const std::string& pattern, Handler handler, Reach reach) {
  auto route = std::make_unique<Route>();
  route->method = method;
  route->segments = parse_pattern(pattern);
  route->handler = std::move(handler);
  route->reach = reach;
  routes_.push_back(std::move(route));
}

void App::when_idle(std::function<void()> task) { idle_tasks_.push_back(std::move(task)); }

// Preflights are answered by the rules above alone. The routes are all
// added before the server serves, so the gate thread may read them.
bool App::is_quick(const std::string& method, const std::string& path) const {
  if (method == "OPTIONS") return true;
  std::map<std::string, std::string> params;
  bool other_method = false;
  const Route* route = match(method, path, &params, &other_method);
  return route != nullptr && route->reach == Reach::kLocal;
}

const App::Route* App::match(const std::string& method, const std::string& path,
                             std::map<std::string, std::string>* params,
                             bool* other_method) const {
  const std::vector<std::string> parts = split_path(path);
  const Route* best = nullptr;
  std::vector<int> best_rank;
  *other_method = false;
  for (const auto& route : routes_) {
    const auto& segs = route->segments;
    bool rest = !segs.empty() && segs.back().kind == SegmentKind::kRest;
    if (rest ? parts.size() < segs.size() : parts.size() != segs.size()) continue;
    std::vector<int> rank;  // per position: 0 literal, 1 template (lower wins)
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      if (segs[i].kind == SegmentKind::kLiteral) {
        ok = parts[i] == segs[i].text;
        rank.push_back(0);
      } else {
        ok = segs[i].kind == SegmentKind::kRest || !parts[i].empty();
        rank.push_back(segs[i].kind == SegmentKind::kRest ? 2 : 1);
      }
    }
    if (!ok) continue;
    bool same_method = route->method == method || (method == "HEAD" && route->method == "GET");
    if (!same_method) {
      *other_method = true;
      continue;
    }
    if (best == nullptr || rank < best_rank) {
      best = route.get();
      best_rank = rank;
    }
  }
  if (best != nullptr) {
    params->clear();
    for (size_t i = 0; i < best->segments.size(); ++i) {
      const Segment& s = best->segments[i];
      if (s.kind == SegmentKind::kLiteral) continue;
      if (s.kind == SegmentKind::kRest) {
        std::string rest;
        for (size_t j = i; j < parts.size(); ++j) {
          if (j > i) rest += '/';
          rest += parts[j];
        }
        (*params)[s.text] = rest;
      } else {
        (*params)[s.text] = parts[i];
      }
    }
  }
  return best;
}

void App::dispatch(const httplib::Request& req, httplib::Response& res) {
  request_transfer_mark = library_transfer_mark();
  if (req.method == "OPTIONS") {
    const std::string origin = req.get_header_value("Origin");
    if (req.has_header("Access-Control-Request-Method")) {
      if (!is_allowed_origin(origin)) {
        res.status = 400;
        res.set_content("Disallowed CORS origin", "text/plain; charset=utf-8");
        return;
      }
      // Credentials are allowed, so the method and headers asked for are
      // echoed: a wildcard would be taken literally.
      res.status = 200;
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Access-Control-Allow-Credentials", "true");
      res.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
      const std::string headers = req.get_header_value("Access-Control-Request-Headers");
      if (!headers.empty()) res.set_header("Access-Control-Allow-Headers", headers);
      res.set_header("Access-Control-Max-Age", "600");
      res.set_header("Vary", "Origin");
      res.set_content("OK", "text/plain; charset=utf-8");
      return;
    }
  }

  std::map<std::string, std::string> params;
  bool other_method = false;
  const Route* route = match(req.method, req.path, &params, &other_method);
  if (route == nullptr) {
    if (other_method) {
      reply_detail(res, 405, "Method Not Allowed");
    } else {
      reply_detail(res, 404, "Not Found");
    }
    return;
  }

  Json errors = Json::array();
  for (const Segment& s : route->segments) {
    if (s.kind == SegmentKind::kInt && !is_whole_number(params[s.text])) {
      errors.push_back(error_entry("path", s.text, "value is not a valid integer",
                                   "type_error.integer"));
    }
  }
  if (!errors.empty()) {
    reply_validation(res, errors);
    return;
  }

  Call call{req, res, ctx_, std::move(params)};
  route->handler(call);
  limit_ranges(req, res);
}

int App::bind(const std::string& host, int port) {
  listening_socket = -1;
  if (port == 0) {
    port_ = server_.bind_to_any_port(host);
  } else {
    port_ = server_.bind_to_port(host, port) ? port : -1;
  }
  // The library listens with a queue of 5 pending connections; the page
  // opens more than that at once, and a connection request dropped by a full
  // queue is only retried by the client a second later. Listening again on
  // the bound socket raises the queue to the system's limit.
  if (port_ > 0 && listening_socket >= 0) ::listen(listening_socket, SOMAXCONN);
  return port_;
}

bool App::listen_after_bind() { return server_.listen_after_bind(); }

bool App::is_running() const { return server_.is_running(); }

void App::stop() { server_.stop(); }

}  // namespace ombrel::service
