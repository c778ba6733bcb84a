// The WebKitGTK engine's shared pieces: the running application's state, one
// window with its web view, and what the engine's files ask of each other.
//
// Every GTK and WebKit call happens on the main thread. Other threads reach
// a window only through the application loop (webview/app_loop.h), which
// posts to the main context.
#pragma once

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "loading/load_tracker.h"
#include "platform/gtk/gobject_ptr.h"
#include "webview/app_loop.h"
#include "webview/shortcuts.h"
#include "webview/web_view.h"

namespace tw::webview::gtk {

using platform::gtk::GBytesPtr;
using platform::gtk::GErrorPtr;
using platform::gtk::GObjectPtr;

constexpr std::string_view scheme = "tidewise";
constexpr std::string_view host = "tidewise.localhost";
constexpr std::string_view origin = "tidewise://tidewise.localhost";

// One window and its web view: what the application loop, the load tracker
// and the window's keys ask of it, carried out on WebKitGTK.
struct Window final : LoopWindow, LoadCalls, ViewCommands {
  Window(std::string window_label, const NavigationHooks& hooks)
      : label(std::move(window_label)), navigation(hooks), load_tracker(hooks, *this) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() override;

  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  NavigationHooks navigation;  // the policy, asked for every frame's navigations
  LoadTracker load_tracker;
  // The tracker's id of the view's current top-frame load. WebKitGTK names
  // a load's address only once its main resource starts (or at its commit,
  // for one that loads none): until then it is awaited.
  LoadId current_load = 0;
  bool awaiting_address = false;
  guint stall_timer = 0;
  GtkWidget* notice = nullptr;        // the bar above the page that names a finished download
  GtkWidget* notice_label = nullptr;  // its text
  std::string notice_folder;          // the folder its button opens
  double scroll_zoom = 0;             // Ctrl+wheel movement not yet turned into a zoom step
  WebKitHardwareAccelerationPolicy site_drawing = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;  // the engine's own

  // LoopWindow and LoadCalls.
  void navigate(const std::string& url) override;
  LoadTracker& tracker() override { return load_tracker; }
  void raise() override;
  void destroy() override;
  void run_script(const std::string& script) override;
  void arm_stall_timer(std::chrono::milliseconds after) override;
  void disarm_stall_timer() override;
  void heading_for(const navigation::NavigationDecision& decision) override;
  void reload() override;
  void go_back() override;
  void go_forward() override;
  double zoom_factor() override;
  void set_zoom_factor(double factor) override;
};

// Main-thread state of the running application.
struct Engine {
  ApplicationOptions options;
  GObjectPtr<WebKitWebContext> context;
  std::string cache_dir;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
};
// The running application; null when none runs.
extern Engine* engine;

// Posts work to run on the main thread later, never inline; callable from
// any thread. Work posted after the loop has ended never runs.
void post_to_main_context(std::function<void()> work);

// The window showing `view`, or null.
[[nodiscard]] Window* window_of_view(WebKitWebView* view);

// Compiles a content rule list, stored under `store_dir`.
struct ContentFilterUnref {
  void operator()(WebKitUserContentFilter* f) const noexcept {
    if (f) webkit_user_content_filter_unref(f);
  }
};
using ContentFilterPtr = std::unique_ptr<WebKitUserContentFilter, ContentFilterUnref>;
[[nodiscard]] Result<ContentFilterPtr> compile_content_rules(const std::string& rules, const std::string& store_dir);

// Downloads (downloads_gtk.cpp): every download the engine starts, and the
// notice above the page that names a finished one.
void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer data);
void add_download_notice(Window& window, GtkWidget* column);

}  // namespace tw::webview::gtk
