// Settings keys and research preferences: GET and POST /api/settings/keys,
// GET and POST /api/settings/research, and `_make_ssl`.
//
// The key routes report whether a language-model key and editor rights are
// in effect (editor rights as the database server judges them) and save a new
// key or editor token into `.env` and the running configuration. A save
// checks everything first (single-line values, the worker service's verdict
// on a token), then replaces `.env` whole (mode 0600, temporary file and
// rename), and only then changes config(): a refused token, an unreachable
// worker or a failed write leaves the file and both fields as they were.
// Saves are serialised from reading `.env` to writing it. The research
// preferences are three rows of the `settings` table.

#ifndef OMBREL_SERVICE_SETTINGS_KEYS_H_
#define OMBREL_SERVICE_SETTINGS_KEYS_H_

#include <string>
#include <string_view>
#include <vector>

#include "ombrel/core/outside_call.h"
#include "service/http/app.h"

namespace ombrel::service {

// The TLS setting of one outside call of the service: get_ssl_context(),
// anew for each call. Throws DeviceError when the device certificate cannot
// be used.
TlsSetting _make_ssl();

// Whether the database server accepts `editor_token`: GET
// `db_server_url`/auth/editor-ping with X-Editor-Token only, 8 s. True only
// for status 200; false for an empty token or URL (no call) and for any
// failure.
bool is_editor(const std::string& editor_token, const std::string& db_server_url);
// Gives the editor check another wait than 8 s; 0 puts the 8 s back.
void set_editor_check_seconds_for_testing(double seconds);

// The lines of a settings file's text, line ends removed; LF, CR LF and CR
// each end a line, and a final line end starts no new line.
std::vector<std::string> split_env_lines(std::string_view text);

// Puts `key`=`value` into `lines`: the first line that begins with `key`,
// optional blanks and "=" is replaced by key=value, later such lines are
// dropped, other lines stay in their order; without a match the line is
// appended.
void _upsert(std::vector<std::string>* lines, const std::string& key, const std::string& value);

void register_settings_routes(App& app);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_SETTINGS_KEYS_H_
