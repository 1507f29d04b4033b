// Request framing at the gate: checks a request's head line by line as it
// arrives, follows its body as its framing says until the request is whole,
// and answers what it refuses (the rules are in server.h). Runs on the gate
// thread, on connections no worker holds.

#include "service/http/server.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "service/http/server_connection.h"

namespace ombrel::service {
namespace {

using gate::kDrainSeconds;
using gate::kNpos;
using gate::send_all_now;

// The longest chunk-size line of a chunked body (extensions included).
constexpr std::size_t kMaxChunkLine = 1024;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  std::size_t start = text.find_first_not_of(" \t");
  text.erase(0, start == kNpos ? text.size() : start);
  return text;
}

std::string lower_trimmed(std::string text) {
  text = trimmed(std::move(text));
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// METHOD SP target SP HTTP/1.x, with a token for the method and a target
// without blanks or control characters.
bool valid_request_line(const char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && is_token_char(static_cast<unsigned char>(p[i]))) ++i;
  if (i == 0 || i >= n || p[i] != ' ') return false;
  const std::size_t target = ++i;
  while (i < n && static_cast<unsigned char>(p[i]) > 0x20 && p[i] != 0x7f) ++i;
  if (i == target || i >= n || p[i] != ' ') return false;
  const std::string_view version(p + i + 1, n - i - 1);
  return version == "HTTP/1.1" || version == "HTTP/1.0";
}

// name ":" value, the name a token, the value without control characters
// other than tabs.
bool valid_header_line(const char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && is_token_char(static_cast<unsigned char>(p[i]))) ++i;
  if (i == 0 || i >= n || p[i] != ':') return false;
  for (++i; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool has_token(const std::string& list, const char* token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (lower_trimmed(list.substr(start, comma == kNpos ? kNpos : comma - start)) == token) return true;
    if (comma == kNpos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

std::string body_too_large_text(std::size_t max_body_bytes) {
  return "Request body too large: the limit is " + std::to_string(max_body_bytes / (1024 * 1024)) +
         " MB";
}

BodyFraming body_framing(const httplib::Headers& headers, std::size_t max_body_bytes) {
  auto refused = [](int status, std::string detail) {
    BodyFraming f;
    f.kind = BodyKind::kRefused;
    f.status = status;
    f.detail = std::move(detail);
    return f;
  };
  auto value = [&headers](const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };
  const bool has_length = headers.count("Content-Length") > 0;
  const bool has_transfer = headers.count("Transfer-Encoding") > 0;
  if (headers.count("Content-Encoding") > 0 && lower_trimmed(value("Content-Encoding")) != "identity") {
    return refused(415, "Unsupported Content-Encoding: request bodies are accepted only unencoded");
  }
  if (has_length && has_transfer) return refused(400, "Both Content-Length and Transfer-Encoding given");
  if (has_transfer) {
    if (headers.count("Transfer-Encoding") > 1 ||
        lower_trimmed(value("Transfer-Encoding")) != "chunked") {
      return refused(501, "Unsupported Transfer-Encoding");
    }
    BodyFraming f;
    f.kind = BodyKind::kChunked;
    return f;
  }
  BodyFraming f;
  if (!has_length) return f;
  std::string first;
  auto range = headers.equal_range("Content-Length");
  for (auto it = range.first; it != range.second; ++it) {
    const std::string v = lower_trimmed(it->second);
    if (it == range.first) first = v;
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != kNpos || v != first) {
      return refused(400, "Invalid Content-Length");
    }
  }
  f.length = std::stoull(first);
  if (f.length > max_body_bytes) return refused(413, body_too_large_text(max_body_bytes));
  f.kind = f.length > 0 ? BodyKind::kLength : BodyKind::kNone;
  return f;
}

void GatedServer::examine(Connection& c) {
  if (c.state == Connection::State::kIdle && c.pending() > 0) {
    c.state = Connection::State::kHead;
    c.line_at = c.pos;
    c.deadline = Clock::now() + std::chrono::seconds(limits_.head_seconds);
  }
  if (c.state == Connection::State::kHead && !examine_head(c)) return;
  if (c.state == Connection::State::kBody) examine_body(c);
}

// Checks the head lines received so far; once the head is whole, works out
// where the request ends and whether its body is still to come. False while
// the head is incomplete or after a refusal.
bool GatedServer::examine_head(Connection& c) {
  std::size_t head_stop = kNpos;  // offset of the blank line's CRLF
  while (true) {
    const bool first = c.line_at == c.pos;
    const std::size_t crlf = c.buf.find("\r\n", c.line_at);
    const std::size_t length = (crlf == kNpos ? c.buf.size() : crlf + 2) - c.line_at;
    if (length > limits_.max_line_bytes) {
      if (first) refuse(c, 414, "URI Too Long", "Request line too long");
      else refuse(c, 431, "Request Header Fields Too Large", "Request header line too long");
      return false;
    }
    if (crlf == kNpos) break;
    if (crlf == c.line_at) {
      if (first) {  // a blank line where the request line should be
        refuse(c, 400, "Bad Request", "Malformed request line");
        return false;
      }
      head_stop = crlf;
      break;
    }
    const char* line = c.buf.data() + c.line_at;
    const std::size_t n = crlf - c.line_at;
    if (first ? !valid_request_line(line, n) : !valid_header_line(line, n)) {
      refuse(c, 400, "Bad Request", first ? "Malformed request line" : "Malformed header line");
      return false;
    }
    if (!first && n > 7 && strncasecmp(line, "origin:", 7) == 0) {
      c.origin = trimmed(std::string(line + 7, n - 7));
    }
    c.line_at = crlf + 2;
  }
  const std::size_t head_bytes = (head_stop == kNpos ? c.buf.size() : head_stop + 2) - c.pos;
  if (head_bytes > limits_.max_head_bytes) {
    refuse(c, 431, "Request Header Fields Too Large", "Request header fields too large");
    return false;
  }
  if (head_stop == kNpos) return false;

  if (quick_request_) {
    const std::size_t line_end = c.buf.find("\r\n", c.pos);
    const std::size_t method_end = c.buf.find(' ', c.pos);
    const std::size_t target_end = c.buf.find(' ', method_end + 1);
    if (target_end < line_end) {
      const std::string target = c.buf.substr(method_end + 1, target_end - method_end - 1);
      c.quick = quick_request_(c.buf.substr(c.pos, method_end - c.pos), target.substr(0, target.find('?')));
    }
  }

  // The whole head: its headers, less the few the library is not to see.
  httplib::Headers headers;
  std::string version;
  bool expect_continue = false;
  std::size_t at = c.pos;
  std::size_t stop = head_stop;
  while (at < stop) {
    const std::size_t crlf = c.buf.find("\r\n", at);
    if (at == c.pos) {
      version = c.buf.substr(c.buf.rfind(' ', crlf) + 1, crlf - c.buf.rfind(' ', crlf) - 1);
      at = crlf + 2;
      continue;
    }
    const std::size_t colon = c.buf.find(':', at);
    std::string name = c.buf.substr(at, colon - at);
    std::string value = trimmed(c.buf.substr(colon + 1, crlf - colon - 1));
    // The library parses a Range header with a regular expression whose
    // matching recurses once per character, so a very long one could
    // overflow the worker's stack. Such a header asks for more parts than
    // any reply is cut into anyway: it is removed and the request gets the
    // whole content. Expect is answered here, as the body is read here.
    constexpr std::size_t kMaxRangeHeader = 256;
    const bool long_range = strcasecmp(name.c_str(), "Range") == 0 && value.size() > kMaxRangeHeader;
    const bool expect = strcasecmp(name.c_str(), "Expect") == 0;
    if (long_range || expect) {
      expect_continue = expect_continue || (expect && lower_trimmed(value) == "100-continue");
      c.erase_line(at, crlf);
      stop -= crlf + 2 - at;
      continue;
    }
    headers.emplace(std::move(name), std::move(value));
    at = crlf + 2;
  }
  const std::size_t body_start = stop + 2;

  auto connection = headers.equal_range("Connection");
  bool close = false, keep_alive = false;
  for (auto it = connection.first; it != connection.second; ++it) {
    close = close || has_token(it->second, "close");
    keep_alive = keep_alive || has_token(it->second, "keep-alive");
  }
  c.close_after = close || (version == "HTTP/1.0" && !keep_alive);

  const BodyFraming framing = body_framing(headers, limits_.max_body_bytes);
  switch (framing.kind) {
    case BodyKind::kRefused:
      // The app refuses it unread; whatever follows the head is never read
      // as a request.
      c.close_after = true;
      [[fallthrough]];
    case BodyKind::kNone:
      c.request_end = body_start;
      c.state = Connection::State::kReady;
      return true;
    case BodyKind::kLength:
      c.request_end = body_start + framing.length;
      break;
    case BodyKind::kChunked:
      c.scan_at = body_start;
      break;
  }
  c.state = Connection::State::kBody;
  const auto now = Clock::now();
  c.body_deadline = now + std::chrono::seconds(limits_.body_seconds);
  c.deadline = std::min(c.body_deadline, now + std::chrono::seconds(limits_.read_seconds));
  if (expect_continue) send_all_now(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
  return true;
}

// Follows the body as it arrives; marks the request ready once it is whole.
void GatedServer::examine_body(Connection& c) {
  const auto now = Clock::now();
  c.deadline = std::min(c.body_deadline, now + std::chrono::seconds(limits_.read_seconds));
  if (c.request_end != kNpos) {  // a Content-Length body
    if (c.buf.size() >= c.request_end) c.state = Connection::State::kReady;
    return;
  }
  using Chunk = Connection::Chunk;
  while (true) {
    if (c.chunk == Chunk::kData) {
      const std::uint64_t take = std::min<std::uint64_t>(c.chunk_left, c.buf.size() - c.scan_at);
      c.scan_at += take;
      c.chunk_left -= take;
      if (c.chunk_left > 0) return;
      c.chunk = Chunk::kDataEnd;
    }
    if (c.chunk == Chunk::kDataEnd) {
      if (c.buf.size() - c.scan_at < 2) return;
      if (c.buf.compare(c.scan_at, 2, "\r\n") != 0) {
        return refuse(c, 400, "Bad Request", "Malformed chunked body");
      }
      c.scan_at += 2;
      c.chunk = Chunk::kSize;
    }
    const std::size_t crlf = c.buf.find("\r\n", c.scan_at);
    const std::size_t limit = c.chunk == Chunk::kSize ? kMaxChunkLine : limits_.max_line_bytes;
    if ((crlf == kNpos ? c.buf.size() : crlf) - c.scan_at > limit) {
      return refuse(c, 400, "Bad Request", "Malformed chunked body");
    }
    if (crlf == kNpos) return;
    if (c.chunk == Chunk::kTrailer) {
      if (crlf == c.scan_at) {  // the blank line that ends the body
        c.request_end = crlf + 2;
        c.state = Connection::State::kReady;
        return;
      }
      c.chunk_left += crlf + 2 - c.scan_at;  // trailer bytes so far
      if (c.chunk_left > limits_.max_head_bytes) {
        return refuse(c, 431, "Request Header Fields Too Large", "Request trailer fields too large");
      }
      // The library reads no trailer fields: they are dropped here.
      c.erase_line(c.scan_at, crlf);
      continue;
    }
    // A chunk-size line: hex digits, then nothing or extensions after ";".
    std::size_t digits = 0;
    std::uint64_t size = 0;
    while (c.scan_at + digits < crlf && std::isxdigit(static_cast<unsigned char>(c.buf[c.scan_at + digits]))) {
      if (digits == 15) return refuse(c, 400, "Bad Request", "Malformed chunked body");
      const char d = c.buf[c.scan_at + digits];
      const int value = std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : std::tolower(d) - 'a' + 10;
      size = size * 16 + static_cast<std::uint64_t>(value);
      ++digits;
    }
    if (digits == 0 || (c.scan_at + digits < crlf && c.buf[c.scan_at + digits] != ';')) {
      return refuse(c, 400, "Bad Request", "Malformed chunked body");
    }
    c.scan_at = crlf + 2;
    c.body_bytes += size;
    if (c.body_bytes > limits_.max_body_bytes) {
      return refuse(c, 413, "Payload Too Large", body_too_large_text(limits_.max_body_bytes));
    }
    c.chunk_left = size;  // in a trailer: its bytes, from 0
    c.chunk = size > 0 ? Chunk::kData : Chunk::kTrailer;
  }
}

void GatedServer::refuse(Connection& c, int status, const char* reason, const std::string& detail) {
  std::string body = "{\"detail\": \"" + detail + "\"}";
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n";
  if (gate_reply_headers_) {
    for (const auto& [name, value] : gate_reply_headers_(c.origin)) reply += name + ": " + value + "\r\n";
  }
  send_all_now(c.fd, reply + "\r\n" + body);
  ::shutdown(c.fd, SHUT_WR);
  c.state = Connection::State::kDrain;
  c.deadline = Clock::now() + std::chrono::seconds(kDrainSeconds);
  c.buf.clear();
  c.pos = 0;
  c.drained = 0;
}

}  // namespace ombrel::service
