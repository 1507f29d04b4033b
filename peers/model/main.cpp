// ombrel-peer-model: a loopback stand-in for the language-model messages API.
//
// POST /v1/messages answers like the public API: a whole message, or with
// "stream": true the server-sent events message_start, content_block_start,
// ping, content_block_delta (text_delta) ..., content_block_stop,
// message_delta and message_stop; failures use the public error shape
// {"type": "error", "error": {"type", "message"}}. It checks the x-api-key
// (against --api-key when given) and the anthropic-version header.
//
// Tests script the replies, one per request, through control routes:
//   POST /_control/replies   {"replies": [reply, ...]} (or one reply) appended
//                            to the queue; a request takes the first queued
//                            reply whose "match" fits it.
//   GET  /_control/requests  {"requests": [...]}: every request received, in
//                            order: path, stream, authorized, the two API
//                            headers and the JSON body (the key itself is
//                            not kept).
//   GET  /_control/held      {"held": [name, ...]}: replies waiting on a hold.
//   POST /_control/release   {"name": n}: lets the replies held on n go.
//   POST /_control/reset     empties the queue, the log and the holds.
// A reply: {"match": {"stream": bool, "contains": text}, "text": text,
//   "chunks": [text, ...] (stream pieces; default [text]), "content": [blocks]
//   (replaces the text blocks), "stop_reason": text (default "end_turn"),
//   "status": n with "error": {"type", "message"} (an error reply),
//   "stream_error_after": n (an error event after n pieces),
//   "disconnect_after": n (the connection drops after n pieces),
//   "hold": name, "delay_seconds": s, "raw_body": text with "content_type"}.
// Without a queued reply a request gets the text of --default-text.
//
// Usage: ombrel-peer-model [--host 127.0.0.1] [--port 0] [--port-file F]
//                          [--api-key K] [--default-text T]
// Prints "listening on http://HOST:PORT" once serving; F receives the port.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/core/json_text.h"

using ombrel::Json;
using ombrel::json_text;

namespace {

// Command-line settings. A port of 0 lets bind_to_any_port pick a free port. An empty api_key
// accepts any non-empty x-api-key, and an unset default_text gives unscripted requests an empty
// text.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string port_file;
  std::string api_key;
  std::string default_text;
};

// Shared state of all handler threads. The reply queue, the request log and the hold sets are read
// and changed only under mu_. cv_ wakes requests parked in wait_hold whenever release or reset
// changes released_.
class Peer {
 public:
  explicit Peer(Options opts) : opts_(std::move(opts)) {}

  // Accepts {"replies": [...]}, a bare array, or a single reply object. An object without
  // "replies" is queued as one reply. Anything else, such as a string or a "replies" that is
  // neither an array nor an object, is ignored without error.
  void add_replies(const Json& body) {
    std::lock_guard<std::mutex> lock(mu_);
    const Json& list = body.is_object() && body.contains("replies") ? body["replies"] : body;
    if (list.is_array()) {
      for (const Json& r : list) queue_.push_back(r);
    } else if (list.is_object()) {
      queue_.push_back(list);
    }
  }

  Json requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return Json{{"requests", log_}};
  }

  // waiting_ is a multiset, so two requests parked on "a" list as ["a", "a"].
  Json held() {
    std::lock_guard<std::mutex> lock(mu_);
    Json names = Json::array();
    for (const std::string& n : waiting_) names.push_back(n);
    return Json{{"held", names}};
  }

  // A released name stays in released_ until reset. Later replies that hold on the same name
  // therefore pass at once instead of waiting.
  void release(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    released_.insert(name);
    cv_.notify_all();
  }

  // waiting_ is left as is because each waiter erases its own entry. The woken waiters recheck an
  // emptied released_ and keep waiting until a new release or their 60-second limit.
  void reset() {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.clear();
    log_ = Json::array();
    released_.clear();
    cv_.notify_all();
  }

  void messages(const httplib::Request& req, httplib::Response& res);

 private:
  Json take_reply(bool stream, const Json& body);
  void wait_hold(const std::string& name);

  // Copy of the options; main also keeps its own.
  Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> queue_;
  // One JSON object per /v1/messages call, appended before any validation, so refused requests are
  // logged too.
  Json log_ = Json::array();
  // Names of replies currently parked in wait_hold, one entry per waiting request.
  std::multiset<std::string> waiting_;
  std::set<std::string> released_;
  // Shared by request-id headers and message ids. Only a message that gets past validation and any
  // scripted error advances it.
  std::atomic<int> next_id_{1};
};

// Answers with the given status and the body serialized by json_text.
void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(json_text(body), "application/json");
}

// Builds the public error shape, for example
// {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}.
void send_error(httplib::Response& res, int status, const std::string& type,
                const std::string& message) {
  send_json(res, status,
            Json{{"type", "error"}, {"error", Json{{"type", type}, {"message", message}}}});
}

// Every text of the request (system prompt and message contents), for
// "contains" matches.
std::string request_text(const Json& body) {
  // Only string contents count: a message whose content is a block array adds nothing. For
  // example, system "S" and messages [{"content":"hi"}] give "S\nhi".
  std::string all;
  if (body.contains("system") && body["system"].is_string()) all += body["system"].get<std::string>();
  if (body.contains("messages") && body["messages"].is_array()) {
    for (const Json& m : body["messages"]) {
      if (m.is_object() && m.contains("content") && m["content"].is_string()) {
        all += "\n";
        all += m["content"].get<std::string>();
      }
    }
  }
  return all;
}

// A reply with no "match" object fits every request. Match members of the wrong type are ignored.
// "contains" is a plain substring test against request_text.
bool matches(const Json& reply, bool stream, const std::string& text) {
  if (!reply.contains("match") || !reply["match"].is_object()) return true;
  const Json& m = reply["match"];
  if (m.contains("stream") && m["stream"].is_boolean() && m["stream"].get<bool>() != stream) return false;
  if (m.contains("contains") && m["contains"].is_string() &&
      text.find(m["contains"].get<std::string>()) == std::string::npos) {
    return false;
  }
  return true;
}

// The text is built before taking the lock to keep the critical section short. The queue is
// scanned in order and the first fitting reply is removed; earlier replies that don't fit stay
// queued for later requests.
Json Peer::take_reply(bool stream, const Json& body) {
  const std::string text = request_text(body);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (matches(*it, stream, text)) {
      Json r = *it;
      queue_.erase(it);
      return r;
    }
  }
  // Falls back to a plain text reply, so an empty queue never fails a request.
  return Json{{"text", opts_.default_text}};
}

// Parks the calling handler thread. Registering in waiting_ first lets /_control/held show it.
// After 60 seconds it goes on as if released.
void Peer::wait_hold(const std::string& name) {
  std::unique_lock<std::mutex> lock(mu_);
  auto pos = waiting_.insert(name);
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_.count(name) > 0; });
  // Erasing by iterator removes only this request's entry, leaving others waiting on the same name
  // listed.
  waiting_.erase(pos);
}

// "chunks" wins over "text", and a non-string chunk becomes an empty piece. With neither present
// the vector is empty, which yields empty text and, when streaming, no deltas.
std::vector<std::string> reply_chunks(const Json& reply) {
  std::vector<std::string> chunks;
  if (reply.contains("chunks") && reply["chunks"].is_array()) {
    for (const Json& c : reply["chunks"]) chunks.push_back(c.is_string() ? c.get<std::string>() : "");
  } else if (reply.contains("text") && reply["text"].is_string()) {
    chunks.push_back(reply["text"].get<std::string>());
  }
  return chunks;
}

// One server-sent event frame; the blank line ends the event.
std::string sse(const std::string& event, const Json& data) {
  return "event: " + event + "\ndata: " + json_text(data) + "\n\n";
}

// A rough count: bytes / 4 + 1, so 10 bytes give 3 and an empty string gives 1.
int approx_tokens(const std::string& s) { return static_cast<int>(s.size() / 4) + 1; }

void Peer::messages(const httplib::Request& req, httplib::Response& res) {
  const std::string key = req.get_header_value("x-api-key");
  // A missing or empty key is never authorized. Without --api-key any non-empty key passes.
  const bool authorized = !key.empty() && (opts_.api_key.empty() || key == opts_.api_key);
  // Parsing without exceptions gives a discarded value on bad JSON. That value is logged as the
  // raw body text and later fails the is_object check.
  Json body = Json::parse(req.body, nullptr, false);
  // Only a literal JSON true streams; "stream": "yes" or 1 gives a whole message.
  const bool stream = body.is_object() && body.value("stream", Json(false)) == Json(true);
  {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(Json{{"path", req.path},
                        {"stream", stream},
                        {"authorized", authorized},
                        {"anthropic_version", req.get_header_value("anthropic-version")},
                        {"content_type", req.get_header_value("content-type")},
                        {"body", body.is_discarded() ? Json(req.body) : body}});
  }
  // Reads the counter without advancing it, so a refused request shares its number with the next
  // successful message.
  res.set_header("request-id", "req_peer_" + std::to_string(next_id_.load()));

  // Authentication is checked before the header and body checks, so a bad key gives 401 even for a
  // malformed body.
  if (!authorized) return send_error(res, 401, "authentication_error", "invalid x-api-key");
  if (!req.has_header("anthropic-version")) {
    return send_error(res, 400, "invalid_request_error", "anthropic-version: header is required");
  }
  if (!body.is_object()) return send_error(res, 400, "invalid_request_error", "request body is not JSON");
  if (!body.contains("model") || !body["model"].is_string()) {
    return send_error(res, 400, "invalid_request_error", "model: Field required");
  }
  // max_tokens must be an integer of at least 1; 0 or 2.5 is refused with the same message as a
  // missing field.
  if (!body.contains("max_tokens") || !body["max_tokens"].is_number_integer() ||
      body["max_tokens"].get<long>() < 1) {
    return send_error(res, 400, "invalid_request_error", "max_tokens: Field required");
  }
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) {
    return send_error(res, 400, "invalid_request_error", "messages: at least one message is required");
  }

  // A reply is taken only after validation, so refused requests leave the queue untouched.
  Json reply = take_reply(stream, body);
  // The hold comes first and the delay after it, so a reply with both waits for the release and
  // then sleeps.
  if (reply.contains("hold") && reply["hold"].is_string()) wait_hold(reply["hold"].get<std::string>());
  if (reply.contains("delay_seconds") && reply["delay_seconds"].is_number()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(reply["delay_seconds"].get<double>()));
  }
  // A raw body is sent as given, with its status (default 200) and content type, even when the
  // request asked to stream.
  if (reply.contains("raw_body") && reply["raw_body"].is_string()) {
    res.status = reply.value("status", 200);
    res.set_content(reply["raw_body"].get<std::string>(),
                    reply.value("content_type", std::string("application/json")));
    return;
  }
  // Only statuses of 300 and above make an error reply. A reply with "status": 200 and no raw_body
  // falls through to a normal message.
  if (reply.contains("status") && reply["status"].is_number_integer() &&
      reply["status"].get<int>() >= 300) {
    const Json err = reply.value("error", Json::object());
    return send_error(res, reply["status"].get<int>(), err.value("type", std::string("api_error")),
                      err.value("message", std::string("Internal server error")));
  }

  // Advances the counter, so the next request's request-id moves on by one.
  const std::string id = "msg_peer_" + std::to_string(next_id_++);
  const std::string model = body["model"].get<std::string>();
  const std::string stop_reason = reply.value("stop_reason", std::string("end_turn"));
  const int input_tokens = approx_tokens(request_text(body));
  const std::vector<std::string> chunks = reply_chunks(reply);
  std::string all_text;
  for (const std::string& c : chunks) all_text += c;

  // A scripted "content" replaces the text block, but output_tokens is still counted from the
  // chunk text.
  if (!stream) {
    Json content = Json::array();
    if (reply.contains("content") && reply["content"].is_array()) {
      content = reply["content"];
    } else {
      content.push_back(Json{{"type", "text"}, {"text", all_text}});
    }
    return send_json(res, 200,
                     Json{{"id", id},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", model},
                          {"content", content},
                          {"stop_reason", stop_reason},
                          {"stop_sequence", nullptr},
                          {"usage", Json{{"input_tokens", input_tokens},
                                         {"output_tokens", approx_tokens(all_text)}}}});
  }

  // -1 never equals a loop index, which starts at 0, so an absent member means no error and no
  // drop.
  const long error_after = reply.value("stream_error_after", -1L);
  const long drop_after = reply.value("disconnect_after", -1L);
  const Json err = reply.value("error", Json{{"type", "overloaded_error"}, {"message", "Overloaded"}});
  // The whole stream is built here. The event list and the cursor live in shared_ptrs because the
  // content provider runs after this function returns.
  auto events = std::make_shared<std::vector<std::string>>();
  bool drop = false;
  events->push_back(sse("message_start",
                        Json{{"type", "message_start"},
                             {"message", Json{{"id", id},
                                              {"type", "message"},
                                              {"role", "assistant"},
                                              {"model", model},
                                              {"content", Json::array()},
                                              {"stop_reason", nullptr},
                                              {"stop_sequence", nullptr},
                                              {"usage", Json{{"input_tokens", input_tokens},
                                                             {"output_tokens", 1}}}}}}));
  events->push_back(sse("content_block_start",
                        Json{{"type", "content_block_start"},
                             {"index", 0},
                             {"content_block", Json{{"type", "text"}, {"text", ""}}}}));
  events->push_back(sse("ping", Json{{"type", "ping"}}));
  bool failed = false;
  // The loop runs chunks.size() + 1 times so the cut can also fall after the last piece. With
  // chunks ["a","b"] and stream_error_after 2, two deltas are followed by an error event; with 0,
  // the error comes right after the ping. When both counts are equal, the error wins.
  for (std::size_t i = 0; i <= chunks.size(); ++i) {
    if (static_cast<long>(i) == error_after) {
      events->push_back(sse("error", Json{{"type", "error"}, {"error", err}}));
      failed = true;
      break;
    }
    if (static_cast<long>(i) == drop_after) {
      drop = true;
      break;
    }
    if (i == chunks.size()) break;
    events->push_back(sse("content_block_delta",
                          Json{{"type", "content_block_delta"},
                               {"index", 0},
                               {"delta", Json{{"type", "text_delta"}, {"text", chunks[i]}}}}));
  }
  // After an error or a drop, content_block_stop, message_delta and message_stop are left out.
  if (!failed && !drop) {
    events->push_back(sse("content_block_stop", Json{{"type", "content_block_stop"}, {"index", 0}}));
    events->push_back(sse("message_delta",
                          Json{{"type", "message_delta"},
                               {"delta", Json{{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                               {"usage", Json{{"output_tokens", approx_tokens(all_text)}}}}));
    events->push_back(sse("message_stop", Json{{"type", "message_stop"}}));
  }
  auto next = std::make_shared<std::size_t>(0);
  res.set_header("cache-control", "no-cache");
  // The library calls this lambda again and again; each call writes one event. sink.done() ends
  // the chunked body properly.
  res.set_chunked_content_provider(
      "text/event-stream", [events, next, drop](std::size_t, httplib::DataSink& sink) {
        if (*next >= events->size()) {
          if (drop) return false;  // the connection breaks, no last chunk
          sink.done();
          return true;
        }
        const std::string& e = (*events)[(*next)++];
        return sink.write(e.data(), e.size());
      });
}

// Every option takes a value. --port goes through atoi, so a non-numeric value becomes 0 and asks
// for any free port. A false result makes main exit with status 2.
bool parse_args(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--host" && value(&o->host)) continue;
    if (a == "--port" && value(&v)) {
      o->port = std::atoi(v.c_str());
      continue;
    }
    if (a == "--port-file" && value(&o->port_file)) continue;
    if (a == "--api-key" && value(&o->api_key)) continue;
    if (a == "--default-text" && value(&o->default_text)) continue;
    std::cerr << "ombrel-peer-model: unknown or incomplete argument " << a << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!parse_args(argc, argv, &opts)) return 2;
  Peer peer(opts);
  httplib::Server svr;

  // Handlers capture peer by reference, which is valid because svr listens inside main for the
  // peer's whole lifetime.
  svr.Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
    peer.messages(req, res);
  });
  // Any valid JSON is accepted; add_replies ignores shapes it doesn't know.
  svr.Post("/_control/replies", [&](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return send_json(res, 400, Json{{"detail", "body is not JSON"}});
    peer.add_replies(body);
    send_json(res, 200, Json{{"ok", true}});
  });
  svr.Get("/_control/requests", [&](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, peer.requests());
  });
  svr.Get("/_control/held", [&](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, peer.held());
  });
  svr.Post("/_control/release", [&](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      return send_json(res, 400, Json{{"detail", "name required"}});
    }
    peer.release(body["name"].get<std::string>());
    send_json(res, 200, Json{{"ok", true}});
  });
  svr.Post("/_control/reset", [&](const httplib::Request&, httplib::Response& res) {
    peer.reset();
    send_json(res, 200, Json{{"ok", true}});
  });

  // bind_to_any_port returns the port it chose. A fixed port returns itself on success and -1 on
  // failure, which the next check turns into exit status 1.
  const int port = opts.port == 0 ? svr.bind_to_any_port(opts.host) : (svr.bind_to_port(opts.host, opts.port) ? opts.port : -1);
  if (port < 0) {
    std::cerr << "ombrel-peer-model: cannot bind " << opts.host << ":" << opts.port << "\n";
    return 1;
  }
  // The port is written to a temporary file and renamed into place, so a test polling the port
  // file sees either nothing or the whole number.
  if (!opts.port_file.empty()) {
    const std::string tmp = opts.port_file + ".tmp";
    {
      std::ofstream out(tmp);
      out << port << "\n";
    }
    std::rename(tmp.c_str(), opts.port_file.c_str());
  }
  // Printed after binding and before serving. Connections arriving in between wait on the bound
  // socket, and endl flushes so a watching test sees the line at once.
  std::cout << "listening on http://" << opts.host << ":" << port << std::endl;
  return svr.listen_after_bind() ? 0 : 1;
}
