// The tray item: the application stays reachable while its main window is hidden.
#include <libayatana-appindicator/app-indicator.h>

#include <cmath>
#include <vector>

#include "app/app_state.hpp"
#include "desktop/host_internal.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::desktop {
namespace {

constexpr std::string_view kLogTarget = "talvora_offline_lib::desktop";
constexpr int kIconSize = 44;

// Five rounded bars of a sound level meter, dark grey on transparent: 44 x 44 RGBA.
std::vector<guint8> icon_pixels() {
  // Zero fill makes each pixel fully transparent, so the loops below touch the bar pixels alone.
  // The buffer holds 44 * 44 * 4 = 7744 bytes, with 176 bytes to a row.
  std::vector<guint8> px(kIconSize * kIconSize * 4, 0);
  const int heights[5] = {14, 26, 36, 22, 12};
  for (int bar = 0; bar < 5; ++bar) {
    // Centres fall at 6, 14, 22, 30 and 38. With two columns on either side, the bars cover x 4 to
    // 40 with gaps of three. The tallest, 36, covers rows 4 to 39, so each index stays inside the
    // buffer.
    const int cx = 6 + bar * 8;
    const int half = heights[bar] / 2;
    for (int y = 22 - half; y < 22 + half; ++y) {
      for (int x = cx - 2; x <= cx + 2; ++x) {
        guint8* p = &px[(y * kIconSize + x) * 4];
        p[0] = p[1] = p[2] = 0x30;
        p[3] = 0xff;
      }
    }
  }
  return px;
}

std::string write_icon(const std::filesystem::path& dir) {
  // The error code keeps this from throwing. A directory that could not be made shows up as a
  // failed save below.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto path = dir / "talvora-tray.png";
  auto pixels = icon_pixels();
  // The pixbuf borrows the memory and gets no destroy callback, so `pixels` must stay alive until
  // the unref.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                               kIconSize * 4, nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    TLOG_WARN(kLogTarget, "tray icon not written", {"error", error ? error->message : ""});
    g_clear_error(&error);
    // A themed icon name instead of a path: the indicator accepts either, so the tray item still
    // appears when the file cannot be written.
    return "audio-input-microphone";
  }
  return path.string();
}

void on_show(GtkMenuItem*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  auto main = host->windows->host_window(app::kMainWindowLabel);
  if (!main) {
    TLOG_WARN("talvora_offline_lib", "tray click: main window not found in window registry — was it destroyed?");
    return;
  }
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

void on_quit(GtkMenuItem*, gpointer data) { static_cast<Host*>(data)->request_exit(0); }

}  // namespace

// The menu handlers keep a plain pointer to `host`, so it must outlive the menu.
void create_tray(Host& host) {
  const std::string icon = write_icon(host.state->data_dir / "icons");
  AppIndicator* indicator =
      app_indicator_new("talvora-offline", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, "Talvora Morvane — offline transcription");

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = gtk_menu_item_new_with_label("Show Talvora Morvane");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit Talvora Morvane");
  g_signal_connect(show, "activate", G_CALLBACK(on_show), &host);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), &host);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  // Shows the separator too, which has no variable of its own.
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // A middle click on the icon shows the window straight away.
  app_indicator_set_secondary_activate_target(indicator, show);
  // A new indicator starts passive, which keeps it out of the panel until this call.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The item lives as long as the application.
  g_object_set_data_full(G_OBJECT(host.web_context), "talvora-tray", indicator, g_object_unref);
  TLOG_DEBUG(kLogTarget, "tray item created");
}

}  // namespace talvora_offline_lib::desktop
