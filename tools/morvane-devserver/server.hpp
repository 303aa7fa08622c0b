#pragma once
// The development server: the real back end's commands and events over loopback HTTP, and the built
// front end beside them, so the real page runs in an ordinary browser.
//
//   POST /invoke/<name>   body: the JSON arguments; header "Authorization: Bearer <token>"
//                         200 -> the JSON result, 400 -> {"error": <error value>}
//   GET  /events          server-sent events ("event: <name>", "data: <json>"); the token as a
//                         Bearer header or as ?token= (EventSource cannot set headers)
//   GET  /media/<absolute path>  a media file the back end granted to the page (playback_source),
//                         in ranges; the token as a Bearer header or as ?token=
//   GET  /<anything else> the front end's files, the page itself for unknown paths
//
// Command and event requests without the token get 401. Calls arrive as the main window's.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace talvora_offline_lib::app {
struct AppState;
}

namespace talvora_offline_lib::devserver {

class EventStreams;

struct ServerOptions {
  std::filesystem::path ui_dir;  // the built front end (ui/dist)
  std::string token;
  // Adds POST /__test/open-link {"url": ...}: hands a link to the run-event handler as the system
  // would, so end-to-end tests can make the back end emit a real event.
  bool test_hooks = false;
  // Larger request bodies are refused with 413 before they are read.
  std::size_t max_body_bytes = std::size_t{16} << 20;
};

class DevServer {
 public:
  DevServer(std::shared_ptr<app::AppState> state, std::shared_ptr<EventStreams> streams, ServerOptions options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port chosen by the system); answers the port. Error:
  // "bind 127.0.0.1:{port}: {cause}".
  Result<int> bind(int port);
  // Serves connections until stop(); call once, after bind().
  void serve();
  // True once serve() accepts connections.
  bool running() const;
  // Ends every event stream and stops accepting; serve() returns once the requests in progress are
  // answered. Any thread; idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvora_offline_lib::devserver
