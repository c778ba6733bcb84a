// Downloads on WebKitGTK: refused unless they come from where pages load,
// saved under a new name in the Downloads folder, and named in a notice above
// the page once finished. Nothing downloaded is opened.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "build_settings.h"
#include "diagnostics/log.h"
#include "platform/desktop.h"
#include "webview/downloads.h"
#include "webview/gtk/engine_gtk.h"

namespace tw::webview::gtk {
namespace {

CreateOutcome create_new_file(const std::filesystem::path& path) {
  // Never through a link, never an existing file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return CreateOutcome::created;
  }
  return errno == EEXIST ? CreateOutcome::exists : CreateOutcome::failed;
}

// One download under way: the file made for it, and whether it failed.
struct DownloadState {
  std::filesystem::path file;
  bool failed = false;
};

void show_download_notice(Window* window, const std::filesystem::path& file) {
  if (!window->notice) return;
  const std::string name = file.filename().string();
  const std::string text = "Downloaded \u201c" + name + "\u201d to " + file.parent_path().filename().string() + ".";
  gtk_label_set_text(GTK_LABEL(window->notice_label), text.c_str());
  window->notice_folder = file.parent_path().string();
  gtk_widget_show(window->notice);
  if constexpr (build::test_event_log) diagnostics::log_line("download: notice shown for " + name);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  try {
    const std::filesystem::path folder = platform::downloads_folder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    auto file = reserve_download_file(folder, suggested ? suggested : "", create_new_file);
    if (!file) {
      diagnostics::log_line("download: not saved: " + file.error().message);
      webkit_download_cancel(download);
      return TRUE;
    }
    state->file = *file;
    gchar* uri = g_filename_to_uri(file->c_str(), nullptr, nullptr);
    if (!uri) {
      webkit_download_cancel(download);
      return TRUE;
    }
    // The file is the program's own, made empty just now for this download.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
  } catch (...) {
    webkit_download_cancel(download);  // no exception may cross into GTK
  }
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadState*>(data)->failed = true; }

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  try {
    if (state->file.empty()) return;
    if (state->failed) {
      // Only the file made for this download goes; nothing the user had.
      std::error_code ignored;
      std::filesystem::remove(state->file, ignored);
      return;
    }
    if constexpr (build::test_event_log) diagnostics::log_line("download: saved " + state->file.string());
    if (Window* window = window_of_view(webkit_download_get_web_view(download)))
      show_download_notice(window, state->file);
  } catch (...) {
    // No exception may cross into GTK.
  }
}

void on_notice_response(GtkInfoBar* bar, gint response, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (response == GTK_RESPONSE_ACCEPT && !window->notice_folder.empty()) {
    // The folder, not the file: nothing downloaded is opened by the program.
    if (gchar* uri = g_filename_to_uri(window->notice_folder.c_str(), nullptr, nullptr)) {
      GError* raw = nullptr;
      g_app_info_launch_default_for_uri(uri, nullptr, &raw);
      GErrorPtr error(raw);
      g_free(uri);
    }
  }
  gtk_widget_hide(GTK_WIDGET(bar));
}

}  // namespace

// Every download the engine starts: refused unless it comes from where pages
// load; otherwise saved under a new name in the Downloads folder.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  try {
    Window* window = window_of_view(webkit_download_get_web_view(download));
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    if (!window || !window->navigation.download_allowed || !window->navigation.download_allowed(uri ? uri : "")) {
      webkit_download_cancel(download);
      return;
    }
    auto* state = new DownloadState{};
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
    g_signal_connect_data(
        download, "finished", G_CALLBACK(on_download_finished), state,
        [](gpointer data, GClosure*) { delete static_cast<DownloadState*>(data); }, static_cast<GConnectFlags>(0));
  } catch (...) {
    webkit_download_cancel(download);  // no exception may cross into GTK
  }
}

// Above the page, hidden until a download has finished: the notice naming
// the file, with a button that opens its folder.
void add_download_notice(Window& window, GtkWidget* column) {
  GtkWidget* notice = gtk_info_bar_new_with_buttons("Show in folder", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_info_bar_set_message_type(GTK_INFO_BAR(notice), GTK_MESSAGE_INFO);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(notice), TRUE);
  GtkWidget* label = gtk_label_new("");
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(notice))), label);
  gtk_widget_set_no_show_all(notice, TRUE);
  gtk_widget_show(label);
  gtk_box_pack_start(GTK_BOX(column), notice, FALSE, FALSE, 0);
  window.notice = notice;
  window.notice_label = label;
  g_signal_connect(notice, "response", G_CALLBACK(on_notice_response), &window);
}

}  // namespace tw::webview::gtk
