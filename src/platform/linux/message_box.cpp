/*
 * Shows a modal error dialog and blocks until the user closes it; without a usable display it
 * returns at once and shows nothing.
 */
#include "platform/message_box.hpp"

#include <gtk/gtk.h>

#include <string>

namespace talvora_offline_lib::platform {

MessageBoxOutcome show_error_message_box(std::string_view title, std::string_view text) {
  if (!gtk_init_check(nullptr, nullptr)) return MessageBoxOutcome::no_display;

  // GTK takes null-terminated strings, which a string_view does not guarantee, so both are copied.
  const std::string title_z(title);
  const std::string text_z(text);
  // The text goes through "%s": it carries error texts that may contain '%'.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             text_z.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title_z.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  // The dialog's own loop has ended, so the events this queues are handled below before returning.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return MessageBoxOutcome::dismissed;
}

}  // namespace talvora_offline_lib::platform
