// Client of the language-model messages API (Anthropic), blocking and
// streamed.
//
// Every model call of the project goes through here: one POST to
// {base}/v1/messages per call through outside_call (a new client and TLS
// setting each time, no retries), with the key in the x-api-key header. The
// base is ANTHROPIC_BASE_URL when set (process environment or the loaded
// .env), else the vendor's public endpoint. Every call has a time-out that
// bounds connecting and each wait for data.
//
// Nothing here logs, and no error text carries the key. Failures are thrown
// as ModelError. Safe to call from any number of threads at once.

#ifndef OMBREL_RAG_MODEL_CLIENT_H_
#define OMBREL_RAG_MODEL_CLIENT_H_

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::rag {

inline constexpr const char* kModelName = "claude-haiku-4-5-20251001";
inline constexpr const char* kDefaultModelBaseUrl = "https://api.anthropic.com";
inline constexpr const char* kAnthropicVersion = "2023-06-01";
// The failure of a call made without a key.
inline constexpr const char* kMissingKeyMessage =
    "ANTHROPIC_API_KEY is not set. Add it to your .env file.";

struct ModelMessage {
  std::string role;  // "user" or "assistant"
  std::string content;
};

struct ModelRequest {
  std::string api_key;  // secret: never logged or put in an error text
  std::string model = kModelName;
  int max_tokens = 1024;
  std::string system;  // empty: no system prompt
  std::vector<ModelMessage> messages;
  double timeout_seconds = 60;  // connecting and each wait for data
};

// A whole (non-streamed) reply.
struct ModelReply {
  std::string id;
  // The text of each content block, in order; none for a block without
  // text (a tool call, for instance).
  std::vector<std::optional<std::string>> texts;
  std::string stop_reason;  // empty when the reply has none

  // The first content block's text; empty when the reply has no content or
  // its first block holds no text.
  std::string first_text() const {
    return texts.empty() || !texts.front() ? std::string() : *texts.front();
  }
};

// A failed model call. `status` is the HTTP status (0 when no reply came or
// the failure came inside a stream); `error_type` the service's error type
// ("overloaded_error", ...) when it named one.
class ModelError : public std::runtime_error {
 public:
  ModelError(const std::string& text, long status = 0, std::string error_type = "")
      : std::runtime_error(text), status_(status), error_type_(std::move(error_type)) {}
  long status() const { return status_; }
  const std::string& error_type() const { return error_type_; }

 private:
  long status_;
  std::string error_type_;
};

// The base URL in use: ANTHROPIC_BASE_URL without trailing "/", or the
// public endpoint.
std::string model_base_url();

// The JSON request body of `request` (streamed or not).
std::string model_request_body(const ModelRequest& request, bool stream);

// Sends `request` and returns the whole reply. Throws ModelError on a
// missing key (kMissingKeyMessage, before any request), a connection
// failure or time-out, a status outside 2xx (the text names the status and
// the service's error message), or a reply that is not a message.
ModelReply create_message(const ModelRequest& request);

// Sends `request` streamed and hands each text piece to `on_text` as it
// arrives, unchanged. Returns the stop reason. Throws ModelError as
// create_message does, and also on an error event inside the stream and on a
// stream that ends before its message_stop event; pieces handed on before a
// failure stay handed on. An exception thrown by `on_text` stops the
// transfer and is passed on as it is.
std::string stream_message(const ModelRequest& request,
                           const std::function<void(std::string_view)>& on_text);

// Reads server-sent events: feed bytes in any pieces; each complete event
// (ended by a blank line) goes to the callback as (event name, data), the
// data lines joined by "\n". Comment lines (":") are skipped.
class SseReader {
 public:
  using EventFn = std::function<void(const std::string& event, const std::string& data)>;
  explicit SseReader(EventFn on_event) : on_event_(std::move(on_event)) {}
  void feed(std::string_view bytes);
  // Delivers an event still pending at the end of the body.
  void finish();

 private:
  void line(std::string_view l);
  EventFn on_event_;
  std::string pending_;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
};

}  // namespace ombrel::rag

#endif  // OMBREL_RAG_MODEL_CLIENT_H_
