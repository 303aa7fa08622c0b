/*
 * Drives GTK windows and their web views, and keeps the windows in a map by label. The overridden
 * window methods wrap their work in lambdas sent through gui::post or gui::call, and each lambda
 * tests window_ when it runs, because detach() may have cleared it since the call. An ok Status
 * from them therefore means the work was accepted, not that the window changed. The map has its
 * own mutex and hands out shared pointers, so callers use a window after the lock is released.
 */
#include "desktop/host_windows.hpp"

#include <cmath>

#include "desktop/gui_thread.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::desktop {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::desktop";

}  // namespace

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<HostWindow*>(data);
  // The event carries the whole new state, so restoring the window clears the flag again.
  self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

HostWindow::HostWindow(const WindowSpec& spec, GtkWidget* window, WebKitWebView* view)
    : label_(spec.label), small_(spec.small), window_(window), view_(view) {
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
}

Result<bool> HostWindow::is_visible() {
  // A caller on another thread blocks here for up to call's default of five seconds, and gets an
  // error if the loop has stopped.
  return gui::call<bool>([this]() -> Result<bool> {
    if (!window_) return err("window destroyed");
    return gtk_widget_get_visible(window_) != FALSE;
  });
}

Status HostWindow::show() {
  return gui::post([this] {
    if (!window_) return;
    gtk_widget_show(window_);
    // The small windows appear without taking the focus from what the user is doing.
    if (!small_) gtk_window_present(GTK_WINDOW(window_));
  });
}

Status HostWindow::hide() {
  return gui::post([this] {
    if (window_) gtk_widget_hide(window_);
  });
}

Status HostWindow::set_focus() {
  return gui::post([this] {
    // Presenting would also show a hidden window or restore a minimized one, so those are left
    // alone.
    if (window_ && gtk_widget_get_visible(window_) && !minimized_) {
      gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    }
  });
}

// Halves round away from zero: 300.5 by 79.4 becomes 301 by 79.
Status HostWindow::set_inner_size(double width, double height) {
  // GTK sizes windows in whole logical pixels.
  const int w = static_cast<int>(std::lround(width));
  const int h = static_cast<int>(std::lround(height));
  return gui::post([this, w, h] {
    if (!window_) return;
    // A window the user cannot resize (the small ones) keeps the size it requests: the request
    // moves with it, or the resize below would have no effect.
    if (!gtk_window_get_resizable(GTK_WINDOW(window_))) gtk_widget_set_size_request(window_, w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
  });
}

Status HostWindow::unminimize() {
  return gui::post([this] {
    if (window_ && minimized_) gtk_window_deiconify(GTK_WINDOW(window_));
  });
}

void HostWindow::evaluate(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void HostWindow::remember_press(const GdkEventButton& event) {
  press_ = event;
  have_press_ = true;
}

void HostWindow::begin_move() {
  // The drag needs the button, root position and time of a real press, so nothing happens before
  // the first remember_press().
  if (!window_ || !have_press_) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_.button), static_cast<gint>(press_.x_root),
                             static_cast<gint>(press_.y_root), press_.time);
}

void HostWindow::toggle_maximize() {
  if (!window_ || small_) return;
  if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}

void HostWindow::detach() {
  // Work still queued then finds null and skips the widgets, which is why the host detaches before
  // it destroys them and drains the queue.
  window_ = nullptr;
  view_ = nullptr;
}

void HostWindows::add(std::shared_ptr<HostWindow> window) {
  std::lock_guard lock(mutex_);
  // A second window with the same label replaces the first. The pointer is moved from only inside
  // the assignment, after label() was read.
  windows_[window->label()] = std::move(window);
}

std::shared_ptr<app::AppWindow> HostWindows::window(std::string_view label) { return host_window(label); }

std::shared_ptr<HostWindow> HostWindows::host_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<HostWindow>> HostWindows::all() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<HostWindow>> out;
  for (auto& [_, w] : windows_) out.push_back(w);
  return out;
}

void place_small_window(HostWindow& window) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  // At scale 2 a 1920-wide monitor is passed on as 3840, and a resulting x of 3000 is moved to as
  // 1500.
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  const int width = geometry.width * scale;  // physical pixels
  const Point p = window.label() == kMeetingPopupLabel ? meeting_popup_position(width, scale)
                                                        : dictation_widget_position(width, scale);
  // GTK places windows in logical pixels.
  gtk_window_move(window.gtk_window(), p.x / scale, p.y / scale);
  TLOG_DEBUG(kLogTarget, "small window placed", {"label", window.label()}, {"x", p.x}, {"y", p.y});
}

}  // namespace talvora_offline_lib::desktop
