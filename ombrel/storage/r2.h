// Object-store client: uploads, copies, deletes, lists and tests objects
// through the worker's /r2/* calls, and makes signed fetch links.
//
// Log lines go to the logger "ombrel.r2". Writes carry the editor token,
// also when it is empty. No state between calls; any thread.

#ifndef OMBREL_STORAGE_R2_H_
#define OMBREL_STORAGE_R2_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/core/json_text.h"

namespace ombrel {

inline constexpr double kObjectStoreTimeoutSeconds = 30;
inline constexpr double kUploadTimeoutSeconds = 120;
inline constexpr std::size_t kDeleteBatchSize = 1000;

// One page of an object listing as the worker sent it.
struct ObjectKeyPage {
  std::vector<std::string> objects;   // object keys
  bool truncated = false;             // more keys follow
  std::optional<std::string> cursor;  // send it for the next page; null at the end
};

// POSTs `bytes` as the raw body to /r2/upload (X-Object-Key, X-Content-Type,
// X-Editor-Token) and returns `key`. Only the status is checked. Throws
// OutsideCallError on failure.
std::string upload_bytes(const std::string& bytes, const std::string& key,
                         const std::string& content_type = "application/octet-stream");

// worker_url + "/r2/fetch?key=...&expires=...&sig=..." valid for
// `lifetime_seconds` from now. Makes no request and never fails.
std::string generate_presigned_url(const std::string& key, std::int64_t lifetime_seconds = 3600);

// The same link for a given base URL, app token and expiry time.
std::string signed_fetch_link(const std::string& worker_url, const std::string& app_token,
                              const std::string& key, std::int64_t expires);

// HMAC-SHA256 keyed with `app_token` over "<key>:<expires>", as 64
// lower-case hex digits.
std::string fetch_signature(const std::string& app_token, const std::string& key,
                            std::int64_t expires);

// Form encoding of a query value: space as "+", every byte but ASCII letters,
// digits and "_.-~" as %XX (upper-case hex).
std::string form_encode(std::string_view value);

// These throw OutsideCallError on a connection failure, a time-out, a status
// outside 2xx, or (for the ones that read it) a reply without its member.
void copy_file(const std::string& src_key, const std::string& dst_key);
void delete_file(const std::string& key);
// Sends the keys in slices of 1000 and returns how many were sent (0 and no
// request for an empty list). A failed slice ends the call: earlier slices
// stay deleted, later ones are not sent.
std::size_t delete_files_batch(const std::vector<std::string>& keys);
// The reply's `exists` member as the worker sent it (true or false from the
// worker itself); throws as above when the reply lacks it.
Json file_exists(const std::string& key);
// Whether an `exists` value says the object is there: false for false,
// null, zero and empty text, lists and objects; true for any other value.
bool exists_value_is_true(const Json& exists);
// `prefix` is sent only when not empty, `cursor` only when given and not empty.
ObjectKeyPage list_keys(const std::string& prefix = "",
                        const std::optional<std::string>& cursor = std::nullopt);

// GETs a signed fetch link (made by generate_presigned_url) and returns the
// object's bytes. Throws OutsideCallError on failure.
std::string fetch_signed_link(const std::string& link, double timeout_seconds);

}  // namespace ombrel

#endif  // OMBREL_STORAGE_R2_H_
