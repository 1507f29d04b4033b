// Replies of the Library service: JSON, error details, pages and streams.
//
// The only places where a handler's outcome becomes an HTTP reply. Streams
// are producers: a function that sends events through an EventSink as it
// makes them; the body is one JSON object per line (json_line). A producer
// reports its own failures as an "error" event; anything that still escapes
// it ends the body without a final event, and never the process.

#ifndef OMBREL_SERVICE_HTTP_REPLIES_H_
#define OMBREL_SERVICE_HTTP_REPLIES_H_

#include <functional>
#include <stdexcept>
#include <string>

#include <httplib.h>

#include "ombrel/core/json_text.h"

namespace ombrel::service {

// A refusal found deep inside a handler's work (an input no statement can
// take): thrown there, it is answered as {"detail": what()} with its
// status, like a refusal the handler makes itself.
class Refusal : public std::runtime_error {
 public:
  Refusal(int status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

void reply_json(httplib::Response& res, const Json& body, int status = 200);
// 200 with `text`, JSON already written in the one-line form.
void reply_json_text(httplib::Response& res, std::string text);
// {"detail": text} with `status`.
void reply_detail(httplib::Response& res, int status, const std::string& text);
// 200 {"ok": true}.
void reply_ok(httplib::Response& res);
// 422 {"detail": [entries]}.
void reply_validation(httplib::Response& res, const Json& entries);
void reply_html(httplib::Response& res, const std::string& html, int status = 200);

// Writes stream events to the client as they are made.
class EventSink {
 public:
  explicit EventSink(httplib::DataSink& sink) : sink_(sink) {}
  // Sends one event line; false once the client has gone (later sends are
  // dropped, and the producer should stop).
  bool send(const Json& event);
  bool connected() const { return connected_; }

 private:
  httplib::DataSink& sink_;
  bool connected_ = true;
};

// A stream event of `type` ("type" is its first member), and one that also
// carries "message".
Json stream_event(const char* type);
Json message_event(const char* type, const std::string& message);

using StreamProducer = std::function<void(EventSink&)>;

// Answers 200 "application/x-ndjson" whose body `producer` writes. The
// producer runs after the handler returns, on the same worker thread, so it
// must own (capture by value) everything it uses.
void reply_stream(httplib::Response& res, StreamProducer producer);

}  // namespace ombrel::service

#endif  // OMBREL_SERVICE_HTTP_REPLIES_H_
