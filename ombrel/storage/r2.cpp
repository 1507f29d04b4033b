// Object store through the worker, and signed fetch links.

#include "ombrel/storage/r2.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

#include "ombrel/core/config.h"
#include "ombrel/core/json_text.h"
#include "ombrel/core/log.h"
#include "ombrel/core/worker_request.h"

namespace ombrel {
namespace {

// A JSON call of the object store: logs the failure of the request itself
// (connection, time-out, status); reading the JSON comes after, so a 2xx
// reply that is not JSON fails without that line.
Json r2_call(const std::string& path, const Json& body, WorkerWrite write) {
  // The start time lets the failure line give the seconds spent.
  double start = monotonic_seconds();
  OutsideResponse res;
  try {
    // A failed request is logged with its path and duration, then rethrown unchanged.
    res = worker_post_raw(path, body, write, kObjectStoreTimeoutSeconds);
  } catch (const std::exception& e) {
    log_error(kLogObjectStore, "worker FAILED: " + path + " after " +
                                   one_decimal(seconds_since(start)) + "s\n" + e.what());
    throw;
  }
  // The reply is parsed outside the try, so a non-JSON 2xx reply throws without a log line here.
  return reply_json(res, "POST " + path);
}

}  // namespace

// Bytes are read as unsigned char, so each byte of a UTF-8 sequence is encoded on its own. For
// example, "a b/c" gives "a+b%2Fc", and the byte 0xC3 gives "%C3".
std::string form_encode(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string fetch_signature(const std::string& app_token, const std::string& key,
                            std::int64_t expires) {
  // The MAC covers the raw key and the expiry in seconds, joined by a colon. The key "a/b.pdf"
  // with expiry 42 gives "a/b.pdf:42".
  std::string message = key + ":" + std::to_string(expires);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  // An empty token still passes a non-null pointer, with length 0, so the HMAC is keyed with the
  // empty key.
  const void* k = app_token.empty() ? static_cast<const void*>(&kEmpty) : app_token.data();
  HMAC(EVP_sha256(), k, static_cast<int>(app_token.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  // Each MAC byte becomes two lower-case hex digits, high nibble first. SHA-256 yields 32 bytes,
  // so the result has 64 characters.
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 15];
  }
  return hex;
}

std::string signed_fetch_link(const std::string& worker_url, const std::string& app_token,
                              const std::string& key, std::int64_t expires) {
  // The key is form-encoded in the link, but the signature is over the raw key, not its encoded
  // form.
  return worker_url + "/r2/fetch?key=" + form_encode(key) + "&expires=" + std::to_string(expires) +
         "&sig=" + fetch_signature(app_token, key, expires);
}

std::string generate_presigned_url(const std::string& key, std::int64_t lifetime_seconds) {
  // The expiry is absolute Unix seconds: the current time plus the lifetime, so the default of
  // 3600 ends one hour from now.
  std::int64_t expires = static_cast<std::int64_t>(std::time(nullptr)) + lifetime_seconds;
  // One snapshot supplies both values, so the URL and the token come from the same configuration
  // state.
  auto values = config().snapshot();
  return signed_fetch_link(values->worker_url, values->app_token, key, expires);
}

std::string upload_bytes(const std::string& bytes, const std::string& key,
                         const std::string& content_type) {
  log_info(kLogObjectStore,
           "upload start: " + key + " (" + std::to_string(bytes.size()) + " bytes)");
  double start = monotonic_seconds();
  try {
    OutsideRequest req;
    req.method = "POST";
    req.url = config().worker_url() + "/r2/upload";
    req.headers = {{"X-Object-Key", key}, {"X-Content-Type", content_type},
                   {"Content-Type", "application/octet-stream"}};
    req.secret_headers = {{"X-Editor-Token", config().editor_token()}};
    req.body_source = body_from(bytes);  // sent from the caller's buffer
    req.body_source_size = static_cast<long long>(bytes.size());
    req.timeout_seconds = kUploadTimeoutSeconds;
    req.tls = tls_for_call();
    // Only the status is checked; the reply body is not read.
    require_ok(outside_call(req), "POST /r2/upload");
  } catch (const std::exception& e) {
    log_error(kLogObjectStore, "upload FAILED: " + key + " after " +
                                   one_decimal(seconds_since(start)) + "s\n" + e.what());
    throw;
  }
  log_info(kLogObjectStore, "upload done: " + key + " (" + one_decimal(seconds_since(start)) + "s)");
  return key;
}

void copy_file(const std::string& src_key, const std::string& dst_key) {
  r2_call("/r2/copy", Json{{"src_key", src_key}, {"dst_key", dst_key}}, WorkerWrite::kYes);
}

void delete_file(const std::string& key) {
  r2_call("/r2/delete", Json{{"key", key}}, WorkerWrite::kYes);
}

std::size_t delete_files_batch(const std::vector<std::string>& keys) {
  std::size_t sent = 0;
  // The keys go out in slices of kDeleteBatchSize. For 2500 keys this sends [0,1000), [1000,2000)
  // and [2000,2500) in three requests and returns 2500.
  for (std::size_t begin = 0; begin < keys.size(); begin += kDeleteBatchSize) {
    std::size_t end = std::min(keys.size(), begin + kDeleteBatchSize);
    std::vector<std::string> slice(keys.begin() + begin, keys.begin() + end);
    r2_call("/r2/delete-batch", Json{{"keys", slice}}, WorkerWrite::kYes);
    // The count grows only after r2_call returns, so a thrown slice is never counted.
    sent += slice.size();
  }
  return sent;
}

Json file_exists(const std::string& key) {
  Json reply = r2_call("/r2/exists", Json{{"key", key}}, WorkerWrite::kNo);
  return reply_member(reply, "exists", "POST /r2/exists");
}

bool exists_value_is_true(const Json& exists) {
  // The type checks run in order. An integer, unsigned or float is true when it is non-zero, and a
  // string is true when it is not empty.
  if (exists.is_boolean()) return exists.get<bool>();
  if (exists.is_null()) return false;
  if (exists.is_number_integer()) return exists.get<std::int64_t>() != 0;
  if (exists.is_number_unsigned()) return exists.get<std::uint64_t>() != 0;
  if (exists.is_number_float()) return exists.get<double>() != 0;
  if (exists.is_string()) return !exists.get_ref<const std::string&>().empty();
  // A list or an object counts as true only when it has at least one element.
  return !exists.empty();  // a list or an object
}

ObjectKeyPage list_keys(const std::string& prefix, const std::optional<std::string>& cursor) {
  Json body = Json::object();
  if (!prefix.empty()) body["prefix"] = prefix;
  if (cursor && !cursor->empty()) body["cursor"] = *cursor;
  const std::string what = "POST /r2/list";
  Json reply = r2_call("/r2/list", body, WorkerWrite::kNo);
  ObjectKeyPage page;
  // A missing member throws OutsideCallError from reply_member. A member of the wrong type throws
  // Json::exception, which is turned into a kBadReply error here.
  try {
    page.objects = reply_member(reply, "objects", what).get<std::vector<std::string>>();
    page.truncated = reply_member(reply, "truncated", what).get<bool>();
    // A last page may leave the cursor out instead of sending null.
    if (reply.contains("cursor") && !reply["cursor"].is_null()) {
      page.cursor = reply["cursor"].get<std::string>();
    }
  } catch (const Json::exception&) {
    throw OutsideCallError(OutsideError::kBadReply, 200, what + " failed: the page is malformed");
  }
  return page;
}

std::string fetch_signed_link(const std::string& link, double timeout_seconds) {
  OutsideRequest req;
  req.url = link;
  req.timeout_seconds = timeout_seconds;
  req.tls = tls_for_call();
  // The link carries its own expiry and signature, so no token header is added.
  OutsideResponse res = outside_call(req);
  require_ok(res, "GET /r2/fetch");
  return std::move(res.body);
}

}  // namespace ombrel
