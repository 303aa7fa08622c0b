// One web view per window, with the bridge script, its message channel and the page's rules for
// navigation.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/plugin_acl.hpp"
#include "desktop/gui_thread.hpp"
#include "desktop/host_internal.hpp"
#include "desktop/ipc_shim.hpp"
#include "desktop/media.hpp"
#include "desktop/page_rules.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::desktop {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::desktop";
using Json = nlohmann::ordered_json;

// ---- bridge

struct ViewContext {
  // A plain pointer: the host must outlive each view. The window beside it is weak because the
  // view owns this context, and a strong reference would keep the HostWindow alive for as long as
  // the view.
  Host* host;
  std::weak_ptr<HostWindow> window;
};

// Delivers an answer by running a script in the page. The work is posted to the GUI thread, so a
// command may finish on another thread. The id and text go through js_string and the two flags
// become bare `true` or `false`.
void send_answer(const std::weak_ptr<HostWindow>& weak, const std::string& id, IpcAnswer answer) {
  (void)gui::post([weak, id, answer = std::move(answer)] {
    // Looked up when the task runs, not when it is posted, since the window may go away in
    // between; the answer is then dropped.
    auto window = weak.lock();
    if (!window || !window->alive()) return;
    window->evaluate(fmt::format("window.__TALVORA_IPC_HOST__ && window.__TALVORA_IPC_HOST__.reply({}, {}, {}, {});",
                                 js_string(id), answer.ok ? "true" : "false", js_string(answer.text),
                                 answer.bytes ? "true" : "false"));
  });
}

// Routes one call. Plugin commands are checked against the page's address and then run by the
// plugin code; other commands go to the command table. Both routes answer through the same
// `reply`, which carries the call's id back to the page.
void handle_call(Host& host, const std::shared_ptr<HostWindow>& window, std::string id, std::string cmd,
                 std::string args) {
  // Weak, so that a command still running does not keep a closed window alive.
  std::weak_ptr<HostWindow> weak = window;
  TLOG_DEBUG(kLogTarget, "ipc call", {"command", cmd}, {"window", window->label()});
  auto reply = [weak, id, cmd](IpcAnswer answer) {
    TLOG_DEBUG(kLogTarget, "ipc call answered", {"command", cmd}, {"ok", answer.ok});
    send_answer(weak, id, std::move(answer));
  };

  if (app::is_plugin_command(cmd)) {
    // WebKit gives null while no address is set; the check then gets an empty address.
    const char* uri = webkit_web_view_get_uri(window->view());
    auto allowed = check_page_call(uri ? uri : "", cmd, window->label());
    if (!allowed) {
      reply(error_answer(allowed.error()));
      return;
    }
    // An empty argument string counts as an empty object, while text that does not parse is
    // answered with an error naming the command.
    Json parsed = Json::object();
    if (!args.empty()) {
      auto read = util::json::parse_to_json(args);
      if (!read) {
        reply(error_answer(fmt::format("invalid payload for command `{}`: {}", cmd, read.error())));
        return;
      }
      parsed = std::move(*read);
    }
    run_plugin_call(host, *window, cmd, parsed, std::move(reply));
    return;
  }

  auto state = host.state;
  // A command's success value and its error are both JSON already, so they are serialised the same
  // way and differ only in the `ok` flag.
  auto table_reply = [reply](app::CommandResult result) {
    if (result) {
      reply(json_answer(true, *result));
    } else {
      reply(json_answer(false, result.error()));
    }
  };
  // A false return is answered here with the table's not-found text, so the page's call does not
  // stay pending.
  if (!state->commands->invoke(*state, cmd, args, window->label(), table_reply)) {
    reply(error_answer(app::CommandTable::not_found_text(cmd)));
  }
}

// Entry point for messages from the page. Each is a string holding a JSON object whose `args` is
// itself JSON text, for example {"id":"7","cmd":"show_main_window","args":"{}"}. Malformed
// messages are dropped without an answer.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  auto window = ctx->window.lock();
  // Once the application is quitting the back end takes no new calls.
  if (!window || !window->alive() || ctx->host->quitting) return;
  // The value belongs to `result` and is not released here. The text taken from it below is a new
  // allocation, copied and freed before parsing.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const std::string message(text ? text : "");
  g_free(text);

  auto read = util::json::parse_to_json(message);
  if (!read) {
    TLOG_WARN(kLogTarget, "ipc message is not JSON", {"window", window->label()}, {"error", read.error()});
    return;
  }
  Json parsed = std::move(*read);
  // The order matters: indexing an array by key throws, and indexing an object by a missing key
  // inserts a null, so the type and `contains` are tested before each lookup.
  if (!parsed.is_object() || !parsed.contains("id") || !parsed["id"].is_string() || !parsed.contains("cmd") ||
      !parsed["cmd"].is_string()) {
    TLOG_WARN(kLogTarget, "ipc message without id or command", {"window", window->label()});
    return;
  }
  // Arguments that are absent or not a string become an empty object, so a command always receives
  // text.
  std::string args = parsed.contains("args") && parsed["args"].is_string() ? parsed["args"].get<std::string>() : "{}";
  handle_call(*ctx->host, window, parsed["id"].get<std::string>(), parsed["cmd"].get<std::string>(), std::move(args));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // WebKit signals several stages per load. The finished stage also follows a failed load, so this
  // log line alone does not prove success.
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* ctx = static_cast<ViewContext*>(data);
  auto window = ctx->window.lock();
  const char* uri = webkit_web_view_get_uri(view);
  TLOG_INFO(kLogTarget, "page loaded", {"window", window ? window->label() : std::string()}, {"uri", uri ? uri : ""});
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  TLOG_WARN(kLogTarget, "page failed to load", {"uri", uri ? uri : ""}, {"error", error ? error->message : ""});
  // FALSE lets WebKit go on to show its own error page.
  return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  auto window = ctx->window.lock();
  TLOG_WARN(kLogTarget, "web process ended; reloading the page", {"window", window ? window->label() : std::string()},
            {"reason", static_cast<int>(reason)});
  // The view, its context and the signal handlers survive the crash; the page itself starts afresh
  // and loses its script state.
  webkit_web_view_reload(view);
}

// Pages of ours only; a web address the page tries to open goes to the system's browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Decisions about responses are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string_view uri = webkit_uri_request_get_uri(request);
  const NavigationAction next = decide_navigation(uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                                                  webkit_navigation_action_is_user_gesture(action));
  if (next == NavigationAction::allow) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (next == NavigationAction::open_externally) {
    GError* error = nullptr;
    // The launcher needs a terminated C string, which a string_view does not promise, hence the
    // copy.
    if (!g_app_info_launch_default_for_uri(std::string(uri).c_str(), nullptr, &error)) {
      TLOG_WARN(kLogTarget, "could not open an address", {"error", error ? error->message : ""});
      g_clear_error(&error);
    }
  }
  // Reached both for refused addresses and for those handed to the browser, even if the launch
  // failed: the view stays on its current page. TRUE tells WebKit that the decision has been made.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* ctx = static_cast<ViewContext*>(data);
  // Only the first press of the left button counts; GDK reports double and triple clicks as
  // separate event types. Returning FALSE below lets the page receive the click as well.
  if (auto window = ctx->window.lock(); window && event->button == 1 && event->type == GDK_BUTTON_PRESS) {
    window->remember_press(*event);
  }
  return FALSE;
}

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  // While quitting, FALSE lets GTK destroy the window. Otherwise TRUE below stops that default, so
  // the window and its page survive.
  if (static_cast<Host*>(data)->quitting) return FALSE;
  // Closing the main window only hides it; the tray item brings it back.
  gtk_widget_hide(widget);
  return TRUE;
}

// Without a compositor the transparent parts of a small window show black: the window is cut to
// the rounded card its page draws. With one, the window stays whole and transparency does it.
void on_small_window_allocated(GtkWidget* window, GdkRectangle* allocation, gpointer radius) {
  if (gdk_screen_is_composited(gtk_widget_get_screen(window))) {
    // A null region removes a shape set earlier, in case a compositor has started since the last
    // allocation.
    gtk_widget_shape_combine_region(window, nullptr);
    return;
  }
  cairo_region_t* shape = cairo_region_create();
  // The radius travels inside the pointer argument itself. For the 380 x 80 popup with radius 16,
  // row 0 is inset by 12 and gives the band {12, 0, 356, 1}; rows 12 to 67 have no inset and merge
  // into {0, 12, 380, 56}.
  for (const Rect& band : rounded_rect_bands(allocation->width, allocation->height, GPOINTER_TO_INT(radius))) {
    const cairo_rectangle_int_t rect{band.x, band.y, band.width, band.height};
    cairo_region_union_rectangle(shape, &rect);
  }
  gtk_widget_shape_combine_region(window, shape);
  cairo_region_destroy(shape);
}

// The work area of the primary monitor (or the first one), logical pixels; zero size when unknown.
Rect primary_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {0, 0, 0, 0};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display may have no monitor marked as primary.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {0, 0, 0, 0};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

}  // namespace

std::string js_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

// Non-ASCII text is left as it is, because send_answer escapes the whole string again through
// js_string. The last field marks the answer as text, not bytes.
IpcAnswer json_answer(bool ok, const Json& value) {
  return {ok, value.dump(-1, ' ', false, Json::error_handler_t::replace), false};
}

// The message is wrapped as a JSON string, so the page can parse failures just as it parses
// results.
IpcAnswer error_answer(std::string_view text) { return json_answer(false, Json(std::string(text))); }

// Builds the window, then the view with its bridge script, then the context and handlers, and
// starts the page load last. Only the view is shown here; the top-level window stays hidden until
// something shows it.
std::shared_ptr<HostWindow> create_window(Host& host, const WindowSpec& spec) {
  GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(spec.title);
  gtk_window_set_title(GTK_WINDOW(gtk_window), title.c_str());
  // A resizable window opens inside the screen's work area, however small the screen.
  const Rect work = spec.small ? Rect{0, 0, 0, 0} : primary_work_area();
  // The main window's 1550 x 970 on a 1920 x 1040 work area at (0, 40) opens at (185, 75); on 1366
  // x 728 it shrinks to fill the area. Small windows pass an empty area and keep their own size.
  const Rect placed = fit_in_work_area(spec, work);
  gtk_window_set_default_size(GTK_WINDOW(gtk_window), placed.width, placed.height);
  if (!spec.small && work.width > 0) gtk_window_move(GTK_WINDOW(gtk_window), placed.x, placed.y);
  gtk_window_set_role(GTK_WINDOW(gtk_window), std::string(spec.label).c_str());
  if (spec.min_width > 0) {
    GdkGeometry hints{};
    // Capped because a minimum larger than the work area would force the window past its edges:
    // 960 x 600 becomes 800 x 480 on a work area of that size.
    hints.min_width = work.width > 0 ? std::min(spec.min_width, work.width) : spec.min_width;
    hints.min_height = work.height > 0 ? std::min(spec.min_height, work.height) : spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(gtk_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec.small) {
    gtk_window_set_decorated(GTK_WINDOW(gtk_window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(gtk_window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(gtk_window), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(gtk_window), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(gtk_window), FALSE);
    // GTK sizes a window that is not resizable by its size request, not by the default size set
    // above.
    gtk_widget_set_size_request(gtk_window, spec.width, spec.height);
    // Transparent where the page draws nothing: an RGBA visual and no window background.
    gtk_widget_set_app_paintable(gtk_window, TRUE);
    // The visual has to be chosen before the window is realised. Without an RGBA visual the window
    // keeps its default one.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(gtk_window))) {
      gtk_widget_set_visual(gtk_window, visual);
    }
    if (spec.corner_radius > 0) {
      g_signal_connect(gtk_window, "size-allocate", G_CALLBACK(on_small_window_allocated),
                       GINT_TO_POINTER(spec.corner_radius));
    }
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (const auto bridge = ipc_shim_script()) {
    // The bridge hands the page media addresses on the media server; the base is visible to the
    // bridge's own block only. Without the server it is null: the window's media elements do not
    // play from the media scheme, so the page says playback is unavailable instead of waiting.
    const nlohmann::json base = host.media_server ? nlohmann::json(host.media_server->base()) : nlohmann::json(nullptr);
    const std::string text = fmt::format("{{ const __TALVORA_MEDIA_BASE__ = {};\n{}\n}}", base.dump(), *bridge);
    // Injected before the page's own scripts run, so the bridge is there when they start. Frames
    // inside the page do not get it.
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  } else {
    // Only the "front end not built" page is served then, and it makes no calls.
    TLOG_WARN(kLogTarget, "no bridge script in this build: the page cannot reach the back end",
              {"window", std::string(spec.label)});
  }

  WebKitSettings* settings = webkit_settings_new();
  const char* devtools = std::getenv("TALVORA_DEVTOOLS");
  // Developer tools need a value that starts with `1`; unset, empty or anything else leaves them
  // off.
  webkit_settings_set_enable_developer_extras(settings, devtools && *devtools == '1');
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (!host.composite) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  const gboolean automated = host.automation && spec.label == kMainWindow.label;
  // The context, content manager and automation flag can only be set at construction, hence
  // g_object_new with properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host.web_context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", automated, nullptr));
  g_object_unref(settings);
  g_object_unref(content);  // the view holds it
  if (spec.small) {
    // The view paints an opaque background of its own, which would cover the transparent window.
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  auto window = std::make_shared<HostWindow>(spec, gtk_window, view);
  // The handlers below receive this raw pointer, so it must live as long as the view that emits
  // their signals.
  auto* ctx = new ViewContext{&host, window};
  // The context goes with the view.
  g_object_set_data_full(G_OBJECT(view), "talvora-view-context", ctx,
                         [](gpointer p) { delete static_cast<ViewContext*>(p); });
  const std::string channel(kIpcChannel);
  // Connected before the channel is registered, so no message can arrive without a handler. The
  // signal's detail must match the registered name.
  g_signal_connect(webkit_web_view_get_user_content_manager(view), ("script-message-received::" + channel).c_str(),
                   G_CALLBACK(on_script_message), ctx);
  webkit_user_content_manager_register_script_message_handler(webkit_web_view_get_user_content_manager(view),
                                                              channel.c_str());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), ctx);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), ctx);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), ctx);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), ctx);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), ctx);
  // Every window of ours lives until the application quits: a close request hides it.
  g_signal_connect(gtk_window, "delete-event", G_CALLBACK(on_delete_event), &host);

  const std::string page = std::string(kAppOrigin) + std::string(spec.page);
  // Loading comes after the handlers are connected, so the first navigation already passes through
  // them.
  webkit_web_view_load_uri(view, page.c_str());
  return window;
}

}  // namespace talvora_offline_lib::desktop
