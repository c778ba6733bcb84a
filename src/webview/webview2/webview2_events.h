// What the WebView2 engine does on its web view's events other than the top
// frame's loads (the load tracker has those): the settings, new-window
// requests, downloads, the window's keys, which process ended. Kept apart
// from the COM calls so that it is tested anywhere: the engine hands each
// event's values in and carries out what comes back through WebViewCalls.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "webview/shortcuts.h"
#include "webview/web_view.h"

namespace tw::webview::webview2 {

// What a window does to its web view; the back end makes these COM calls.
class WebViewCalls : public ViewCommands {
 public:
  // ICoreWebView2Settings::put_AreDevToolsEnabled (F12, "Inspect" and the
  // DevTools protocol go with it). False when the runtime refused.
  virtual bool set_dev_tools_enabled(bool enabled) = 0;
  virtual void navigate(const std::string& url) = 0;
  // ExecuteScript in the top frame; its result is ignored.
  virtual void run_script(const std::string& script) = 0;
};

// The values of COREWEBVIEW2_PROCESS_FAILED_KIND.
enum class ProcessFailedKind {
  browser_process_exited = 0,
  render_process_exited = 1,
  render_process_unresponsive = 2,
  frame_render_process_exited = 3,
  utility_process_exited = 4,
  sandbox_helper_process_exited = 5,
  gpu_process_exited = 6,
  ppapi_plugin_process_exited = 7,
  ppapi_broker_process_exited = 8,
  unknown_process_exited = 9,
};

enum class ProcessFailureAnswer {
  none,               // a helper ended and the page goes on (ProcessLoss::other)
  reload_page,        // the page's renderer is gone (ProcessLoss::page)
  recreate_web_view,  // the browser process is gone with every web view: a new one first, then ProcessLoss::page
};

// Only the exit of the page's own renderer or of the browser process loses
// the window's page; a GPU process, a frame's renderer, a hang or a helper
// ending leaves it alone (the runtime restarts what it needs by itself).
[[nodiscard]] ProcessFailureAnswer process_failure_answer(int kind);

// The platform key of a Windows virtual-key code (VK_F5, 'R', VK_OEM_PLUS…).
[[nodiscard]] Key key_of_virtual_key(unsigned virtual_key);

// One window's web view as its events reach the program.
class WebViewEvents {
 public:
  // `hooks` and `calls` outlive this object.
  WebViewEvents(const NavigationHooks& hooks, WebViewCalls& calls) : hooks_(hooks), calls_(calls) {}

  // The settings the program changes from the runtime's defaults; before a
  // web view's first navigation, and again for a web view made anew.
  [[nodiscard]] Result<void> apply_settings(const WindowOptions& options);
  // The settings, then the first page. A setting the runtime refuses stops
  // it: nothing is loaded.
  [[nodiscard]] Result<void> start(const WindowOptions& options);

  // NewWindowRequested. Always handled by the program, which makes no new
  // web view (the request's answer is "handled", without a new window): the
  // address loads in this window or goes wherever the policy sends it.
  bool new_window_requested(std::string_view uri);
  // DownloadStarting: true when the download goes ahead (the runtime then
  // saves it in the Downloads folder under a name of its own and shows its
  // flyout); false cancels it.
  [[nodiscard]] bool download_starting(std::string_view uri);
  // AcceleratorKeyPressed (a key going down): true when the window carried
  // out the key's command and the runtime must not.
  bool key_down(const KeyPress& key);

 private:
  const NavigationHooks& hooks_;
  WebViewCalls& calls_;
};

}  // namespace tw::webview::webview2
