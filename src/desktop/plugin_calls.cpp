// The host's own calls a page may make (the access list has already let them through), and the
// delivery of events to the pages.
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/plugin_acl.hpp"
#include "desktop/scopes.hpp"
#include "desktop/gui_thread.hpp"
#include "desktop/host_internal.hpp"
#include "desktop/opener.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/runtime/thread_pool.hpp"

namespace talvora_offline_lib::desktop {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::desktop";
using Json = nlohmann::ordered_json;

// Whole-file reads travel through the page's script engine as text; larger files are refused.
constexpr std::uintmax_t kMaxReadFile = 64 * 1024 * 1024;

// GLib allocates the text, so it is copied and then released with g_free.
std::string base64(std::string_view bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// A missing key, a null and a value of another type all give none, and so do args that are not an
// object, so callers need no check of their own first.
std::optional<std::string> string_arg(const Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

IpcAnswer ok(const Json& value) { return json_answer(true, value); }

// An explicit label wins over the calling window. The caller is looked up by its label as well,
// because a shared pointer is wanted and only a reference is at hand. The result can be null,
// which window_call checks.
std::shared_ptr<HostWindow> target_window(Host& host, HostWindow& caller, const Json& args) {
  if (auto label = string_arg(args, "label")) return host.windows->host_window(*label);
  return host.windows->host_window(caller.label());
}

std::vector<std::filesystem::path> read_roots() {
  auto roots = default_read_roots();
  for (auto dir : {G_USER_DIRECTORY_DOCUMENTS, G_USER_DIRECTORY_DOWNLOAD, G_USER_DIRECTORY_DESKTOP,
                   G_USER_DIRECTORY_MUSIC}) {
    // GLib returns null for a folder the user has not set up, and keeps ownership of the text it
    // does return.
    if (const char* path = g_get_user_special_dir(dir)) roots.emplace_back(path);
  }
  return roots;
}

void read_file_call(const Json& args, IpcReply reply) {
  auto path = string_arg(args, "path");
  if (!path) {
    reply(error_answer("invalid args `path` for command `plugin:fs|read_file`: expected a string"));
    return;
  }
  const auto roots = read_roots();
  // The scope is checked before any work is queued, so a forbidden path is refused without a look
  // at the file's size or contents.
  if (!read_path_in_scope(*path, roots)) {
    reply(error_answer(fmt::format("forbidden path: {}", *path)));
    return;
  }
  // Runs on the blocking pool so that a slow disk does not hold up the calling thread. The task
  // owns copies of the path and the reply, since args may be gone by then, and the reply is called
  // from the pool's thread.
  util::runtime::blocking_pool().spawn_detached([p = *path, reply = std::move(reply)] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    if (ec) {
      reply(error_answer(fmt::format("failed to read file {}: {}", p, ec.message())));
      return;
    }
    // Checked before reading, so an oversized file is never loaded. Base64 turns 3 bytes into 4
    // characters, so a file at the limit of 64 MiB becomes about 85 MiB of text.
    if (size > kMaxReadFile) {
      reply(error_answer(fmt::format("failed to read file {}: the file is larger than {} bytes", p, kMaxReadFile)));
      return;
    }
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened leaves the stream failed but not at its end, so it is
    // reported here instead of passing for an empty file.
    if (!in && !in.eof()) {
      reply(error_answer(fmt::format("failed to read file {}: read error", p)));
      return;
    }
    reply({true, base64(bytes), true});
  });
}

// A command other than open_url and open_path is handled as a reveal, so a new opener command
// needs a branch of its own before that part.
void opener_call(Host& host, std::string_view command, const Json& args, const IpcReply& reply) {
  if (command == "open_url") {
    auto url = string_arg(args, "url");
    // A missing address and one out of scope get the same refusal; the missing one shows as empty
    // text in the message.
    if (!url || !opener_url_in_scope(*url)) {
      reply(error_answer(fmt::format("Not allowed to open url {}", url.value_or(""))));
      return;
    }
    auto st = open_url_with_system(*url);
    reply(st ? ok(nullptr) : error_answer(fmt::format("Failed to open url {}: {}", *url, st.error())));
    return;
  }
  if (command == "open_path") {
    auto path = string_arg(args, "path");
    const auto allowed = host.resource_dir / "talvora-morvane.mcpb";
    if (!path || !open_path_in_scope(*path, allowed)) {
      reply(error_answer(fmt::format("Not allowed to open path {}", path.value_or(""))));
      return;
    }
    auto st = open_path_with_system(*path);
    reply(st ? ok(nullptr) : error_answer(fmt::format("Failed to open path {}: {}", *path, st.error())));
    return;
  }
  // reveal_item_in_dir: one path or a list.
  std::vector<std::string> paths;
  // Entries that are not strings are dropped: ["/a", 3] reveals "/a", and [3] leaves the list
  // empty and ends in the error below.
  if (auto it = args.find("paths"); it != args.end()) {
    if (it->is_string()) paths.push_back(it->get<std::string>());
    if (it->is_array()) {
      for (const auto& p : *it) {
        if (p.is_string()) paths.push_back(p.get<std::string>());
      }
    }
  }
  if (paths.empty()) {
    reply(error_answer("invalid args `paths` for command `plugin:opener|reveal_item_in_dir`: expected a path"));
    return;
  }
  auto st = reveal_items(paths);
  reply(st ? ok(nullptr) : error_answer(fmt::format("Failed to reveal {}: {}", paths.front(), st.error())));
}

// GTK may be used only from its main thread, so this has to run there. Each branch sends exactly
// one reply.
void window_call(Host& host, HostWindow& caller, std::string_view command, const Json& args, const IpcReply& reply) {
  auto window = target_window(host, caller, args);
  // A window can be closed while its page's call is under way, so this check comes before the GTK
  // window is touched.
  if (!window || !window->alive()) {
    reply(error_answer("window not found"));
    return;
  }
  GtkWindow* gtk = window->gtk_window();
  if (command == "show") {
    (void)window->show();
    reply(ok(nullptr));
  } else if (command == "hide") {
    (void)window->hide();
    reply(ok(nullptr));
  } else if (command == "is_visible") {
    // GTK's booleans are plain integers; the comparison makes a real bool, so the page receives
    // true or false and not 1 or 0.
    reply(ok(gtk_widget_get_visible(GTK_WIDGET(gtk)) != FALSE));
  } else if (command == "start_dragging") {
    window->begin_move();
    reply(ok(nullptr));
  } else if (command == "internal_toggle_maximize") {
    window->toggle_maximize();
    reply(ok(nullptr));
  } else if (command == "is_maximized") {
    reply(ok(gtk_window_is_maximized(gtk) != FALSE));
  } else if (command == "is_minimized") {
    reply(ok(window->minimized()));
  } else if (command == "is_focused") {
    reply(ok(gtk_window_is_active(gtk) != FALSE));
  } else if (command == "is_decorated") {
    reply(ok(gtk_window_get_decorated(gtk) != FALSE));
  } else if (command == "is_resizable") {
    reply(ok(gtk_window_get_resizable(gtk) != FALSE));
  } else if (command == "is_always_on_top") {
    reply(ok(window->small()));
  } else if (command == "title") {
    const char* title = gtk_window_get_title(gtk);
    // GTK gives null for a window with no title, and the page then gets an empty string.
    reply(ok(title ? title : ""));
  } else if (command == "scale_factor") {
    reply(ok(static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(gtk)))));
  } else if (command == "inner_size" || command == "outer_size") {
    int w = 0;
    int h = 0;
    gtk_window_get_size(gtk, &w, &h);
    // GTK counts in logical pixels and the page is told device pixels: 800 by 600 at scale 2 is
    // reported as 1600 by 1200. Inner and outer size share this one answer.
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(gtk));
    reply(ok(Json{{"width", w * s}, {"height", h * s}}));
  } else if (command == "inner_position" || command == "outer_position") {
    int x = 0;
    int y = 0;
    gtk_window_get_position(gtk, &x, &y);
    // Scaled like the size, so that positions and sizes are in the same unit.
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(gtk));
    reply(ok(Json{{"x", x * s}, {"y", y * s}}));
  } else if (command == "get_all_windows") {
    Json labels = Json::array();
    for (const auto& w : host.windows->all()) labels.push_back(w->label());
    reply(ok(labels));
  } else {
    reply(error_answer(fmt::format("Command plugin:window|{} not found", command)));
  }
}

void event_call(Host& host, std::string_view command, const Json& args, const IpcReply& reply) {
  auto event = string_arg(args, "event");
  if (!event) {
    reply(error_answer(fmt::format("invalid args `event` for command `plugin:event|{}`: expected a string", command)));
    return;
  }
  // The key is tested first because reading a missing key of a const object is undefined in the
  // JSON library. An event without a payload carries null.
  const Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
  if (command == "emit") {
    host.state->events->emit(*event, payload);
    reply(ok(nullptr));
    return;
  }
  if (command == "emit_to") {
    std::string label;
    if (auto it = args.find("target"); it != args.end()) {
      // The target may be "main" or {"label": "main"}. Anything else leaves the label empty, which
      // emit_to takes to mean all windows.
      if (it->is_string()) label = it->get<std::string>();
      if (it->is_object() && it->contains("label") && (*it)["label"].is_string()) label = (*it)["label"].get<std::string>();
    }
    WindowEventSink(host.windows).emit_to(label, *event, payload);
    reply(ok(nullptr));
    return;
  }
  // Listening happens in the page itself (the bridge script keeps the listeners).
  reply(error_answer(fmt::format("Command plugin:event|{} not found", command)));
}

}  // namespace

void run_plugin_call(Host& host, HostWindow& caller, std::string_view name, const Json& args, IpcReply reply) {
  // The name must begin with the plugin prefix, which is cut off here by length without a test.
  // "plugin:window|show" then splits into the group "window" and the command "show".
  const std::string_view rest = name.substr(app::kPluginCommandPrefix.size());
  const auto bar = rest.find('|');
  const std::string_view group = rest.substr(0, bar);
  // Without a bar the whole rest is the group and the command stays empty.
  const std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);

  if (group == "app") {
    if (command == "version" || command == "framework_version") return reply(ok(TALVORA_VERSION));
    if (command == "name") return reply(ok("Talvora Morvane"));
    if (command == "identifier") return reply(ok(std::string(util::kAppIdentifier)));
    if (command == "supports_multiple_windows") return reply(ok(true));
    if (command == "bundle_type") return reply(ok(nullptr));
  } else if (group == "dialog") {
    // Options that are missing or not an object become an empty object, so the file dialog is
    // always handed an object.
    const Json options = args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
    if (command == "open" || command == "save") {
      return open_file_dialog(caller.gtk_window(), options, command == "save", std::move(reply));
    }
    if (command == "message") return message_dialog(caller.gtk_window(), args, std::move(reply));
  } else if (group == "event") {
    return event_call(host, command, args, reply);
  } else if (group == "fs" && command == "read_file") {
    return read_file_call(args, std::move(reply));
  } else if (group == "opener") {
    return opener_call(host, command, args, reply);
  } else if (group == "process") {
    if (command == "exit" || command == "restart") {
      // The exit code stays 0 when the page sends none or one that is not an integer.
      int code = 0;
      if (auto it = args.find("code"); it != args.end() && it->is_number_integer()) code = it->get<int>();
      reply(ok(nullptr));
      // Set before the exit is posted, so that it is in place when request_exit runs. The posted
      // task refers to the host, which must outlive it.
      host.restart = command == "restart";
      // After the answer is on its way: the page goes with the application.
      (void)gui::post([&host, code] { host.request_exit(code); });
      return;
    }
  } else if (group == "window") {
    return window_call(host, caller, command, args, reply);
  }
  // On the access list, but not something this host provides.
  reply(error_answer(fmt::format("Command {} not found", name)));
}

// The empty label stands for every window.
void WindowEventSink::emit(std::string_view name, const Json& payload) { emit_to({}, name, payload); }

void WindowEventSink::emit_to(std::string_view label, std::string_view name, const Json& payload) {
  // The script tests for the bridge object first, so a page without it ignores the event. The
  // payload travels as JSON text inside a script string, and invalid UTF-8 in it is replaced,
  // because dump would otherwise throw.
  const std::string script =
      fmt::format("window.__TALVORA_IPC_HOST__ && window.__TALVORA_IPC_HOST__.deliver({}, {});", js_string(name),
                  js_string(payload.dump(-1, ' ', false, Json::error_handler_t::replace)));
  // Events that arrive after the event loop has ended have no window left to reach.
  (void)gui::post([windows = windows_, script, target = std::string(label)] {
    // The windows are listed when the task runs, not when the event was sent. The task holds
    // copies and not the sink, since event_call uses a temporary sink that may be gone by then.
    for (const auto& window : windows->all()) {
      if (target.empty() || window->label() == target) window->evaluate(script);
    }
  });
}

}  // namespace talvora_offline_lib::desktop
