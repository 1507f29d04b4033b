// Requests to the remote worker service: JSON in, JSON out.
//
// Each call reads `worker_url` and `editor_token` from config(), asks the
// device layer for a fresh TLS setting and makes one outside call. Writing
// calls carry X-Editor-Token, also when the token is empty; it goes only to
// the worker's own origin. Nothing is retried and nothing here logs.
// Any thread.

#ifndef OMBREL_CORE_WORKER_REQUEST_H_
#define OMBREL_CORE_WORKER_REQUEST_H_

#include <string>

#include "ombrel/core/json_text.h"
#include "ombrel/core/outside_call.h"

namespace ombrel {

// Whether a call writes (and so carries the editor token).
enum class WorkerWrite { kNo, kYes };

// get_ssl_context() for one outside call, with a device certificate that
// cannot be used (DeviceError) turned into OutsideCallError (kTls), so that
// every failure of a call reaches its caller as one exception type.
TlsSetting tls_for_call();

// POSTs `body` as JSON to worker_url + `path` (a path beginning with "/").
// Throws OutsideCallError on a connection failure, a time-out (bounding the
// connection and each wait for data) or a status outside 2xx. Returns the
// reply unparsed.
OutsideResponse worker_post_raw(const std::string& path, const Json& body, WorkerWrite write,
                                double timeout_seconds);

// worker_post_raw with the body's JSON text, exactly `size` bytes, read from
// `body` in pieces as it is sent, for bodies too large to hold as one text.
OutsideResponse worker_post_streamed(const std::string& path, BodySource body, long long size,
                                     WorkerWrite write, double timeout_seconds);

// The reply's body as JSON. Throws OutsideCallError (kBadReply) naming
// `what` when it is not JSON.
Json reply_json(const OutsideResponse& response, const std::string& what);

// The member `name` of a JSON object reply. Throws OutsideCallError
// (kBadReply) when `reply` is no object or lacks it.
const Json& reply_member(const Json& reply, const char* name, const std::string& what);

// worker_post_raw followed by reply_json.
Json worker_post(const std::string& path, const Json& body, WorkerWrite write,
                 double timeout_seconds);

// Seconds since `start` (steady clock), for the log lines of the clients.
double seconds_since(double start);
double monotonic_seconds();

// `value` written with one decimal ("%.1f").
std::string one_decimal(double value);

}  // namespace ombrel

#endif  // OMBREL_CORE_WORKER_REQUEST_H_
