// Outside calls over libcurl: one handle per hop, our own redirect handling.

#include "ombrel/core/outside_call.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace ombrel {
namespace {

using Clock = std::chrono::steady_clock;

// Runs curl_global_init exactly once across all threads; outside_call calls this before it makes
// any handle.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lower-cases ASCII letters byte by byte; the cast to unsigned char keeps bytes above 0x7F valid
// for tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parts of a URL that decide where it goes.
struct UrlParts {
  bool valid = false;
  std::string scheme;  // lower-case
  std::string host;    // lower-case, IPv6 without brackets
  std::string port;    // explicit or the scheme's default
  std::string path;    // without the query

  std::string origin() const { return scheme + "://" + host + ":" + port; }
};

// `valid` is set only when scheme, host and port can all be read; the path is optional. Brackets
// are removed from IPv6 hosts so that is_loopback_host sees "::1".
UrlParts parse_url(const std::string& url) {
  UrlParts parts;
  CURLU* u = curl_url();
  if (u == nullptr) return parts;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    char* path = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      parts.valid = true;
      parts.scheme = lower(scheme);
      parts.host = lower(host);
      if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
      }
      parts.port = port;
      if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) parts.path = path;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(path);
  }
  curl_url_cleanup(u);
  return parts;
}

bool url_allowed(const UrlParts& p) {
  if (!p.valid || p.host.empty()) return false;
  if (p.scheme == "https") return true;
  return p.scheme == "http" && is_loopback_host(p.host);
}

// State shared by the callbacks of one hop.
struct Hop {
  const OutsideRequest* request = nullptr;
  CURL* handle = nullptr;
  OutsideResponse* response = nullptr;
  bool may_redirect = false;  // a 3xx reply of this hop will be followed
  bool discard_body = false;  // decided when the first body byte arrives
  bool body_decided = false;
  bool sink_stopped = false;
  bool idle_expired = false;
  // Updated by every callback and reset while the connection is still being made; on_progress
  // measures idleness from it.
  Clock::time_point last_activity;
  // Cumulative byte counts from the previous progress call; any change between calls counts as
  // activity.
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  // Seconds, taken from request.timeout_seconds, so the limit bounds each silent wait and not the
  // whole transfer.
  double idle_limit = 0;
  bool tls = false;         // https: connected only after the handshake
  bool connected = false;   // before that, the connect time-out applies
};

// Only these five statuses are followed; 300 and 304 are returned as replies.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl passes one line at a time, the status line included. Names are lower-cased and a
// repeated header keeps only its last value. The blank line that ends the headers has no colon and
// is passed over.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  Hop* hop = static_cast<Hop*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  hop->last_activity = Clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    hop->response->headers.clear();  // a new status line (after 1xx or a proxy)
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = lower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  hop->response->headers[name] = std::string(value);
  return n;
}

// A failed source returns CURL_READFUNC_ABORT. libcurl then ends with CURLE_ABORTED_BY_CALLBACK,
// which classify reports as kAborted because idle_expired is false.
size_t on_read(char* data, size_t size, size_t count, void* user) {
  Hop* hop = static_cast<Hop*>(user);
  hop->last_activity = Clock::now();
  size_t n = hop->request->body_source(data, size * count);
  if (n == kBodySourceFailed) {
    hop->sink_stopped = true;
    return CURL_READFUNC_ABORT;
  }
  return n;
}

// At the first body bytes it decides whether this is the body of a redirect to be followed. That
// needs may_redirect, a redirect status and a "location" header, and such a body is dropped.
// Otherwise on_head may refuse the reply. Without on_body, the body collects in response->body.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  Hop* hop = static_cast<Hop*>(user);
  size_t n = size * count;
  hop->last_activity = Clock::now();
  if (!hop->body_decided) {
    long status = 0;
    curl_easy_getinfo(hop->handle, CURLINFO_RESPONSE_CODE, &status);
    hop->discard_body = hop->may_redirect && is_redirect_status(status) &&
                        hop->response->headers.count("location") > 0;
    hop->body_decided = true;
    if (!hop->discard_body && hop->request->on_head &&
        !hop->request->on_head(status, hop->response->headers)) {
      hop->sink_stopped = true;
      return 0;
    }
  }
  if (hop->discard_body) return n;
  if (hop->request->on_body) {
    if (!hop->request->on_body(std::string_view(data, n))) {
      hop->sink_stopped = true;
      return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    return n;
  }
  hop->response->body.append(data, n);
  return n;
}

// Ends the transfer when, once connected, no byte moved in either direction
// for longer than the idle limit. libcurl calls this at least once a second.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  Hop* hop = static_cast<Hop*>(user);
  Clock::time_point now = Clock::now();
  if (!hop->connected) {
    curl_off_t connect = 0, handshake = 0;
    curl_easy_getinfo(hop->handle, CURLINFO_CONNECT_TIME_T, &connect);
    curl_easy_getinfo(hop->handle, CURLINFO_APPCONNECT_TIME_T, &handshake);
    hop->connected = connect > 0 && (!hop->tls || handshake > 0);
    hop->last_activity = now;  // the wait for data starts when connected
    return 0;
  }
  if (down != hop->last_down || up != hop->last_up) {
    hop->last_down = down;
    hop->last_up = up;
    hop->last_activity = now;
  }
  double idle = std::chrono::duration<double>(now - hop->last_activity).count();
  if (idle > hop->idle_limit) {
    hop->idle_expired = true;
    return 1;
  }
  return 0;
}

// The two ambiguous codes are told apart by Hop flags: an abort is a time-out only when
// on_progress set idle_expired, and a write error is the caller's stop only when a callback set
// sink_stopped.
OutsideError classify(CURLcode rc, const Hop& hop) {
  switch (rc) {
    case CURLE_OK:
      return OutsideError::kNone;
    case CURLE_ABORTED_BY_CALLBACK:
      return hop.idle_expired ? OutsideError::kTimeout : OutsideError::kAborted;
    case CURLE_WRITE_ERROR:
      return hop.sink_stopped ? OutsideError::kAborted : OutsideError::kTransfer;
    case CURLE_OPERATION_TIMEDOUT:
      return OutsideError::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return OutsideError::kConnect;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return OutsideError::kRefusedUrl;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return OutsideError::kTls;
    default:
      return OutsideError::kTransfer;
  }
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The explicit lengths 4 and 3 put the NUL byte into the sets. A name holding a colon or any CR,
// LF or NUL, or an empty name, is refused, since each header becomes one raw line.
bool clean_headers(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return false;
    }
  }
  return true;
}

// Compares names without regard to case.
bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (lower(h.first) == lower(name)) return true;
  }
  return false;
}

// Runs one hop: one handle, one request. Fills *response; returns the
// redirect target libcurl resolved (empty when none).
std::string run_hop(const OutsideRequest& request, const std::string& url, const std::string& method,
                    const std::string* body, bool send_secrets, bool may_redirect,
                    OutsideResponse* response) {
  response->headers.clear();
  response->body.clear();
  response->status = 0;
  response->final_url = url;

  // The handle is freed on every return path.
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    response->error = OutsideError::kTransfer;
    response->error_text = "could not create an HTTP client";
    return "";
  }
  CURL* h = handle.get();
  // libcurl writes its failure detail here; it must live until perform returns.
  char errbuf[CURL_ERROR_SIZE] = {0};

  Hop hop;
  hop.request = &request;
  hop.handle = h;
  hop.response = response;
  hop.may_redirect = may_redirect;
  hop.idle_limit = request.timeout_seconds;
  hop.last_activity = Clock::now();

  UrlParts parts = parse_url(url);
  hop.tls = parts.scheme == "https";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The allowed protocol is the one parsed from this hop's URL, and FOLLOWLOCATION is off, so
  // every redirect goes back through outside_call's checks.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, parts.scheme == "http" ? "http" : "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which matters when several threads call at
  // once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "kestrane-ombrel");

  // Time-outs: connecting, then each wait for data (progress callback).
  double connect = request.connect_timeout_seconds > 0 ? request.connect_timeout_seconds
                                                       : request.timeout_seconds;
  // For example, a connect time-out of 2.5 seconds becomes 2500 ms. When connect_timeout_seconds
  // is not positive, the idle limit is used for connecting too.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect * 1000.0));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);

  // TLS: verify the server; the CA file from SSL_CERT_FILE replaces the
  // system store entirely (CAPATH would add Debian's folder otherwise).
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  if (ca_file != nullptr && *ca_file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_blob cert_blob{};
  curl_blob key_blob{};
  if (request.tls.presents_certificate()) {
    cert_blob.data = const_cast<char*>(request.tls.client_cert_pem.data());
    cert_blob.len = request.tls.client_cert_pem.size();
    // CURL_BLOB_COPY makes libcurl keep its own copy, so the blob structs may go out of scope
    // after setopt.
    cert_blob.flags = CURL_BLOB_COPY;
    key_blob.data = const_cast<char*>(request.tls.client_key_pem.data());
    key_blob.len = request.tls.client_key_pem.size();
    key_blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert_blob);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key_blob);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }

  // Method and body.
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Methods other than GET, HEAD and POST are sent through CUSTOMREQUEST. Without a body source
    // or body, such a request carries no body.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (request.body_source) {
      // Streamed: read in pieces as libcurl sends them. A POST stays a POST
      // (libcurl's upload mode would make it a PUT).
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &hop);
      if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body_source_size));
      } else {
        // Other methods with a streamed body use upload mode, which sends the data with the method
        // set above.
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.body_source_size));
      }
    } else if (body != nullptr) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
  }

  // Headers. "Expect:" keeps large uploads from waiting for a 100 reply.
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& name, const std::string& value) {
    // libcurl sends "Name;" as a header with an empty value, while "Name:" would remove the
    // header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  };
  for (const auto& hd : request.headers) add(hd.first, hd.second);
  // Secret headers are sent only while the redirect chain has stayed on the first URL's origin.
  if (send_secrets) {
    for (const auto& hd : request.secret_headers) add(hd.first, hd.second);
  }
  // The empty "Expect:" is added only when the caller set no Expect header of its own.
  if (!has_header(request.headers, "Expect")) list = curl_slist_append(list, "Expect:");
  // Owns the list, which libcurl uses until perform returns, and frees it on return.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);

  CURLcode rc = curl_easy_perform(h);
  // The status is read even on failure, so a reply stopped by on_head or on_body still reports its
  // code.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response->status);
  response->error = classify(rc, hop);
  if (response->error != OutsideError::kNone) {
    std::string detail = errbuf;
    // libcurl's own texts name hosts and ports; drop one that quotes a URL
    // query, which may carry a signature.
    if (detail.empty() || detail.find('?') != std::string::npos) detail = curl_easy_strerror(rc);
    if (response->error == OutsideError::kTimeout) detail = "timed out: " + detail;
    response->error_text = detail;
    return "";
  }
  char* target = nullptr;
  // libcurl resolves a relative Location against this hop's URL even without following it; the
  // result is empty when there is no Location.
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
    return target;
  }
  return "";
}

}  // namespace

bool is_loopback_host(std::string_view host_in) {
  std::string host = lower(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost" || host == "localhost.") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(v6.s6_addr, v6.s6_addr + 16, kLoop);
  }
  return false;
}

bool is_allowed_outside_url(const std::string& url) {
  return url_allowed(parse_url(url));
}

OutsideResponse outside_call(const OutsideRequest& request) {
  global_init_once();
  OutsideResponse response;

  UrlParts first = parse_url(request.url);
  if (!url_allowed(first)) {
    response.error = OutsideError::kRefusedUrl;
    response.error_text = "refused: only https, or http to this machine, may be called";
    return response;
  }

  if (!clean_headers(request.headers) || !clean_headers(request.secret_headers)) {
    response.error = OutsideError::kBadRequest;
    response.error_text = "refused: a header holds a line break";
    return response;
  }

  std::string url = request.url;
  std::string method = request.method.empty() ? "GET" : request.method;
  // Any non-empty body is sent. POST, PUT and PATCH get a body pointer even when the body is
  // empty.
  bool with_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  bool send_secrets = true;
  for (int hop = 0;; ++hop) {
    bool may_redirect = request.max_redirects > 0;
    std::string target = run_hop(request, url, method, with_body ? &request.body : nullptr,
                                 send_secrets, may_redirect, &response);
    if (response.error != OutsideError::kNone) return response;
    // A redirect is followed only when redirects are allowed and libcurl resolved a target;
    // otherwise the 3xx reply itself is returned.
    if (!may_redirect || !is_redirect_status(response.status) || target.empty()) return response;
    // `hop` counts the hops already run, so with max_redirects 2, hops 0, 1 and 2 run, and a
    // redirect after hop 2 fails.
    if (hop >= request.max_redirects) {
      response.error = OutsideError::kRedirect;
      response.error_text = "too many redirects";
      return response;
    }
    UrlParts next = parse_url(target);
    // Every redirect target must be https, even when the first URL was http to this machine.
    if (!next.valid || next.scheme != "https" || next.host.empty()) {
      response.error = OutsideError::kRedirect;
      response.error_text = "refused a redirect to a URL that is not https";
      return response;
    }
    // Tokens go only to the origin they were meant for; once the chain left
    // it, they stay behind even if it comes back.
    if (next.origin() != first.origin()) send_secrets = false;
    // A 303 turns any method but HEAD into GET, and a 301 or 302 does so for POST; each drops the
    // body. A 307 or 308 keeps both method and body.
    if (response.status == 303 ||
        ((response.status == 301 || response.status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      with_body = false;
    }
    url = target;
  }
}

BodySource body_from(std::string_view bytes) {
  // The lambda holds the view, not the bytes, so the caller's bytes must outlive the request. With
  // 10 bytes and a capacity of 4, the calls return 4, 4, 2, then 0, which ends the upload.
  return [bytes, sent = std::size_t{0}](char* out, std::size_t capacity) mutable {
    const std::size_t n = std::min(capacity, bytes.size() - sent);
    std::memcpy(out, bytes.data() + sent, n);
    sent += n;
    return n;
  };
}

void require_ok(const OutsideResponse& response, const std::string& what) {
  if (response.ok()) return;
  // A transport failure carries its own kind and text. Otherwise the error names the HTTP status,
  // as in "upload failed: HTTP 500", with kind kNone.
  if (response.error != OutsideError::kNone) {
    throw OutsideCallError(response.error, response.status, what + " failed: " + response.error_text);
  }
  throw OutsideCallError(OutsideError::kNone, response.status,
                         what + " failed: HTTP " + std::to_string(response.status));
}

}  // namespace ombrel
