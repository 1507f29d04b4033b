// Outside calls: the one way this process speaks HTTP to another machine.
//
// Every remote call of the project (worker service, database server,
// language model, updater) goes through `outside_call`. Each call builds a new
// libcurl handle and its own TLS setting, makes one request (following
// redirects itself when asked to) and frees everything; nothing is kept
// between calls and nothing is retried. Safe to call from any number of
// threads at once.
//
// Rules every call obeys:
// - The URL must be https, or http to a loopback host (127.0.0.0/8, ::1,
//   localhost). Anything else is refused before a byte is sent.
// - The server is verified against the CA file named by SSL_CERT_FILE when it
//   is set (and then only against it), else against the system bundle.
// - A client certificate and key, when given, go to TLS from memory.
// - `timeout_seconds` bounds connecting and each wait for data, not the whole
//   transfer: a long stream that keeps sending never times out. The wait is
//   checked about once a second, so a time-out fires up to a second late.
// - Redirects are followed only when `max_redirects` > 0, only to https, and
//   `secret_headers` are dropped as soon as the target is another origin.
// - A header holding CR, LF or NUL is refused (it would inject headers).
// - Nothing here logs; error texts name neither secrets nor URL queries.

#ifndef OMBREL_CORE_OUTSIDE_CALL_H_
#define OMBREL_CORE_OUTSIDE_CALL_H_

#include <cstddef>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel {

// TLS setting of one outside call. Both forms verify the server; the device
// form also presents a client certificate. Holds a secret: never log it.
struct TlsSetting {
  std::string client_cert_pem;  // empty: present no certificate
  std::string client_key_pem;   // private key PEM of that certificate

  bool presents_certificate() const { return !client_cert_pem.empty(); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Receives body bytes as they arrive. Returns false to stop the transfer
// (the call then ends with OutsideError::kAborted).
using BodySink = std::function<bool(std::string_view bytes)>;

// Told the status and headers of the reply whose body is about to arrive
// (the last hop), before its first byte. Returns false to stop the transfer
// (OutsideError::kAborted). Not called for a reply without a body.
using HeadSink = std::function<bool(long status, const std::map<std::string, std::string>& headers)>;

// Fills up to `capacity` bytes of the request body at `out` and returns how
// many it wrote: 0 at the end of the body, or kBodySourceFailed to stop the
// transfer (the call then ends with OutsideError::kAborted).
using BodySource = std::function<std::size_t(char* out, std::size_t capacity)>;
inline constexpr std::size_t kBodySourceFailed = static_cast<std::size_t>(-1);

// A BodySource that reads `bytes`, which must outlive the call: the body is
// sent from the caller's buffer, never copied.
BodySource body_from(std::string_view bytes);

struct OutsideRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, ...
  std::string url;
  HeaderList headers;          // sent on every hop
  HeaderList secret_headers;   // tokens: sent only to the first URL's origin
  std::string body;            // sent when not empty (or when method is POST/PUT)
  BodySource body_source;      // set: the body is read from here in pieces
  long long body_source_size = 0;  // ... and is exactly this long (sent as
                                   // Content-Length); not with redirects
  TlsSetting tls;
  double timeout_seconds = 30;          // connect and each wait for data
  double connect_timeout_seconds = 0;   // 0: the same as timeout_seconds
  int max_redirects = 0;       // 0: a 3xx reply is returned as it is
  BodySink on_body;            // set: body streamed here, not kept in `body`
                               // (also an error reply's; a followed 3xx's is dropped)
  HeadSink on_head;            // optional: see HeadSink
};

enum class OutsideError {
  kNone,        // the transfer completed (any HTTP status)
  kRefusedUrl,  // not https and not loopback, or not a URL at all
  kBadRequest,  // a header name or value holds a line break or NUL
  kConnect,     // host not reached
  kTimeout,     // connecting or a wait for data took longer than allowed
  kTls,         // handshake, certificate or key failure
  kTransfer,    // the connection broke or the reply was malformed
  kAborted,     // the body sink asked to stop
  kRedirect,    // a redirect went to a refused URL or too many hops
  kBadReply,    // 2xx, but the reply lacks what the caller reads (set by callers)
};

struct OutsideResponse {
  OutsideError error = OutsideError::kNone;
  std::string error_text;   // empty when error is kNone
  long status = 0;          // HTTP status of the last hop (0 when none came)
  std::map<std::string, std::string> headers;  // last hop, names lower-case
  std::string body;         // the body, unless the request streamed it
  std::string final_url;    // URL of the last hop

  // True when the transfer completed with a 2xx status.
  bool ok() const { return error == OutsideError::kNone && status >= 200 && status < 300; }
};

// Makes one request as described above. Never throws for network or HTTP
// failures: they are reported in the response.
OutsideResponse outside_call(const OutsideRequest& request);

// A failed outside call as an exception, for clients that pass failures on.
// `what()` names the failure ("HTTP 500", "timed out", ...) without secrets.
// For a reply outside 2xx, error() is kNone and status() holds the status.
class OutsideCallError : public std::runtime_error {
 public:
  OutsideCallError(OutsideError error, long status, const std::string& text)
      : std::runtime_error(text), error_(error), status_(status) {}
  OutsideError error() const { return error_; }
  long status() const { return status_; }  // 0 when no reply came

 private:
  OutsideError error_;
  long status_;
};

// Throws OutsideCallError unless `response.ok()`. `what` names the call
// (for example "POST /embed").
void require_ok(const OutsideResponse& response, const std::string& what);

// True for hosts that stay on this machine: 127.0.0.0/8, ::1 (with or
// without brackets) and localhost.
bool is_loopback_host(std::string_view host);

// True when `url` may be called: https, or http to a loopback host.
bool is_allowed_outside_url(const std::string& url);

}  // namespace ombrel

#endif  // OMBREL_CORE_OUTSIDE_CALL_H_
