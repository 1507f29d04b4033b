// Settings keys and research preferences.

#include "service/settings_keys.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "ombrel/core/config.h"
#include "ombrel/core/device.h"
#include "ombrel/core/private_file.h"
#include "ombrel/core/unicode.h"
#include "service/db/connection.h"
#include "service/http/records.h"
#include "service/http/replies.h"

namespace ombrel::service {
namespace {

// Default timeout of the is_editor check; the atomic below holds the current one so tests can
// change it while request threads read it.
constexpr double kEditorCheckSeconds = 8;
std::atomic<double> editor_check_seconds{kEditorCheckSeconds};
// Timeout of the check made before a new editor token is saved.
constexpr double kTokenCheckSeconds = 10;

// One save of `.env` at a time, from reading it to writing it.
std::mutex& env_save_mutex() {
  // A function-local static is initialized once, even when threads reach it together.
  static std::mutex m;
  return m;
}

// Reads the settings file; a missing file gives no lines. Throws when the
// file exists but cannot be read.
std::vector<std::string> read_env_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file, or a path through a non-directory, counts as an empty file, so the first
    // save creates it; errno is read as the failed open left it.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  // bad() catches a failure partway through the read, after the open succeeded.
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return split_env_lines(text.str());
}

// `value` trimmed of surrounding white space when it is a text, else empty.
std::string trimmed_member(const Json& value) {
  // A null or missing member gives the empty text, the same as one not provided.
  if (!value.is_string()) return "";
  return std::string(strip_space(value.get_ref<const std::string&>()));
}

bool is_non_empty_text(const Json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// Throws after an editor-check answer that is neither acceptance nor 403.
[[noreturn]] void unexpected_status(long status) {
  throw std::runtime_error("the editor-token check answered HTTP " + std::to_string(status));
}

void get_settings_keys(Call& call) {
  std::shared_ptr<const ConfigValues> cfg = config().snapshot();
  Json reply = Json::object();
  reply["anthropic"] = !cfg->anthropic_api_key.empty();
  reply["is_editor"] = is_editor(cfg->editor_token, cfg->db_server_url);
  reply_json(call.res, reply);
}

void save_settings_keys(Call& call) {
  static const Record record = {
      optional_nullable("anthropic_api_key", FieldType::kText),
      optional_nullable("editor_token", FieldType::kText),
  };
  Json body;
  if (!read_body(call, record, &body)) return;
  // A value of only white space passes this test but trims to empty below, and is then neither
  // checked nor saved.
  if (!is_non_empty_text(body["anthropic_api_key"]) && !is_non_empty_text(body["editor_token"])) {
    return reply_detail(call.res, 400, "No key provided");
  }
  const std::string key = trimmed_member(body["anthropic_api_key"]);
  const std::string token = trimmed_member(body["editor_token"]);
  // A line break would end the entry and start another one of the caller's
  // choosing (a planted OMBREL_DB_SERVER_URL, say).
  if (has_control_character(key) || has_control_character(token)) {
    return reply_detail(call.res, 400, "Value must be a single line");
  }

  // Held from the read to the write, and over the token check, so a concurrent save cannot read
  // the old file and then overwrite this save's line.
  std::lock_guard<std::mutex> lock(env_save_mutex());
  const std::string path = config().env_file();
  std::vector<std::string> lines = read_env_lines(path);
  // The key goes into the lines before the token check, but the file is written only at the end,
  // so a refused or unreachable token saves neither value.
  if (!key.empty()) _upsert(&lines, "ANTHROPIC_API_KEY", key);
  if (!token.empty()) {
    OutsideRequest check;
    check.url = config().worker_url() + "/editor/ping";
    check.secret_headers = {{"X-Editor-Token", token}};
    check.timeout_seconds = kTokenCheckSeconds;
    OutsideResponse answer;
    // A DeviceError while building the TLS setting is answered like an unreachable server, with
    // 503.
    try {
      check.tls = _make_ssl();
      answer = outside_call(check);
    } catch (const DeviceError& e) {
      answer.error = OutsideError::kTls;
      answer.error_text = e.what();
    }
    if (answer.error != OutsideError::kNone) {
      return reply_detail(call.res, 503,
                          "Could not reach server to validate token: " + answer.error_text);
    }
    if (answer.status == 403) return reply_detail(call.res, 403, "Invalid editor token.");
    // Any status that answer.ok() refuses, other than 403, throws, again before anything is
    // written.
    if (!answer.ok()) unexpected_status(answer.status);
    _upsert(&lines, "OMBREL_EDITOR_TOKEN", token);
  }

  // Every line, the last included, ends with '\n'; CRLF or CR line ends read from the file are
  // written back as '\n'.
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  std::string error;
  if (!write_private_file(path, text, &error)) throw std::runtime_error(error);
  // The running configuration follows the file only once the file holds the
  // new lines.
  if (!key.empty()) config().set_anthropic_api_key(key);
  if (!token.empty()) config().set_editor_token(token);
  reply_json(call.res, Json{{"ok", true}});
}

// The value of one `settings` row; nullopt without the row, an empty text
// for a null value.
std::optional<std::string> settings_value(Database& db, const char* key) {
  Statement st = db.prepare("SELECT value FROM settings WHERE key = ?1");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.get_text(0);
}

// A stored flag is false only when it is exactly "0".
bool read_flag(Database& db, const char* key) {
  std::optional<std::string> value = settings_value(db, key);
  // A missing row gives true, and so does any stored text but "0", such as "", "1" or "false".
  return !value || *value != "0";
}

// A decimal integer as Python's int() reads one: optional white space
// around an optional sign and digits. Throws otherwise.
std::int64_t parse_stored_int(const std::string& text, const char* key) {
  // Example: " -42 " gives -42; "4.2", "", "+" and "1e3" throw.
  std::string_view t = strip_space(text);
  std::string_view digits = t;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    throw std::runtime_error(std::string("stored ") + key + " is not a whole number");
  }
  errno = 0;
  std::string whole(t);
  // strtoll skips the leading blanks and stops at the trailing ones the check above allowed.
  long long n = std::strtoll(whole.c_str(), nullptr, 10);
  // errno is cleared first so that a value beyond the range of long long, which strtoll reports as
  // ERANGE, is told apart.
  if (errno == ERANGE) throw std::runtime_error(std::string("stored ") + key + " is too large");
  return n;
}

void get_research_settings(Call& call) {
  Database db = get_db(call.ctx);
  std::optional<std::string> balance = settings_value(db, "research_search_balance");
  Json reply = Json::object();
  // Without a stored row the balance is 50; a stored value that is not a whole number makes the
  // request throw.
  reply["search_balance"] = balance ? parse_stored_int(*balance, "research_search_balance") : 50;
  reply["include_uncategorized"] = read_flag(db, "research_include_uncategorized");
  reply["show_source_labels"] = read_flag(db, "research_show_source_labels");
  reply_json(call.res, reply);
}

void save_research_settings(Call& call) {
  static const Record record = {
      optional("search_balance", FieldType::kInt, 50),
      optional("include_uncategorized", FieldType::kBool, true),
      optional("show_source_labels", FieldType::kBool, true),
  };
  Json body;
  if (!read_body(call, record, &body)) return;
  std::int64_t balance = body["search_balance"].get<std::int64_t>();
  // The balance is clamped to 0..100: 150 is stored as 100, -5 as 0.
  balance = balance < 0 ? 0 : balance > 100 ? 100 : balance;
  Database db = get_db(call.ctx);
  Statement st = db.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)");
  const std::pair<const char*, std::string> rows[] = {
      {"research_search_balance", std::to_string(balance)},
      {"research_include_uncategorized", body["include_uncategorized"].get<bool>() ? "1" : "0"},
      {"research_show_source_labels", body["show_source_labels"].get<bool>() ? "1" : "0"},
  };
  for (const auto& [key, value] : rows) {
    st.reset();
    st.bind(1, key).bind(2, value);
    st.run();
  }
  db.commit();
  reply_json(call.res, Json{{"ok", true}});
}

}  // namespace

TlsSetting _make_ssl() { return get_ssl_context(); }

void set_editor_check_seconds_for_testing(double seconds) {
  // A zero or negative value restores the default.
  editor_check_seconds = seconds > 0 ? seconds : kEditorCheckSeconds;
}

bool is_editor(const std::string& editor_token, const std::string& db_server_url) {
  // Without a token or a server URL no request is made and the answer is false.
  if (editor_token.empty() || db_server_url.empty()) return false;
  OutsideRequest ping;
  ping.url = db_server_url + "/auth/editor-ping";
  ping.secret_headers = {{"X-Editor-Token", editor_token}};
  ping.timeout_seconds = editor_check_seconds.load();
  try {
    ping.tls = _make_ssl();
  } catch (const std::exception&) {
    return false;
  }
  OutsideResponse answer = outside_call(ping);
  // Only status 200 counts; any other status, other 2xx included, or a transport error gives
  // false.
  return answer.error == OutsideError::kNone && answer.status == 200;
}

// Example: "A=1\r\nB=2\n" gives {"A=1", "B=2"}: CRLF is one break, a lone CR or LF another, a
// final break adds no empty line, an empty line between two breaks is kept, and empty text gives
// no lines.
std::vector<std::string> split_env_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

void _upsert(std::vector<std::string>* lines, const std::string& key, const std::string& value) {
  // A line matches when it starts with exactly the key, then only blanks (space, tab, \v, \f) and
  // '=': "ANTHROPIC_API_KEY = x" matches, "ANTHROPIC_API_KEY_2=x" and " ANTHROPIC_API_KEY=x" do
  // not.
  auto matches = [&key](const std::string& line) {
    if (line.compare(0, key.size(), key) != 0) return false;
    size_t i = key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f')) {
      ++i;
    }
    return i < line.size() && line[i] == '=';
  };
  std::vector<std::string> out;
  out.reserve(lines->size() + 1);
  bool found = false;
  for (std::string& line : *lines) {
    if (!matches(line)) {
      out.push_back(std::move(line));
    } else if (!found) {
      // The first matching line is replaced where it stands and later ones are dropped, so one
      // entry of the key remains; with none, the entry is appended at the end.
      out.push_back(key + "=" + value);
      found = true;
    }
  }
  if (!found) out.push_back(key + "=" + value);
  *lines = std::move(out);
}

void register_settings_routes(App& app) {
  app.add("GET", "/api/settings/keys", get_settings_keys);
  app.add("POST", "/api/settings/keys", save_settings_keys);
  app.add("GET", "/api/settings/research", get_research_settings);
  app.add("POST", "/api/settings/research", save_research_settings);
}

}  // namespace ombrel::service
