// The WebView2 engine's own state, shared by its files and by nothing else:
// the running application (app_webview2.cpp), its windows and the
// translation of their events (window_webview2.cpp), and what the web view
// asks of the program besides navigation (requests_webview2.cpp). The
// program reaches the engine only through webview/web_view.h.
//
// Everything here runs on the main thread, in its single-threaded COM
// apartment, as WebView2 requires; other threads reach a window only through
// the application loop's handles (webview/app_loop.h), which post their work
// to the main-thread queue.
//
// Built with the WebView2 SDK (WebView2.h, WebView2LoaderStatic or the
// loader DLL) and WRL from the Windows SDK; MSVC builds only.
#pragma once

#include <windows.h>

#include <objbase.h>
#include <wrl.h>

#include <WebView2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "loading/load_tracker.h"
#include "platform/windows/com_win.h"
#include "platform/windows/icon_win.h"
#include "platform/windows/main_thread_win.h"
#include "platform/windows/single_instance_win.h"
#include "platform/windows/text_win.h"
#include "webview/app_loop.h"
#include "webview/web_view.h"
#include "webview/webview2/webview2_events.h"

namespace tw::webview::webview2 {

namespace windows = platform::windows;
using Microsoft::WRL::Callback;
using Microsoft::WRL::ComPtr;
using windows::hresult_text;
using windows::utf8_from_wide;
using windows::wide_from_utf8;

// The local origin: plain http on a reserved host. A ".localhost" name never
// resolves in the network, and WebView2 does not first wait for a name
// lookup there as it does for other unknown hosts.
inline constexpr std::string_view local_host_name = "tidewise.localhost";
inline constexpr std::string_view local_origin_text = "http://tidewise.localhost";
// Wide enough for every local form the policy accepts (both schemes, any
// port, user info); serve_local answers only those the policy calls local.
inline constexpr wchar_t local_request_filter[] = L"*tidewise.localhost*";

// A later start finds the window by its class (single_instance_win.cpp).
inline constexpr const wchar_t* window_class = windows::main_window_class;

using windows::CoTaskString;

// UTF-8 of a string the web view handed over; empty for none.
inline std::string text_of(const CoTaskString& text) { return text ? utf8_from_wide(text.get()) : std::string(); }

// Runs the message loop until `done` holds: the runtime answers its
// asynchronous calls through it. A quit request met on the way is put back
// for the main loop, and false returned.
template <typename Done>
bool pump_until(const Done& done) {
  MSG message;
  while (!done()) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      PostQuitMessage(static_cast<int>(message.wParam));
      return false;
    }
    if (got == -1) return false;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return true;
}

struct Window;

// The seam's calls (webview2_events.h) on a window's current web view; a web
// view made anew after the browser process ended is used from then on.
class WindowWebViewCalls final : public WebViewCalls {
 public:
  explicit WindowWebViewCalls(Window* window) : window_(window) {}
  bool set_dev_tools_enabled(bool enabled) override;
  void navigate(const std::string& url) override;
  void run_script(const std::string& script) override;
  void reload() override;
  void go_back() override;
  void go_forward() override;
  double zoom_factor() override;
  void set_zoom_factor(double factor) override;

 private:
  Window* window_;
};

// One Win32 window with the WebView2 controller filling its client area: the
// application loop's window, and what its load tracker calls.
struct Window final : LoopWindow, LoadCalls {
  explicit Window(WindowOptions options);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // LoopWindow::navigate and LoadCalls::navigate alike: queued, since the
  // tracker asks from inside the web view's events, where no navigation may
  // start; then it passes NavigationStarting, and so the policy, like any other.
  void navigate(const std::string& url) override;
  LoadTracker& tracker() override { return load_tracker; }
  void raise() override;
  // WM_DESTROY ends the web view and this object, then tells the loop: nothing
  // of the window may be used once this returns.
  void destroy() override;
  void run_script(const std::string& script) override;
  void arm_stall_timer(std::chrono::milliseconds after) override;
  void disarm_stall_timer() override;
  // heading_for stays the tracker's default: nothing to prepare. (The
  // WebKitGTK engine switches compositing off for the bundle's pages there;
  // the runtime has no such per-page switch, and its compositor spends
  // little on the offline page's once-a-second countdown.)

  std::string label;
  HWND hwnd = nullptr;
  int min_width = 0, min_height = 0;  // logical pixels, client area
  NavigationHooks navigation;
  WindowOptions created_with;  // what the web view was made with (its hooks live in `navigation`)
  WindowWebViewCalls calls{this};
  WebViewEvents events{navigation, calls};  // settings, new windows, downloads, keys
  LoadTracker load_tracker{navigation, *this};
  // The runtime's navigation (its NavigationId) that is the tracker's current
  // load, and that load's id: events of other navigations are dropped.
  UINT64 navigation_id = 0;
  LoadId load_id = 0;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> webview;
  EventRegistrationToken navigation_starting{};
  EventRegistrationToken content_loading{};
  EventRegistrationToken navigation_completed{};
  EventRegistrationToken process_failed{};
  EventRegistrationToken resource_requested{};
  EventRegistrationToken new_window_requested{};
  EventRegistrationToken accelerator_key_pressed{};
  EventRegistrationToken download_starting{};
  bool has_download_handler = false;
  EventRegistrationToken certificate_error{};
  bool has_certificate_handler = false;
};

// Main-thread state of the running application.
struct Engine {
  ApplicationOptions options;
  HINSTANCE instance = nullptr;
  std::shared_ptr<windows::MainThreadQueue> queue;  // work for the main thread, from any thread
  windows::IconHandle icon;                         // the class icon of every window
  ComPtr<ICoreWebView2Environment> environment;
  // The open windows by label, each with its web view.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
};
// The running application; null when none runs.
extern Engine* engine;

// The WebView2 environment, created on first use (app_webview2.cpp).
[[nodiscard]] Result<void> ensure_environment();

// The procedure of every window of the window class (window_webview2.cpp).
LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// create_window of the seam (window_webview2.cpp), run_application
// (app_webview2.cpp).
[[nodiscard]] Result<void> make_window(WindowOptions options);
[[nodiscard]] std::expected<void, RunError> run(ApplicationOptions options);

// The web view's requests besides navigation (requests_webview2.cpp), in the
// shape of event handlers: each returns S_OK, having answered what it could.
HRESULT serve_local(Window* window, ICoreWebView2WebResourceRequestedEventArgs* args);
HRESULT on_download_starting(Window* window, ICoreWebView2DownloadStartingEventArgs* args);
HRESULT on_certificate_error(Window* window, ICoreWebView2ServerCertificateErrorDetectedEventArgs* args);

}  // namespace tw::webview::webview2
