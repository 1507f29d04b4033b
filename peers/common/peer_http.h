// What every loopback peer's HTTP server shares: comparing secrets, the
// --fail, --stall and --hold test hooks, and listening on a port it
// announces.
//
// Header only: the folders of peers/ that hold sources each become one
// program, and this folder holds none.

#ifndef OMBREL_PEERS_COMMON_PEER_HTTP_H_
#define OMBREL_PEERS_COMMON_PEER_HTTP_H_

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace peer {

// Constant-time comparison of two texts.
inline bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A JSON reply, and the {"detail": text} form of a refusal.
template <typename JsonValue>
void reply(httplib::Response& res, int status, const JsonValue& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

inline void detail(httplib::Response& res, int status, const std::string& text) {
  reply(res, status, nlohmann::ordered_json{{"detail", text}});
}

// The subject of the client certificate presented on the request's
// connection in RFC 2253 form (TLS has checked its chain); empty without
// one.
inline std::string client_subject(const httplib::Request& req) {
  if (req.ssl == nullptr) return "";
  X509* cert = SSL_get1_peer_certificate(req.ssl);
  if (cert == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  X509_free(cert);
  return out;
}

// The request log of --request-log: one JSON line per request with method,
// path, status and client_subject, then what the peer noted. Callers never
// put a secret's value in `extra`. Safe from the server's threads at once.
class RequestLog {
 public:
  ~RequestLog() {
    if (file_ != nullptr) std::fclose(file_);
  }
  // Appends to `path`; an empty path keeps no log.
  void open(const std::string& path) {
    if (!path.empty()) file_ = std::fopen(path.c_str(), "a");
  }
  void write(const httplib::Request& req, const httplib::Response& res,
             const nlohmann::ordered_json& extra) {
    nlohmann::ordered_json line = {{"method", req.method}, {"path", req.path}, {"status", res.status}};
    std::string subject = client_subject(req);
    line["client_subject"] = subject.empty() ? nlohmann::ordered_json(nullptr)
                                             : nlohmann::ordered_json(subject);
    for (auto& [k, v] : extra.items()) line[k] = v;
    std::string text = line.dump() + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
  }

 private:
  std::mutex mutex_;
  FILE* file_ = nullptr;
};

// --fail PATH:STATUS[:FROM[:TO]] answers STATUS on the FROM-th to the
// TO-th call of PATH (default: from the first, with no end); --stall
// PATH:MS[:COUNT] waits MS milliseconds before answering PATH, on the first
// COUNT calls only when COUNT is given, and says "stalling PATH" on standard
// error as each stalled call begins; --hold PATH:FILE[:FROM[:TO]] holds the
// FROM-th to the TO-th call of PATH (counted as for --fail) until the file
// FILE exists, and says "holding PATH" as each held call begins and
// "released PATH" as it goes on. A test holds a call while other requests
// land, and makes FILE once they have been answered. Safe to apply from the
// server's threads at once.
class Hooks {
 public:
  // Takes the value of --fail, --stall or --hold; false when it is malformed.
  bool add(const std::string& flag, const std::string& value) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      size_t colon = value.find(':', start);
      parts.push_back(value.substr(start, colon == std::string::npos ? colon : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    const bool stall = flag == "--stall";
    if (parts.size() < 2 || parts.size() > (stall ? 3u : 4u) || parts[0].empty()) return false;
    try {
      if (flag == "--hold") {
        if (parts[1].empty()) return false;
        int from = parts.size() > 2 ? std::stoi(parts[2]) : 1;
        int to = parts.size() > 3 ? std::stoi(parts[3]) : std::numeric_limits<int>::max();
        hold_[parts[0]] = {parts[1], from, to};
      } else if (stall) {
        stall_ms_[parts[0]] = std::stoi(parts[1]);
        if (parts.size() > 2) stall_count_[parts[0]] = std::stoi(parts[2]);
      } else {
        int from = parts.size() > 2 ? std::stoi(parts[2]) : 1;
        int to = parts.size() > 3 ? std::stoi(parts[3]) : std::numeric_limits<int>::max();
        fail_[parts[0]] = {std::stoi(parts[1]), from, to};
      }
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // Counts the call, waits when it is to stall, and answers when it is to
  // fail (204 and 304 without a body). True when it answered.
  bool apply(const std::string& path, httplib::Response& res) {
    int call;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      call = ++calls_[path];
    }
    auto hold = hold_.find(path);
    if (hold != hold_.end() && call >= hold->second.from && call <= hold->second.to) {
      std::fprintf(stderr, "holding %s\n", path.c_str());
      std::fflush(stderr);
      std::error_code ec;
      while (!std::filesystem::exists(hold->second.file, ec)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::fprintf(stderr, "released %s\n", path.c_str());
      std::fflush(stderr);
    }
    auto stall = stall_ms_.find(path);
    auto count = stall_count_.find(path);
    if (stall != stall_ms_.end() && (count == stall_count_.end() || call <= count->second)) {
      std::fprintf(stderr, "stalling %s\n", path.c_str());
      std::fflush(stderr);
      std::this_thread::sleep_for(std::chrono::milliseconds(stall->second));
    }
    auto fail = fail_.find(path);
    if (fail == fail_.end() || call < fail->second.from || call > fail->second.to) return false;
    res.status = fail->second.status;
    if (res.status != 204 && res.status != 304) detail(res, res.status, "injected failure");
    return true;
  }

 private:
  struct FailRule {
    int status;
    int from, to;  // the calls of the path that fail, counted from 1
  };
  struct HoldRule {
    std::string file;  // the release file
    int from, to;      // the calls of the path that are held, counted from 1
  };
  std::map<std::string, FailRule> fail_;
  std::map<std::string, HoldRule> hold_;
  std::map<std::string, int> stall_ms_;
  std::map<std::string, int> stall_count_;  // path -> calls that stall (absent: all)
  std::mutex mutex_;
  std::map<std::string, int> calls_;
};

// The server of a peer: HTTPS when `tls_cert` is given (with `tls_key`),
// else plain HTTP. With `client_ca` it asks for a client certificate: one
// that is presented must chain to that CA, and with `require_client_cert`
// a connection without one is refused. Check is_valid() of the result.
// It serves kPeerThreads calls at once, so that a test can hold more calls
// than the service has workers (each held call keeps its thread).
inline constexpr std::size_t kPeerThreads = 64;
inline std::unique_ptr<httplib::Server> with_peer_threads(std::unique_ptr<httplib::Server> svr) {
  svr->new_task_queue = [] { return new httplib::ThreadPool(kPeerThreads); };
  return svr;
}
inline std::unique_ptr<httplib::Server> make_server(const std::string& tls_cert,
                                                    const std::string& tls_key,
                                                    const std::string& client_ca,
                                                    bool require_client_cert) {
  if (tls_cert.empty()) return with_peer_threads(std::make_unique<httplib::Server>());
  return with_peer_threads(std::make_unique<httplib::SSLServer>(
      [tls_cert, tls_key, client_ca, require_client_cert](SSL_CTX& ctx) {
        if (SSL_CTX_use_certificate_chain_file(&ctx, tls_cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(&ctx, tls_key.c_str(), SSL_FILETYPE_PEM) != 1) {
          return false;
        }
        if (!client_ca.empty()) {
          if (SSL_CTX_load_verify_locations(&ctx, client_ca.c_str(), nullptr) != 1) return false;
          SSL_CTX_set_client_CA_list(&ctx, SSL_load_client_CA_file(client_ca.c_str()));
          int mode = SSL_VERIFY_PEER;
          if (require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
          SSL_CTX_set_verify(&ctx, mode, nullptr);
        }
        return true;
      }));
}

// cpp-httplib listens with a backlog of 5, so a burst of connections (the
// 20 upload threads of an import) overflows it and every dropped SYN costs
// its client a one-second retransmission. Listening again on the bound
// socket raises its backlog.
inline void widen_listen_backlog(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t addr_len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) {
      listen(fd, SOMAXCONN);
    }
  }
}

// Binds `svr` to `host`:`port` (0 picks a free port), writes the port to
// `port_file` (when given) through a rename, says where it listens on
// standard error and serves until the process ends. Returns the exit
// status of the program.
inline int listen_announced(httplib::Server& svr, const char* program, const std::string& host,
                            int port, const std::string& port_file, bool tls) {
  // Replies go out as header and body writes; without TCP_NODELAY (which
  // accepted sockets inherit from the listening one) each waits for the
  // client's delayed acknowledgement.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  if (port == 0) {
    port = svr.bind_to_any_port(host.c_str());
  } else if (!svr.bind_to_port(host.c_str(), port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "%s: cannot listen on %s\n", program, host.c_str());
    return 1;
  }
  widen_listen_backlog(port);
  if (!port_file.empty()) {
    std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    std::filesystem::rename(tmp, port_file);
  }
  std::fprintf(stderr, "%s listening on %s://%s:%d\n", program, tls ? "https" : "http",
               host.c_str(), port);
  svr.listen_after_bind();
  return 0;
}

}  // namespace peer

#endif  // OMBREL_PEERS_COMMON_PEER_HTTP_H_
