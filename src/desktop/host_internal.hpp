#pragma once
// What the pieces of the running desktop host share. Main thread only unless said otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/event_sink.hpp"
#include "desktop/host_windows.hpp"
#include "desktop/media_server.hpp"

namespace talvora_offline_lib::app {
struct AppState;
}

namespace talvora_offline_lib::desktop {

struct Host {
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<HostWindows> windows;
  WebKitWebContext* web_context = nullptr;
  // Where the pages play local media from; none when it could not start (the media scheme then).
  std::unique_ptr<MediaServer> media_server;
  std::vector<std::string> args;
  std::filesystem::path resource_dir;
  int exit_code = 0;
  bool restart = false;
  bool quitting = false;
  // A WebDriver client may drive the main window (TALVORA_AUTOMATION=1 at start).
  bool automation = false;
  // Whether the web views composite their pages (not where that would render in software).
  bool composite = true;

  // Runs the exit-requested reaction, then ends the event loop with `code`.
  void request_exit(int code);
};

// The answer to one call from a page: ok with a JSON text, an error with a JSON text, or raw bytes.
struct IpcAnswer {
  bool ok = true;
  std::string text;  // JSON; base64 when bytes
  bool bytes = false;
};
using IpcReply = std::function<void(IpcAnswer)>;

IpcAnswer json_answer(bool ok, const nlohmann::ordered_json& value);
IpcAnswer error_answer(std::string_view text);

// The web context with the app and media schemes and the site data in the data folder; the pages may
// play media from `media_origin` (the media server's) as well as from the media scheme.
WebKitWebContext* make_web_context(const std::filesystem::path& data_dir, std::string media_origin);

// Builds a window with its web view (hidden), wires the bridge and loads its page.
std::shared_ptr<HostWindow> create_window(Host& host, const WindowSpec& spec);

// Whether TALVORA_AUTOMATION=1 asks for automation; and turning it on for the host's web context
// (the main window's view then goes to the automation session).
bool automation_requested();
void allow_automation(Host& host);

// Tells the page of `window` about files dragged onto it from other programs (see file_drop.hpp).
void accept_file_drops(const std::shared_ptr<HostWindow>& window);

// Handles one host call ("plugin:...") that passed the access list. Answers through `reply`
// (possibly later, on the main thread).
void run_plugin_call(Host& host, HostWindow& caller, std::string_view name, const nlohmann::ordered_json& args,
                     IpcReply reply);

// Delivers events to the pages of every window; emit() may be called from any thread.
class WindowEventSink final : public app::EventSink {
 public:
  explicit WindowEventSink(std::shared_ptr<HostWindows> windows) : windows_(std::move(windows)) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  // To one window only (the page's emit_to).
  void emit_to(std::string_view label, std::string_view name, const nlohmann::ordered_json& payload);

 private:
  std::shared_ptr<HostWindows> windows_;
};

// The tray item with its menu (show, quit).
void create_tray(Host& host);

// File dialogs and the message dialog of the page.
void open_file_dialog(GtkWindow* parent, const nlohmann::ordered_json& options, bool save, IpcReply reply);
void message_dialog(GtkWindow* parent, const nlohmann::ordered_json& args, IpcReply reply);

// A JavaScript string literal holding `text` (ASCII only, so nothing in it can end the script).
std::string js_string(std::string_view text);

}  // namespace talvora_offline_lib::desktop
