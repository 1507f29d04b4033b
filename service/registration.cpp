// Device registration and the e-mail allow-list.

#include "service/registration.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "ombrel/core/config.h"
#include "ombrel/core/device.h"
#include "ombrel/core/key_store.h"
#include "ombrel/core/unicode.h"
#include "service/http/records.h"
#include "service/http/replies.h"
#include "service/settings_keys.h"

namespace ombrel::service {
namespace {

// Timeouts in seconds for the three kinds of outbound call made here: the status probe, the
// certificate request and each allow-list call.
constexpr double kStatusSeconds = 10;
constexpr double kRequestCertSeconds = 30;
constexpr double kAllowListSeconds = 15;

// One registration at a time, from making the key to installing the pair.
std::mutex& registration_mutex() {
  // A function-local static is built on first use, and C++11 makes its initialisation thread-safe,
  // so every caller shares this one mutex.
  static std::mutex m;
  return m;
}

// When no certificate is present the reply gains none of these keys, rather than carrying empty or
// null values for them.
void put_cert_info(const DeviceCertInfo& info, Json* reply) {
  if (!info.present) return;
  (*reply)["email"] = info.email;
  (*reply)["cert_expires"] = info.cert_expires;
  (*reply)["serial"] = info.serial;
}

// An unregistered device gets {registered:false} with no network traffic. A registered one asks
// the database server's status endpoint, and only a 403 that arrived without a transport error
// turns the answer into {registered:false, revoked:true}. Any other outcome keeps registered:true
// and adds the local certificate details.
void auth_status(Call& call) {
  Json reply = Json::object();
  if (!is_registered()) {
    reply["registered"] = false;
    return reply_json(call.res, reply);
  }
  // One snapshot serves the whole request, so the URL and the token always come from the same
  // configuration.
  std::shared_ptr<const ConfigValues> cfg = config().snapshot();
  OutsideRequest status;
  status.url = cfg->db_server_url + "/db/status";
  status.secret_headers = {{"X-Token", cfg->db_server_token}};
  status.timeout_seconds = kStatusSeconds;
  bool revoked = false;
  try {
    // Building the TLS settings is inside the try, so a failure there counts as not revoked, just
    // like a network failure.
    status.tls = _make_ssl();
    OutsideResponse answer = outside_call(status);
    // 403 is the server refusing the device certificate; every other answer
    // and every failure leaves the local judgement standing.
    revoked = answer.error == OutsideError::kNone && answer.status == 403;
  } catch (const std::exception&) {
  }
  // Example: status 403 with no error gives registered=false and revoked=true. Status 500 or a
  // timeout gives registered=true with the certificate details.
  reply["registered"] = !revoked;
  if (revoked) {
    reply["revoked"] = true;
    return reply_json(call.res, reply);
  }
  put_cert_info(get_cert_info(), &reply);
  reply_json(call.res, reply);
}

// Normalises the address, makes a fresh key and CSR, asks the server to sign the CSR, then
// installs the pair. The input and configuration checks run before the lock, so bad requests never
// wait behind a registration in progress.
void auth_register(Call& call) {
  static const Record record = {required("email", FieldType::kText)};
  Json body;
  if (!read_body(call, record, &body)) return;
  const std::string email =
      to_lower(strip_space(body["email"].get_ref<const std::string&>()));
  if (email.empty()) return reply_detail(call.res, 400, "Email required");
  // The address becomes the certificate request's common name.
  if (!is_valid_common_name(email)) return reply_detail(call.res, 400, "Invalid email address");
  std::shared_ptr<const ConfigValues> cfg = config().snapshot();
  if (cfg->db_server_url.empty() || cfg->db_server_token.empty()) {
    return reply_detail(call.res, 503,
                        "DB server not configured (OMBREL_DB_SERVER_URL / OMBREL_DB_SERVER_TOKEN)");
  }

  // Held until the handler returns, across the network call and the install, so two registrations
  // cannot interleave their keys. A second caller may wait up to the request timeout.
  std::lock_guard<std::mutex> lock(registration_mutex());
  KeyAndCsr made = generate_key_and_csr(email);
  Json request_body = Json::object();
  request_body["csr_pem"] = made.csr_pem;
  request_body["email"] = email;
  OutsideRequest request;
  request.method = "POST";
  request.url = cfg->db_server_url + "/auth/request-cert";
  request.headers = {{"Content-Type", "application/json"}};
  request.secret_headers = {{"X-Token", cfg->db_server_token}};
  request.body = json_text(request_body);
  request.timeout_seconds = kRequestCertSeconds;
  // request.tls stays bundle-only: a certificate request presents none.
  OutsideResponse answer = outside_call(request);
  if (answer.error != OutsideError::kNone) {
    return reply_detail(call.res, 503, "Could not reach auth server: " + answer.error_text);
  }
  // The server's detail is passed on only when the body parses as a JSON object holding it.
  // Parsing with exceptions off gives a discarded value for a bad body, which falls back to the
  // fixed text.
  if (answer.status == 403) {
    Json refusal = Json::parse(answer.body, nullptr, false);
    Json reply = Json::object();
    if (refusal.is_object() && refusal.contains("detail")) {
      reply["detail"] = refusal["detail"];
    } else {
      reply["detail"] = "Not authorised";
    }
    return reply_json(call.res, reply, 403);
  }
  // Statuses other than 403 are left to require_ok, which is given this label.
  require_ok(answer, "POST /auth/request-cert");
  Json issued = Json::parse(answer.body, nullptr, false);
  // A successful reply without a string cert_pem is thrown out of the handler instead of answered,
  // and nothing is installed.
  if (!issued.is_object() || !issued.contains("cert_pem") || !issued["cert_pem"].is_string()) {
    throw std::runtime_error("the certificate reply holds no cert_pem");
  }
  try {
    // The new private key exists only in `made`. If installing fails, that key is dropped with it.
    install_device_pair(made.key_pem, issued["cert_pem"].get<std::string>(), email);
  } catch (const KeyStoreError& e) {
    // Neither the Secret Service nor the key file took the key: the page
    // shows why. The earlier certificate and key stay in use.
    return reply_detail(call.res, 500, e.what());
  }

  Json reply = Json::object();
  reply["ok"] = true;
  put_cert_info(get_cert_info(), &reply);
  reply_json(call.res, reply);
}

// The guard of the allow-list routes: the configuration when an editor
// token is configured, else null after answering 403. The token itself is
// judged by the database server.
std::shared_ptr<const ConfigValues> _require_editor(Call& call) {
  std::shared_ptr<const ConfigValues> cfg = config().snapshot();
  // With no editor token the allow-list routes are closed locally, and the database server never
  // sees the call.
  if (cfg->editor_token.empty()) {
    reply_detail(call.res, 403, "Editor token not configured");
    return nullptr;
  }
  return cfg;
}

// Forwards one allow-list call to the database server and answers with its
// JSON reply as it came, byte for byte.
void forward_allow_list(Call& call, const std::string& method, const std::string& path,
                        const std::optional<Json>& body) {
  // Every allow-list route passes this guard before any request is built.
  std::shared_ptr<const ConfigValues> cfg = _require_editor(call);
  if (!cfg) return;
  OutsideRequest request;
  request.method = method;
  request.url = cfg->db_server_url + path;
  request.secret_headers = {{"X-Token", cfg->db_server_token},
                            {"X-Editor-Token", cfg->editor_token}};
  // Only routes that pass a body get the JSON content type. GET sends neither a body nor a content
  // type.
  if (body) {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json_text(*body);
  }
  request.timeout_seconds = kAllowListSeconds;
  request.tls = _make_ssl();
  OutsideResponse answer = outside_call(request);
  require_ok(answer, method + " " + path);
  // The body is parsed only as a check. A non-JSON body throws instead of being relayed, and a
  // valid one is sent on as the original text.
  if (Json::parse(answer.body, nullptr, false).is_discarded()) {
    throw std::runtime_error(method + " " + path + " answered with a body that is not JSON");
  }
  // Whatever status passed require_ok, the client always sees 200.
  call.res.status = 200;
  call.res.set_content(answer.body, "application/json");
}

void admin_list_emails(Call& call) {
  forward_allow_list(call, "GET", "/auth/admin/emails", std::nullopt);
}

void admin_add_email(Call& call) {
  // label may be left out; it then takes the default "", so the forwarded object always carries
  // both keys.
  static const Record record = {
      required("email", FieldType::kText),
      optional("label", FieldType::kText, ""),
  };
  Json body;
  if (!read_body(call, record, &body)) return;
  // Only the declared fields are copied, so extra members of the client's body never reach the
  // server.
  Json forwarded = Json::object();
  forwarded["email"] = body["email"];
  forwarded["label"] = body["label"];
  forward_allow_list(call, "POST", "/auth/admin/add-email", forwarded);
}

void admin_remove_email(Call& call) {
  static const Record record = {required("email", FieldType::kText)};
  Json body;
  if (!read_body(call, record, &body)) return;
  Json forwarded = Json::object();
  forwarded["email"] = body["email"];
  forward_allow_list(call, "DELETE", "/auth/admin/remove-email", forwarded);
}

}  // namespace

// The local paths carry an /api prefix that the forwarded server paths lack, e.g.
// /api/admin/emails forwards to /auth/admin/emails.
void register_registration_routes(App& app) {
  app.add("GET", "/api/auth/status", auth_status);
  app.add("POST", "/api/auth/register", auth_register);
  app.add("GET", "/api/admin/emails", admin_list_emails);
  app.add("POST", "/api/admin/add-email", admin_add_email);
  app.add("DELETE", "/api/admin/remove-email", admin_remove_email);
}

}  // namespace ombrel::service
