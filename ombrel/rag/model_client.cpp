// Client of the language-model messages API (see model_client.h).

#include "ombrel/rag/model_client.h"

#include <exception>
#include <memory>
#include <optional>

#include "ombrel/core/config.h"
#include "ombrel/core/json_text.h"
#include "ombrel/core/outside_call.h"
#include "ombrel/core/unicode.h"

namespace ombrel::rag {
namespace {

constexpr std::size_t kErrorBodyChars = 200;

// Checks the key before anything is built, so a missing key throws kMissingKeyMessage and no
// request is sent.
OutsideRequest http_request(const ModelRequest& request, bool stream) {
  if (request.api_key.empty()) throw ModelError(kMissingKeyMessage);
  OutsideRequest r;
  r.method = "POST";
  r.url = model_base_url() + "/v1/messages";
  r.headers = {{"content-type", "application/json"},
               {"anthropic-version", kAnthropicVersion}};
  if (stream) r.headers.emplace_back("accept", "text/event-stream");
  // The key goes only into secret_headers, apart from the ordinary headers.
  r.secret_headers = {{"x-api-key", request.api_key}};
  r.body = model_request_body(request, stream);
  r.timeout_seconds = request.timeout_seconds;
  return r;
}

// "overloaded_error: Overloaded" from {"type": "error", "error": {...}};
// nullopt when `body` is not of that shape.
std::optional<std::pair<std::string, std::string>> error_of(const Json& body) {
  // Only an object-valued "error" member is required; a missing or non-string type or message
  // becomes an empty string.
  if (!body.is_object()) return std::nullopt;
  auto err = body.find("error");
  if (err == body.end() || !err->is_object()) return std::nullopt;
  std::string type = err->value("type", Json()).is_string() ? (*err)["type"].get<std::string>() : "";
  std::string message =
      err->value("message", Json()).is_string() ? (*err)["message"].get<std::string>() : "";
  return std::make_pair(type, message);
}

[[noreturn]] void throw_transfer_failure(const OutsideResponse& res) {
  throw ModelError("Model request failed: " + res.error_text);
}

// Example: status 503 with {"error":{"type":"overloaded_error","message":"Overloaded"}} throws
// "Error code: 503 - overloaded_error: Overloaded"; a body of another shape gives its first 200
// characters, trimmed and made valid UTF-8.
[[noreturn]] void throw_status(long status, const std::string& body) {
  std::string detail;
  std::string type;
  Json parsed = Json::parse(body, nullptr, false);
  if (auto e = error_of(parsed)) {
    type = e->first;
    detail = e->first.empty() ? e->second : e->first + ": " + e->second;
  } else {
    const std::string valid = to_valid_utf8(body);
    detail = std::string(utf8_prefix(strip_space(valid), kErrorBodyChars));
  }
  throw ModelError("Error code: " + std::to_string(status) + " - " + detail, status, type);
}

ModelReply read_reply(const std::string& body) {
  Json parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_object() || parsed.value("type", Json()) != "message") {
    throw ModelError("Model reply is not a message");
  }
  ModelReply reply;
  // Every member except the type check is optional; absent or non-string id and stop_reason leave
  // the fields empty.
  if (parsed.contains("id") && parsed["id"].is_string()) reply.id = parsed["id"].get<std::string>();
  if (parsed.contains("stop_reason") && parsed["stop_reason"].is_string()) {
    reply.stop_reason = parsed["stop_reason"].get<std::string>();
  }
  if (parsed.contains("content") && parsed["content"].is_array()) {
    for (const Json& block : parsed["content"]) {
      // A block without string text still adds an empty entry, so texts[i] always lines up with
      // content block i.
      const bool text = block.is_object() && block.contains("text") && block["text"].is_string();
      reply.texts.push_back(text ? std::optional<std::string>(block["text"].get<std::string>())
                                 : std::nullopt);
    }
  }
  return reply;
}

}  // namespace

std::string model_base_url() {
  std::string base = config().env("ANTHROPIC_BASE_URL");
  if (base.empty()) return kDefaultModelBaseUrl;
  return strip_trailing_slashes(base);
}

std::string model_request_body(const ModelRequest& request, bool stream) {
  Json body = Json::object();
  body["model"] = request.model;
  body["max_tokens"] = request.max_tokens;
  // The system and stream members are left out entirely rather than sent empty or false.
  if (!request.system.empty()) body["system"] = request.system;
  Json messages = Json::array();
  for (const ModelMessage& m : request.messages) {
    messages.push_back(Json{{"role", m.role}, {"content", m.content}});
  }
  body["messages"] = std::move(messages);
  if (stream) body["stream"] = true;
  return json_text(body);
}

ModelReply create_message(const ModelRequest& request) {
  const OutsideResponse res = outside_call(http_request(request, false));
  // Checks run in order: transfer failure, then a status outside 200–299, then the reply shape.
  if (res.error != OutsideError::kNone) throw_transfer_failure(res);
  if (res.status < 200 || res.status >= 300) throw_status(res.status, res.body);
  return read_reply(res.body);
}

std::string stream_message(const ModelRequest& request,
                           const std::function<void(std::string_view)>& on_text) {
  OutsideRequest r = http_request(request, true);

  // The body is an event stream on success and a JSON error otherwise; the
  // first byte that is not whitespace tells which.
  enum class Kind { kUnknown, kEvents, kPlain } kind = Kind::kUnknown;
  std::string plain_body;
  std::string stop_reason;
  bool stopped = false;
  // Exceptions from the reader, its callback or on_text are not let through outside_call; they are
  // stored here and rethrown after it returns.
  std::exception_ptr failure;

  SseReader reader([&](const std::string& event, const std::string& data) {
    // Once a failure is stored or message_stop has arrived, later events are ignored.
    if (failure || stopped) return;
    Json ev = Json::parse(data, nullptr, false);
    // The JSON "type" member wins; the SSE event name is used only when the data has no string
    // type.
    const std::string type =
        ev.is_object() && ev.contains("type") && ev["type"].is_string() ? ev["type"].get<std::string>()
                                                                        : event;
    if (type == "content_block_delta") {
      const Json& delta = ev.value("delta", Json::object());
      if (delta.is_object() && delta.value("type", Json()) == "text_delta" &&
          delta.contains("text") && delta["text"].is_string()) {
        on_text(delta["text"].get_ref<const std::string&>());
      }
    } else if (type == "message_delta") {
      const Json& delta = ev.value("delta", Json::object());
      if (delta.is_object() && delta.contains("stop_reason") && delta["stop_reason"].is_string()) {
        stop_reason = delta["stop_reason"].get<std::string>();
      }
    } else if (type == "message_stop") {
      stopped = true;
    } else if (type == "error") {
      auto e = error_of(ev);
      std::string text = e ? (e->first.empty() ? e->second : e->first + ": " + e->second)
                           : std::string("error event in the model stream");
      // Status 0 marks a failure inside the stream, as the status is not an error there.
      throw ModelError("Model stream failed: " + text, 0, e ? e->first : "");
    }
  });

  r.on_body = [&](std::string_view bytes) {
    try {
      if (kind == Kind::kUnknown) {
        const std::size_t first = bytes.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) return true;
        // Example: "\n{\"type\":\"error\"...}" starts with '{' and is kept as a plain body;
        // "event: ..." goes to the SSE reader.
        kind = bytes[first] == '{' ? Kind::kPlain : Kind::kEvents;
      }
      if (kind == Kind::kPlain) {
        // Appending stops once 65536 bytes are held; throw_status reads only the start of the
        // body.
        if (plain_body.size() < 65536) plain_body.append(bytes);
        return true;
      }
      reader.feed(bytes);
      // Returning false after a stored failure ends body delivery.
      return !failure;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  };

  const OutsideResponse res = outside_call(r);
  // A stored failure comes first, so an exception from on_text reaches the caller unchanged.
  if (failure) std::rethrow_exception(failure);
  if (res.error != OutsideError::kNone) throw_transfer_failure(res);
  if (res.status < 200 || res.status >= 300) throw_status(res.status, plain_body);
  if (kind == Kind::kEvents) {
    try {
      // Delivers a last event whose closing blank line never arrived.
      reader.finish();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
  }
  // A 2xx body that was not an event stream, or a stream cut short, never sets stopped and ends
  // here.
  if (!stopped) throw ModelError("Model stream ended before the message was complete");
  return stop_reason;
}

void SseReader::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t start = 0;
  // The views point into pending_, which is only trimmed after the loop, so every view stays valid
  // while line() runs.
  for (std::size_t nl = pending_.find('\n', start); nl != std::string::npos;
       nl = pending_.find('\n', start)) {
    std::string_view l(pending_.data() + start, nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
    start = nl + 1;
  }
  // Any bytes after the last newline stay pending for the next feed or for finish.
  pending_.erase(0, start);
}

void SseReader::finish() {
  if (!pending_.empty()) {
    // Moving pending_ out and clearing it leaves the reader empty before line() runs.
    std::string rest = std::move(pending_);
    pending_.clear();
    line(rest);
  }
  // The blank line dispatches whatever event is still being built.
  line("");
}

void SseReader::line(std::string_view l) {
  if (l.empty()) {
    // A blank line with neither data nor an event name dispatches nothing.
    if (has_data_ || !event_.empty()) {
      std::string event = std::move(event_);
      std::string data = std::move(data_);
      event_.clear();
      data_.clear();
      has_data_ = false;
      on_event_(event, data);
    }
    return;
  }
  if (l.front() == ':') return;
  const std::size_t colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  // A line with no colon is a field with an empty value; only one leading space of the value is
  // dropped.
  std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") {
    event_.assign(value);
  } else if (field == "data") {
    // Example: "data: a" then "data: b" give the data "a\nb"; fields other than event and data are
    // ignored.
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  }
}

}  // namespace ombrel::rag
