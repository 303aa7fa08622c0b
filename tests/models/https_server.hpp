#pragma once
// A loopback HTTPS server for download tests: a self-signed certificate made with the openssl tool
// at start, one thread per connection, and a handler that scripts each answer (status, headers,
// body pacing, stalls).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace talvora_test {

struct SeenRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool content_length = true;  // send Content-Length for the body
  std::size_t chunk_size = 0;  // 0: the body in one write
  std::chrono::milliseconds chunk_delay{0};
  // After this many body bytes the server stops sending and holds the connection open.
  std::optional<std::size_t> stall_after;
};

class HttpsServer {
 public:
  using Handler = std::function<ScriptedResponse(const SeenRequest&)>;
  explicit HttpsServer(Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The server's certificate, to be trusted by the client.
  std::filesystem::path ca_file() const { return dir_.path() / "cert.pem"; }
  std::vector<SeenRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  TempDir dir_;
  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace talvora_test
