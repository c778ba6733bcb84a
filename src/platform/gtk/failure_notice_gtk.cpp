// The failure notice as a GTK message dialog.
#include <gtk/gtk.h>

#include "platform/failure_notice.h"

namespace tw::platform {

void show_failure_notice(const FailureNotice& notice) {
  // Without a display (a headless start) there is no one to show it to.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             notice.heading.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", notice.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), notice.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Returns when the person presses Close or closes the dialog's window.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace tw::platform
