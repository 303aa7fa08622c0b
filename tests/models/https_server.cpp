#include "models/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <sstream>
#include <stdexcept>

#include "util/process.hpp"

namespace talvora_test {
namespace tl = talvora_offline_lib;

namespace {

std::string lower(std::string s) {
  // `std::tolower` is undefined for negative values, hence the `unsigned char` parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

HttpsServer::HttpsServer(Handler handler) : handler_(std::move(handler)) {
  // A client that gives up mid-body must not kill the test process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  const auto key = dir_.path() / "key.pem";
  // Clients connect by address, so the certificate must name the IP in its subjectAltName.
  // `-nodes` leaves the key unencrypted, as nobody could type a passphrase here.
  tl::util::ProcessCommand cmd{.program = "openssl",
                               .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                        "-nodes", "-keyout", key.string(), "-out", ca_file().string(), "-days", "2",
                                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}};
  auto made = tl::util::run(cmd, {.capture_stdout = true, .capture_stderr = true});
  if (!made || !made->status.success()) throw std::runtime_error("openssl req failed");

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_file(ctx, ca_file().c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("SSL_CTX setup failed");
  }
  ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel pick a free one; `getsockname` then reads it back
  // for `port_`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("listen failed");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop and the connections it opens use the socket and the TLS
  // context.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
  stopping_ = true;
  // The acceptor is joined first, so `connections_` can no longer grow while it is walked. The
  // socket and the context go last, after their users.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<SeenRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit brings the loop back to the stop flag even when no client comes.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  auto finish = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    finish();
    return;
  }
  std::string raw;
  char buf[4096];
  // The header block may arrive over several reads, so the search covers everything gathered so
  // far.
  while (raw.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      finish();
      return;
    }
    raw.append(buf, static_cast<std::size_t>(n));
  }
  SeenRequest req;
  std::istringstream in(raw.substr(0, raw.find("\r\n\r\n")));
  std::string line;
  std::getline(in, line);
  std::istringstream first(line);
  first >> req.method >> req.path;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // "Range: bytes=5-" is stored as "range" with "bytes=5-". A repeated header keeps its last
    // value.
    req.headers[lower(line.substr(0, colon))] = value;
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
  }

  // Runs on the connection's thread without the lock, so a handler with state of its own must
  // allow for parallel calls.
  const ScriptedResponse resp = handler_(req);
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
  if (resp.content_length) head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  bool ok = SSL_write(ssl, head.data(), static_cast<int>(head.size())) > 0;

  std::size_t sent = 0;
  const std::size_t step = resp.chunk_size == 0 ? resp.body.size() : resp.chunk_size;
  while (ok && sent < resp.body.size() && !stopping_) {
    std::size_t n = std::min(step, resp.body.size() - sent);
    if (resp.stall_after) {
      if (sent >= *resp.stall_after) break;
      // Cuts the write at the stall point: with chunks of 4 and a stall after 6, it sends 4, then
      // 2, then stops.
      n = std::min(n, *resp.stall_after - sent);
    }
    ok = SSL_write(ssl, resp.body.data() + sent, static_cast<int>(n)) > 0;
    sent += n;
    if (resp.chunk_delay.count() > 0) std::this_thread::sleep_for(resp.chunk_delay);
  }
  if (resp.stall_after) {
    // Hold the connection without sending until the client gives up or the server stops.
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        if (SSL_read(ssl, buf, sizeof buf) <= 0) break;
      }
    }
  }
  ERR_clear_error();
  finish();
}

}  // namespace talvora_test
