// Files dragged onto a window from another program: the view's own drag handling (for drags inside
// the page) stays as it is; a drag that offers a uri-list from outside is taken here and told to
// the page as the drag events of file_drop.hpp.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop/file_drop.hpp"
#include "desktop/host_internal.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::desktop {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::desktop";

struct DropState {
  std::weak_ptr<HostWindow> window;
  GdkDragContext* context = nullptr;   // the drag being followed (not owned, never dereferenced)
  GdkDragContext* finished = nullptr;  // the last drag dropped here: its late answers are ours too
  bool entered = false;                // enter told to the page
  bool dropping = false;               // drop asked for the data
  std::vector<std::string> paths;
  double x = 0;
  double y = 0;
  guint leave_source = 0;
};

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag from another program that offers file addresses. Drags that start in our own process
// (inside the page) stay with the view.
bool is_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

void tell_page(DropState& s, std::string_view event, const nlohmann::ordered_json& payload) {
  auto window = s.window.lock();
  if (!window || !window->alive()) return;
  window->evaluate(
      fmt::format("window.__TALVORA_IPC_HOST__ && window.__TALVORA_IPC_HOST__.deliver({}, {});", js_string(event),
                  js_string(payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))));
}

int scale_of(DropState& s) {
  auto window = s.window.lock();
  return window && window->alive() ? gtk_widget_get_scale_factor(GTK_WIDGET(window->view())) : 1;
}

void forget(DropState& s) {
  if (s.leave_source != 0) g_source_remove(s.leave_source);
  s.leave_source = 0;
  s.context = nullptr;
  s.entered = false;
  s.dropping = false;
  s.paths.clear();
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  if (!is_file_drag(context)) return FALSE;
  if (s.leave_source != 0) {  // back in before the leave was told
    g_source_remove(s.leave_source);
    s.leave_source = 0;
  }
  s.x = x;
  s.y = y;
  if (s.context != context) {
    forget(s);
    s.context = context;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }
  if (s.entered) {
    tell_page(s, kDragOverEvent, drag_payload(nullptr, x, y, scale_of(s)));
    gdk_drag_status(context, GDK_ACTION_COPY, time);
  } else {
    // Nothing usable in the list (or not known yet): no drop here.
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  }
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint,
                           guint time, gpointer user) {
  auto& s = *static_cast<DropState*>(user);
  if (context != s.context && context != s.finished) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  if (context != s.context) return;  // a second answer for a drop already handled
  std::vector<std::string> paths;
  if (data != nullptr && gtk_selection_data_get_length(data) > 0) {
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
    paths = dropped_file_paths(std::string_view(bytes, static_cast<std::size_t>(gtk_selection_data_get_length(data))));
  }
  if (s.dropping) {
    const bool took = !paths.empty();
    if (took) {
      TLOG_INFO(kLogTarget, "files dropped on a window", {"files", paths.size()});
      tell_page(s, kDragDropEvent, drag_payload(&paths, x, y, scale_of(s)));
    } else if (s.entered) {
      tell_page(s, kDragLeaveEvent, nullptr);
    }
    gtk_drag_finish(context, took ? TRUE : FALSE, FALSE, time);
    forget(s);
    s.finished = context;
    return;
  }
  if (paths.empty() || s.entered) return;
  s.entered = true;
  s.paths = std::move(paths);
  tell_page(s, kDragEnterEvent, drag_payload(&s.paths, s.x, s.y, scale_of(s)));
}

gboolean tell_leave(gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  s.leave_source = 0;
  if (s.entered && !s.dropping) tell_page(s, kDragLeaveEvent, nullptr);
  if (!s.dropping) forget(s);
  return G_SOURCE_REMOVE;
}

// GTK reports a leave just before a drop too, so the page hears of it only when no drop follows.
void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  if (context != s.context) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (s.leave_source == 0) s.leave_source = g_idle_add(tell_leave, &s);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  if (!is_file_drag(context)) return FALSE;
  if (s.leave_source != 0) {
    g_source_remove(s.leave_source);
    s.leave_source = 0;
  }
  if (s.context != context) {
    forget(s);
    s.context = context;
  }
  s.x = x;
  s.y = y;
  s.dropping = true;
  // The list is read again at the drop: some sources hand it over only now.
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

}  // namespace

void accept_file_drops(const std::shared_ptr<HostWindow>& window) {
  auto* state = new DropState{};
  state->window = window;
  GObject* view = G_OBJECT(window->view());
  g_object_set_data_full(view, "talvora-file-drops", state, [](gpointer p) {
    auto* s = static_cast<DropState*>(p);
    if (s->leave_source != 0) g_source_remove(s->leave_source);
    delete s;
  });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), state);
}

}  // namespace talvora_offline_lib::desktop
