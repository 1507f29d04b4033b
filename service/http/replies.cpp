// Replies of the Library service.

#include "service/http/replies.h"

#include <memory>
#include <utility>

#include "ombrel/core/log.h"

namespace ombrel::service {

// set_content sets both the body and the Content-Type header.
void reply_json(httplib::Response& res, const Json& body, int status) {
  res.status = status;
  res.set_content(json_text(body), "application/json");
}

void reply_json_text(httplib::Response& res, std::string text) {
  // Moved in rather than copied by set_content: large replies are written
  // this way.
  res.status = 200;
  res.body = std::move(text);
  // The old header is erased first because set_header adds another Content-Type rather than
  // replacing one.
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "application/json");
}

void reply_detail(httplib::Response& res, int status, const std::string& text) {
  Json body = Json::object();
  body["detail"] = text;
  reply_json(res, body, status);
}

void reply_ok(httplib::Response& res) { reply_json(res, Json{{"ok", true}}); }

// The 422 body is {"detail": [entries]}, each entry built by error_entry.
void reply_validation(httplib::Response& res, const Json& entries) {
  Json body = Json::object();
  body["detail"] = entries;
  reply_json(res, body, 422);
}

void reply_html(httplib::Response& res, const std::string& html, int status) {
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
}

Json stream_event(const char* type) {
  Json e = Json::object();
  json_put(e, "type", type);
  return e;
}

Json message_event(const char* type, const std::string& message) {
  Json e = stream_event(type);
  json_put(e, "message", message);
  return e;
}

// Once a write fails, connected_ stays false and later sends return false without writing, which
// tells the producer to stop.
bool EventSink::send(const Json& event) {
  if (!connected_) return false;
  std::string line = json_line(event);
  if (!sink_.write(line.data(), line.size())) connected_ = false;
  return connected_;
}

void reply_stream(httplib::Response& res, StreamProducer producer) {
  res.status = 200;
  // The provider may be called again after the producer returns; the shared flag makes the
  // producer run only once, and later calls just end the stream.
  auto finished = std::make_shared<bool>(false);
  auto work = std::make_shared<StreamProducer>(std::move(producer));
  res.set_chunked_content_provider(
      "application/x-ndjson",
      [finished, work](size_t /*offset*/, httplib::DataSink& sink) {
        if (!*finished) {
          *finished = true;
          EventSink events(sink);
          // The 200 status has already been set when this runs, so a failure can only be logged,
          // and the stream then ends.
          try {
            (*work)(events);
          } catch (const std::exception& e) {
            log_error(kLogService, std::string("stream failed: ") + e.what());
          } catch (...) {
            log_error(kLogService, "stream failed");
          }
        }
        // done() is called on every path to close the chunked reply.
        sink.done();
        return true;
      });
}

}  // namespace ombrel::service
