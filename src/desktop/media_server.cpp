#include "desktop/media_server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/http_connections.hpp"
#include "util/log.hpp"
#include "util/secret_token.hpp"

namespace talvora_offline_lib::desktop {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::desktop";
constexpr const char* kThreadName = "media-server";

}  // namespace

void answer_media_http(const MediaGrants& grants, const std::optional<std::filesystem::path>& path,
                       const httplib::Request& req, httplib::Response& res) {
  MediaResponse answer = answer_media_request(path, std::nullopt, grants);
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  if (!answer.whole_file) {
    res.status = static_cast<int>(answer.status);
    res.set_content(std::move(answer.body), "text/plain; charset=utf-8");
    return;
  }
  res.set_header("Accept-Ranges", "bytes");
  if (req.has_header("Range")) {
    const RangeAnswer wanted = answer_range(req.get_header_value("Range"), answer.size);
    if (wanted.kind == RangeAnswer::Kind::unsatisfiable) {
      res.status = 416;
      res.set_header("Content-Range", content_range(wanted, answer.size));
      return;
    }
  }
  // The library cuts the requested range out of the provider's bytes and writes it as the socket
  // takes it, so a player that reads ahead a little holds a little of the file at a time.
  auto file = std::make_shared<std::ifstream>(*answer.whole_file, std::ios::binary);
  res.set_content_provider(answer.size, answer.content_type,
                           [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             std::array<char, 64 * 1024> buffer{};
                             file->clear();
                             file->seekg(static_cast<std::streamoff>(offset));
                             file->read(buffer.data(), static_cast<std::streamsize>(std::min(length, buffer.size())));
                             const auto got = file->gcount();
                             if (got <= 0) return false;
                             return sink.write(buffer.data(), static_cast<std::size_t>(got));
                           });
}

struct MediaServer::Impl {
  std::shared_ptr<const MediaGrants> grants;
  std::string token;
  int port = 0;
  httplib::Server http;
  std::thread thread;
  std::once_flag stopped;
  std::atomic<bool> ended{false};

  void handle(const httplib::Request& req, httplib::Response& res) const {
    // The pool's threads carry a name of their own, for the system's tools: what they read is what
    // the server served.
    static thread_local const bool named = [] {
      ::pthread_setname_np(::pthread_self(), kThreadName);
      return true;
    }();
    (void)named;
    // Only the page of this run knows the token. The host name is checked too, so that a name that
    // some site points at this machine cannot reach the server from a browser.
    const std::string host = req.get_header_value("Host");
    const std::string_view rest = req.path;
    const bool token_ok = rest.size() > token.size() + 1 && rest[0] == '/' &&
                          util::secret_token_matches(rest.substr(1, token.size()), token) && rest[token.size() + 1] == '/';
    if (!token_ok || (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port))) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    const std::string_view file = rest.substr(token.size() + 1);
    std::optional<std::filesystem::path> path;
    if (file.find('\0') == std::string_view::npos) path = std::filesystem::path(file);
    answer_media_http(*grants, path, req, res);
  }
};

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaServer::~MediaServer() { stop(); }

Result<std::unique_ptr<MediaServer>> MediaServer::start(std::shared_ptr<const MediaGrants> grants) {
  auto impl = std::make_unique<Impl>();
  impl->grants = std::move(grants);
  impl->token = TRY_CTX(util::new_secret_token(), "media token");
  // A read of a file on a mount that stopped answering holds its connection's thread.
  impl->http.new_task_queue = [] { return new ConnectionThreads(kThreadName); };
  impl->http.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  impl->http.set_keep_alive_timeout(5);
  Impl* raw = impl.get();
  impl->http.Get(R"(/.*)", [raw](const httplib::Request& req, httplib::Response& res) { raw->handle(req, res); });
  impl->http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("media read failed", "text/plain; charset=utf-8");
  });
  impl->port = impl->http.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return err("media server: cannot listen on 127.0.0.1");
  impl->thread = std::thread([raw] {
    if (!raw->http.listen_after_bind()) TLOG_WARN(kLogTarget, "media server stopped");
    raw->ended = true;
  });
  // Running before it is handed out, so that stop() always finds a loop to end.
  while (!impl->http.is_running() && !impl->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  TLOG_INFO(kLogTarget, "media server listening", {"port", static_cast<std::int64_t>(impl->port)});
  return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

std::string MediaServer::origin() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::string MediaServer::base() const { return origin() + "/" + impl_->token; }

std::string MediaServer::url(const std::filesystem::path& path) const {
  // media_url() encodes the path the same way behind the scheme's own prefix.
  const std::string scheme_url = media_url(path);
  const std::string prefix = fmt::format("{}://localhost", kMediaScheme);
  return base() + scheme_url.substr(prefix.size());
}

void MediaServer::stop() {
  if (!impl_) return;
  std::call_once(impl_->stopped, [this] {
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
  });
}

}  // namespace talvora_offline_lib::desktop
