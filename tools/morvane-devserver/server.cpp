#include "server.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <httplib.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <array>
#include <fstream>
#include <future>
#include <optional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/event_sink.hpp"
#include "app/file_opener.hpp"
#include "app/pending.hpp"
#include "app/plugin_acl.hpp"
#include "app/run_events.hpp"
#include "app/windows.hpp"
#include "assistant/call_tool.hpp"
#include "auth.hpp"
#include "desktop/http_connections.hpp"
#include "desktop/media.hpp"
#include "desktop/media_server.hpp"
#include "event_stream.hpp"
#include "static_files.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::devserver {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::devserver";
using Json = nlohmann::ordered_json;

// The page gets the same rules as in the desktop host: its own files only, no inline script, and
// connections only back to this server. The token sits in the page's address, so no referrer may
// carry it to another site.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'self' blob:; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Quiet streams still get a comment line now and then, so proxies and the browser keep them open
// and a vanished reader is noticed.
constexpr std::chrono::seconds kKeepAliveInterval{15};

void set_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(util::json::to_compact(body), "application/json");
}

void set_error(httplib::Response& res, const Json& error) { set_json(res, 400, Json{{"error", error}}); }

void refuse_unauthorized(httplib::Response& res) {
  res.set_header("WWW-Authenticate", "Bearer");
  set_json(res, 401, Json{{"error", "missing or wrong token"}});
}

}  // namespace

struct DevServer::Impl {
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<EventStreams> streams;
  std::shared_ptr<desktop::MediaGrants> media = std::make_shared<desktop::MediaGrants>();
  ServerOptions options;
  httplib::Server http;
  std::once_flag stopped;

  bool authorized(const httplib::Request& req, bool query_allowed) const {
    if (req.has_header("Authorization")) {
      const std::string header = req.get_header_value("Authorization");
      auto token = bearer_token(header);
      return token && token_matches(*token, options.token);
    }
    return query_allowed && req.has_param("token") && token_matches(req.get_param_value("token"), options.token);
  }

  void handle_invoke(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, /*query_allowed=*/false)) return refuse_unauthorized(res);
    const std::string name = req.matches[1];
    const std::string window(app::kMainWindowLabel);

    if (app::is_plugin_command(name)) {
      if (auto allowed = app::check_plugin_acl(name, window); !allowed) return set_error(res, allowed.error());
      return handle_framework_call(name, req.body, res);
    }

    std::promise<app::CommandResult> answer;
    auto answered = answer.get_future();
    const bool known = app::invoke_handler(*state->commands, *state, name, req.body, window,
                                           [&answer](app::CommandResult result) { answer.set_value(std::move(result)); });
    if (!known) return set_error(res, app::CommandTable::not_found_text(name));
    app::CommandResult result = answered.get();
    if (result) return set_json(res, 200, *result);
    set_error(res, result.error());
  }

  // The framework calls that make sense without windows: the front end's own events (delivered to
  // every page, as the desktop host delivers them to every window) and the version.
  void handle_framework_call(const std::string& name, const std::string& body, httplib::Response& res) {
    if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
      auto parsed = util::json::parse_to_json(body.empty() ? std::string_view("{}") : std::string_view(body));
      if (!parsed) return set_error(res, fmt::format("invalid payload for command `{}`: {}", name, parsed.error()));
      Json args = std::move(*parsed);
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
        return set_error(res, fmt::format("invalid args `event` for command `{}`: expected a string", name));
      state->events->emit(args["event"].get<std::string>(), args.value("payload", Json()));
      return set_json(res, 200, Json());
    }
    if (name == "plugin:app|version") return set_json(res, 200, Json(TALVORA_VERSION));
    set_error(res, fmt::format("Command {} not available in the development server", name));
  }

  void handle_events(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, /*query_allowed=*/true)) return refuse_unauthorized(res);
    // Subscribed before the answer starts: whatever is emitted once the client has the first bytes
    // reaches it.
    auto sub = streams->subscribe();
    auto streams_ref = streams;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, greeted = false](std::size_t, httplib::DataSink& sink) mutable {
          if (!greeted) {
            greeted = true;
            constexpr std::string_view kHello = ": connected\nretry: 1000\n\n";
            return sink.write(kHello.data(), kHello.size());
          }
          auto frame = sub->next(kKeepAliveInterval);
          if (!frame) {
            sink.done();
            return true;
          }
          if (frame->empty()) {
            constexpr std::string_view kPing = ": keep-alive\n\n";
            return sink.write(kPing.data(), kPing.size());
          }
          return sink.write(frame->data(), frame->size());
        },
        [sub, streams_ref](bool) { streams_ref->unsubscribe(sub); });
  }

  void handle_open_link(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, /*query_allowed=*/false)) return refuse_unauthorized(res);
    auto parsed = util::json::parse_to_json(req.body);
    Json args = parsed ? std::move(*parsed) : Json();
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string())
      return set_error(res, "expected {\"url\": <string>}");
    const std::vector<std::string> urls{args["url"].get<std::string>()};
    app::RunEventContext ctx{*state->pending_open_files, *state->pending_job_links, *state->events};
    app::handle_opened_urls(ctx, urls);
    set_json(res, 200, Json());
  }

  // An assistant tool call as the bridge hands it over ({"name", "arguments"}, the client
  // "devserver-test"), so that end-to-end tests can drive the tools before a bridge connects.
  // Answers {is_error, text}, or {code, message} for a call the entry refuses.
  void handle_assistant_call(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, /*query_allowed=*/false)) return refuse_unauthorized(res);
    const assistant::BridgeContext ctx{*state, state->assistant_activity, "devserver-test"};
    auto answer = assistant::assistant_call_tool(ctx, assistant::kCallToolMethod, std::string_view(req.body));
    if (auto* e = std::get_if<assistant::RpcError>(&answer)) return set_json(res, 400, Json{{"code", e->code}, {"message", e->message}});
    set_json(res, 200, std::get<Json>(answer));
  }

  // The media the page plays, as the desktop host's media scheme serves it: granted files only (the
  // back end grants a job's file when it hands its path to the page), streamed in the ranges the
  // player asks for, so long recordings start and seek without being read whole.
  void handle_media(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, /*query_allowed=*/true)) return refuse_unauthorized(res);
    std::optional<std::filesystem::path> path;
    const std::string_view rest = std::string_view(req.path).substr(std::string_view("/media").size());
    if (rest.starts_with('/') && rest.find('\0') == std::string_view::npos) path = std::filesystem::path(rest);
    desktop::answer_media_http(*media, path, req, res);
  }

  void handle_static(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-cache");
    auto file = resolve_static_file(options.ui_dir, req.path);
    if (!file) {
      res.status = 404;
      res.set_content(fmt::format("The front end is not built: no index.html in {}\n", options.ui_dir.string()),
                      "text/plain; charset=utf-8");
      return;
    }
    auto bytes = util::read_file(file->path);
    if (!bytes) {
      TLOG_WARN(kLogTarget, "asset unreadable", {"key", file->key}, {"error", bytes.error()});
      res.status = 500;
      return;
    }
    res.set_content(std::move(*bytes), std::string(content_type_for(file->key)));
  }

  void install_routes() {
    // A request waits on its connection's thread for its command's answer.
    http.new_task_queue = [] { return new desktop::ConnectionThreads("devserver-http"); };
    // The library's default also sets SO_REUSEPORT, which would let a second server share a port
    // and split the requests between two back ends. Reusing an address in TIME_WAIT is enough.
    http.set_socket_options([](socket_t sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    http.set_payload_max_length(options.max_body_bytes);
    http.set_keep_alive_timeout(5);
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      // The path only: the query may hold the token.
      TLOG_DEBUG(kLogTarget, "request", {"method", req.method}, {"path", req.path}, {"status", res.status});
    });
    http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "unknown exception";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      TLOG_ERROR(kLogTarget, "request failed", {"path", req.path}, {"error", what});
      set_json(res, 500, Json{{"error", what}});
    });

    http.Post(R"(/invoke/(.+))", [this](const httplib::Request& req, httplib::Response& res) { handle_invoke(req, res); });
    http.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { handle_events(req, res); });
    http.Get(R"(/media/.*)", [this](const httplib::Request& req, httplib::Response& res) { handle_media(req, res); });
    if (options.test_hooks) {
      http.Post("/__test/open-link",
                [this](const httplib::Request& req, httplib::Response& res) { handle_open_link(req, res); });
      http.Post("/__test/assistant-call",
                [this](const httplib::Request& req, httplib::Response& res) { handle_assistant_call(req, res); });
    }
    http.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { handle_static(req, res); });
  }
};

DevServer::DevServer(std::shared_ptr<app::AppState> state, std::shared_ptr<EventStreams> streams, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->state = std::move(state);
  // The page may play what playback_source hands it, as in the desktop host.
  if (impl_->state && !impl_->state->media_access) impl_->state->media_access = impl_->media;
  // Opening a linked file is remembered, not done: the server has no desktop to open it on.
  if (impl_->state && !impl_->state->file_opener)
    impl_->state->file_opener = std::make_shared<app::RecordingFileOpener>();
  impl_->streams = std::move(streams);
  impl_->options = std::move(options);
  impl_->install_routes();
}

DevServer::~DevServer() { stop(); }

Result<int> DevServer::bind(int port) {
  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = impl_->http.bind_to_any_port("127.0.0.1");
  } else if (impl_->http.bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  if (bound < 0) {
    const std::string cause = errno ? std::error_code(errno, std::system_category()).message() : "cannot listen";
    return err(fmt::format("bind 127.0.0.1:{}: {}", port, cause));
  }
  return bound;
}

void DevServer::serve() { impl_->http.listen_after_bind(); }

bool DevServer::running() const { return impl_->http.is_running(); }

void DevServer::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->streams->close_all();
    if (!impl_->streams->wait_until_streams_ended(std::chrono::seconds(2)))
      TLOG_WARN(kLogTarget, "event streams still open when the listener stopped");
    impl_->http.stop();
  });
}

}  // namespace talvora_offline_lib::devserver
