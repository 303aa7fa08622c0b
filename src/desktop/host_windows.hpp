#pragma once
// The host's windows: a GTK window holding one web view each, found by label. Methods of the
// AppWindow interface may be called from any thread (they post to the main thread); the rest are
// main-thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/window_commands.hpp"
#include "desktop/window_layout.hpp"

namespace talvora_offline_lib::desktop {

class HostWindow final : public RestorableWindow {
 public:
  HostWindow(const WindowSpec& spec, GtkWidget* window, WebKitWebView* view);

  Result<bool> is_visible() override;
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status set_inner_size(double width, double height) override;
  Status unminimize() override;

  // Main thread only.
  const std::string& label() const { return label_; }
  bool small() const { return small_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  bool alive() const { return window_ != nullptr; }
  bool minimized() const { return minimized_; }
  // Runs a script in the page; dropped when the window is gone.
  void evaluate(const std::string& script);
  // Where and when the last primary press in the page happened (for moving the window).
  void remember_press(const GdkEventButton& event);
  void begin_move();
  void toggle_maximize();
  // Forgets the widgets (they are being destroyed).
  void detach();

 private:
  std::string label_;
  bool small_;
  GtkWidget* window_;
  WebKitWebView* view_;
  bool minimized_ = false;
  bool have_press_ = false;
  GdkEventButton press_{};
  friend gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);
};

class HostWindows final : public app::WindowRegistry {
 public:
  void add(std::shared_ptr<HostWindow> window);
  std::shared_ptr<app::AppWindow> window(std::string_view label) override;
  std::shared_ptr<HostWindow> host_window(std::string_view label);
  std::vector<std::shared_ptr<HostWindow>> all();

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<HostWindow>, std::less<>> windows_;
};

// Moves a small window to its place on the primary monitor (the first one when none is marked
// primary); leaves it where it is when there is no monitor.
void place_small_window(HostWindow& window);

}  // namespace talvora_offline_lib::desktop
