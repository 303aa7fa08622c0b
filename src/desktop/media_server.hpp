#pragma once
// The loopback HTTP server the window's media elements play local files from. The window's media
// engine streams an http address in ranges as it plays, where a file read through an app-defined
// scheme would have to be held whole in the page first. The server listens on 127.0.0.1 only, on a
// port the system picks, and answers only paths under a random per-run token; behind the token it
// serves what the media grants allow, as the media scheme does. The threads that answer are named
// "media-server", so what they read is what the server served.
//
//   auto server = desktop::MediaServer::start(desktop::media_grants());
//   server->base();                           // "http://127.0.0.1:41234/<64 hex digits>"
//   // the page plays <base>/<percent-encoded absolute path>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/media.hpp"
#include "util/result.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace talvora_offline_lib::desktop {

// Answers one HTTP request for the local file `path` (none: the address named no absolute path):
// 403 unless granted, 404 for what is not a regular file, 416 for a range past the end, otherwise
// the file, streamed from disk in the ranges the request asks for (206) or whole (200).
void answer_media_http(const MediaGrants& grants, const std::optional<std::filesystem::path>& path,
                       const httplib::Request& req, httplib::Response& res);

class MediaServer {
 public:
  // Binds 127.0.0.1 on a free port and serves on a thread of its own until stopped.
  static Result<std::unique_ptr<MediaServer>> start(std::shared_ptr<const MediaGrants> grants);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string origin() const;
  // The origin and the token: every media address starts with it.
  std::string base() const;
  // base() followed by the percent-encoded absolute path.
  std::string url(const std::filesystem::path& path) const;
  void stop();

 private:
  struct Impl;
  explicit MediaServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvora_offline_lib::desktop
