// JSON requests to the worker service.

#include "ombrel/core/worker_request.h"

#include <chrono>
#include <cstdio>

#include "ombrel/core/config.h"
#include "ombrel/core/device.h"

namespace ombrel {

TlsSetting tls_for_call() {
  try {
    // A DeviceError from loading the TLS setting is rethrown as an OutsideCallError of kind kTls
    // with status 0, so callers catch one error type for an outside call.
    return get_ssl_context();
  } catch (const DeviceError& e) {
    throw OutsideCallError(OutsideError::kTls, 0, e.what());
  }
}

namespace {

OutsideRequest worker_json_post(const std::string& path, WorkerWrite write, double timeout_seconds) {
  OutsideRequest req;
  req.method = "POST";
  req.url = config().worker_url() + path;
  req.headers = {{"Content-Type", "application/json"}};
  // The editor token is sent only for writing calls, and it goes in secret_headers, kept apart
  // from the plain headers.
  if (write == WorkerWrite::kYes) req.secret_headers = {{"X-Editor-Token", config().editor_token()}};
  req.timeout_seconds = timeout_seconds;
  req.tls = tls_for_call();
  return req;
}

}  // namespace

OutsideResponse worker_post_raw(const std::string& path, const Json& body, WorkerWrite write,
                                double timeout_seconds) {
  OutsideRequest req = worker_json_post(path, write, timeout_seconds);
  req.body = json_text(body);
  OutsideResponse res = outside_call(req);
  // The response is checked by require_ok with the label "POST <path>" before it is returned.
  require_ok(res, "POST " + path);
  return res;
}

OutsideResponse worker_post_streamed(const std::string& path, BodySource body, long long size,
                                     WorkerWrite write, double timeout_seconds) {
  OutsideRequest req = worker_json_post(path, write, timeout_seconds);
  req.body_source = std::move(body);
  req.body_source_size = size;
  OutsideResponse res = outside_call(req);
  require_ok(res, "POST " + path);
  return res;
}

Json reply_json(const OutsideResponse& response, const std::string& what) {
  // With exceptions off, bad text parses to a discarded value, which is turned here into kBadReply
  // carrying the HTTP status of the response.
  Json parsed = Json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    throw OutsideCallError(OutsideError::kBadReply, response.status,
                           what + " failed: the reply is not JSON");
  }
  return parsed;
}

const Json& reply_member(const Json& reply, const char* name, const std::string& what) {
  if (!reply.is_object() || !reply.contains(name)) {
    // The status is fixed at 200 rather than taken from a response; a reply that is not an object
    // and a missing member are both reported as kBadReply.
    throw OutsideCallError(OutsideError::kBadReply, 200,
                           what + " failed: the reply has no \"" + name + "\"");
  }
  return reply.at(name);
}

Json worker_post(const std::string& path, const Json& body, WorkerWrite write,
                 double timeout_seconds) {
  return reply_json(worker_post_raw(path, body, write, timeout_seconds), "POST " + path);
}

double monotonic_seconds() {
  // steady_clock never goes back, but its epoch is arbitrary, so only differences such as
  // seconds_since() carry meaning.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double seconds_since(double start) {
  return monotonic_seconds() - start;
}

std::string one_decimal(double value) {
  char buf[64];
  // %.1f rounds to one decimal, so 2.36 gives "2.4" and 0.04 gives "0.0".
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

}  // namespace ombrel
