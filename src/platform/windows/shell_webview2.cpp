// Win32 + WebView2 back end of the desktop web-view shell.
//
// One Win32 window per web view, with the WebView2 controller filling its
// client area. Everything here runs on the main thread, in its single-threaded
// COM apartment, as WebView2 requires; other threads reach a window only
// through WindowHandle::navigate and ::evaluate_script, which post a heap
// request to a message-only window of the main thread.
//
// The local pages are answered from the bundle in memory: the web view's
// resource-request hook serves every request the navigation policy counts as
// local (http or https on tidewise.localhost, any port or user info), and
// every such request gets an answer, 500 when the bundle cannot give one: a
// request the hook leaves unanswered would go on to the network (loopback).
// A ".localhost" name never resolves in the network, and WebView2 does not
// first wait for a name lookup there as it does for other unknown hosts.
//
// Navigation: NavigationStarting is raised for the top frame only, before any
// request, and once more for each redirect hop; each is decided by the
// policy there and cancelled when it does not load in the window. Frames
// raise FrameNavigationStarting, which the program leaves alone.
//
// Built with the WebView2 SDK (WebView2.h, WebView2LoaderStatic or the
// loader DLL) and WRL from the Windows SDK; MSVC builds only.

#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <wrl.h>

#include <WebView2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/log.h"
#include "platform/shell.h"
#include "platform/window_labels.h"
#include "platform/windows/com_win.h"
#include "platform/windows/icon_win.h"
#include "platform/windows/main_thread_win.h"
#include "platform/windows/single_instance_win.h"
#include "platform/windows/text_win.h"
#include "platform/windows/webview2_events.h"
#include "platform/windows/webview2_navigation.h"
#include "platform/windows/webview2_text.h"
#include "platform/windows/window_geometry_win.h"

namespace tw::platform {
namespace {

using Microsoft::WRL::Callback;
using Microsoft::WRL::ComPtr;
using windows::ProcessFailureAnswer;
using windows::utf8_from_wide;
using windows::WebViewEvents;
using windows::wide_from_utf8;

constexpr std::string_view host = "tidewise.localhost";
constexpr std::string_view origin = "http://tidewise.localhost";
// Wide enough for every local form the policy accepts (both schemes, any
// port, user info); serve_local answers only those the policy calls local.
constexpr wchar_t local_requests[] = L"*tidewise.localhost*";
// The timer of a top-frame load that has had no response yet.
constexpr UINT_PTR stall_timer_id = 1;

// A later start finds the window by its class (single_instance_win.cpp).
constexpr const wchar_t* window_class = windows::main_window_class;

struct CoTaskMemFreeDeleter {
  void operator()(wchar_t* text) const noexcept { CoTaskMemFree(text); }
};
using CoTaskString = std::unique_ptr<wchar_t, CoTaskMemFreeDeleter>;

// UTF-8 of a string the web view handed over; empty for none.
std::string text_of(const CoTaskString& text) { return text ? utf8_from_wide(text.get()) : std::string(); }

std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  const std::string words = windows::system_error_text(static_cast<DWORD>(hr));
  return std::string(code) + " (" + words.substr(0, words.rfind(" (error ")) + ")";
}

struct Window;

// The seam's calls (webview2_events.h) on a window's current web view; a web
// view made anew after the browser process ended is used from then on.
class WindowWebViewCalls final : public windows::WebViewCalls {
 public:
  explicit WindowWebViewCalls(Window* window) : window_(window) {}
  bool set_dev_tools_enabled(bool enabled) override;
  void navigate(const std::string& url) override;
  void execute_script(const std::string& script) override;
  void reload() override;
  void go_back() override;
  void go_forward() override;
  double zoom_factor() override;
  void set_zoom_factor(double factor) override;

 private:
  Window* window_;
};

struct Window {
  std::string label;
  HWND hwnd = nullptr;
  int min_width = 0, min_height = 0;  // logical pixels, client area
  NavigationHooks navigation;
  WindowWebViewCalls calls{this};
  WebViewEvents events{navigation, calls};  // decides what the web view's events do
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
  // The top-frame navigation under way: the decision of its latest hop, and
  // whether its content has started to arrive.
  std::optional<navigation::NavigationDecision> load;
  UINT64 load_id = 0;  // the navigation `load` belongs to
  bool answered = false;
  std::string shown_uri;       // the page on screen, for a reload after its process ended
  WindowOptions created_with;  // what the web view was made with (its hooks live in `navigation`)
  EventRegistrationToken certificate_error{};
  bool has_certificate_handler = false;
};

// Main-thread state of the running application.
struct Shell {
  ApplicationOptions options;
  HINSTANCE instance = nullptr;
  std::shared_ptr<windows::MainThreadQueue> queue;  // work from other threads
  windows::IconHandle icon;                         // the class icon of every window
  ComPtr<ICoreWebView2Environment> environment;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::optional<Error> setup_error;
  AppHandle handle;
};
Shell* shell = nullptr;

// The running application's queue, for the clean-up before an installer
// starts (close_windows_before_exit); empty when none runs.
std::mutex exit_queue_mutex;
std::shared_ptr<windows::MainThreadQueue> exit_queue;

// Set on the main thread when the windows close because the process is about
// to end for an installer: the message loop must not end with them.
bool closing_for_exit = false;

// Runs the message loop until `done` holds. A quit request met on the way is
// put back for the main loop, and false returned.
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

// A response the web view takes, or null.
ComPtr<ICoreWebView2WebResourceResponse> make_response(const bundle::Response& answer) {
  const auto wide_headers = wide_from_utf8(windows::response_headers(answer));
  const auto reason = wide_from_utf8(windows::reason_phrase(answer.status));
  if (!wide_headers || !reason || answer.body.size() > UINT_MAX) return nullptr;
  ComPtr<IStream> body;
  body.Attach(
      SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
  if (!body) return nullptr;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (FAILED(shell->environment->CreateWebResourceResponse(body.Get(), answer.status, reason->c_str(),
                                                           wide_headers->c_str(), &response)))
    return nullptr;
  return response;
}

// Answers a request for the local origin from the bundle in memory. A request
// the filter let through for another host (its text merely holds the local
// host's name) goes on as usual.
HRESULT serve_local(const Window* window, ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (!shell || !shell->environment) return S_OK;
  ComPtr<ICoreWebView2WebResourceRequest> request;
  LPWSTR raw_uri = nullptr;
  if (FAILED(args->get_Request(&request)) || FAILED(request->get_Uri(&raw_uri))) return S_OK;
  const CoTaskString uri(raw_uri);
  const std::string uri_text = text_of(uri);
  if (!window->navigation.decide ||
      window->navigation.decide(uri_text).action != navigation::NavigationAction::load_local)
    return S_OK;

  ComPtr<ICoreWebView2WebResourceResponse> response;
  try {
    if (shell->options.bundle)
      response =
          make_response(bundle::serve(*shell->options.bundle, windows::request_path(uri_text), shell->options.serve));
  } catch (...) {
    response = nullptr;  // answered with 500 below
  }
  if (!response) {
    bundle::Response failed;
    failed.status = 500;
    failed.content_type = "text/plain; charset=utf-8";
    response = make_response(failed);
  }
  if (response) args->put_Response(response.Get());
  return S_OK;
}

void stop_stall_timer(Window* window) { KillTimer(window->hwnd, stall_timer_id); }

bool WindowWebViewCalls::set_dev_tools_enabled(bool enabled) {
  ComPtr<ICoreWebView2Settings> settings;
  return window_->webview && SUCCEEDED(window_->webview->get_Settings(&settings)) && settings &&
         SUCCEEDED(settings->put_AreDevToolsEnabled(enabled ? TRUE : FALSE));
}

void WindowWebViewCalls::navigate(const std::string& url) {
  // The navigation passes NavigationStarting, and so the policy, like any other.
  const auto wide_url = wide_from_utf8(url);
  if (wide_url && window_->webview) window_->webview->Navigate(wide_url->c_str());
}

void WindowWebViewCalls::execute_script(const std::string& script) {
  // Its result and any failure are ignored.
  const auto wide_script = wide_from_utf8(script);
  if (!wide_script || !window_->webview) return;
  (void)window_->webview->ExecuteScript(
      wide_script->c_str(),
      Callback<ICoreWebView2ExecuteScriptCompletedHandler>([](HRESULT, LPCWSTR) -> HRESULT { return S_OK; }).Get());
}

// Reloads and history moves raise NavigationStarting: the policy decides them.
void WindowWebViewCalls::reload() {
  if (window_->webview) window_->webview->Reload();
}

void WindowWebViewCalls::go_back() {
  BOOL can = FALSE;
  if (window_->webview && SUCCEEDED(window_->webview->get_CanGoBack(&can)) && can) window_->webview->GoBack();
}

void WindowWebViewCalls::go_forward() {
  BOOL can = FALSE;
  if (window_->webview && SUCCEEDED(window_->webview->get_CanGoForward(&can)) && can) window_->webview->GoForward();
}

double WindowWebViewCalls::zoom_factor() {
  double factor = 1.0;
  if (!window_->controller || FAILED(window_->controller->get_ZoomFactor(&factor))) return 1.0;
  return factor;
}

void WindowWebViewCalls::set_zoom_factor(double factor) {
  // The controller's own: per window, and not kept by the program.
  if (window_->controller) (void)window_->controller->put_ZoomFactor(factor);
}

// A page asks for a new window (a link with a target, window.open, the
// context menu): handled, so that the runtime makes no popup of its own; the
// address loads in this window or goes where the policy sends it.
HRESULT on_new_window_requested(Window* window, ICoreWebView2NewWindowRequestedEventArgs* args) {
  // Handled first: whatever happens below, no new web view is made.
  args->put_Handled(TRUE);
  LPWSTR raw_uri = nullptr;
  if (FAILED(args->get_Uri(&raw_uri))) return S_OK;
  const CoTaskString uri(raw_uri);
  (void)window->events.new_window_requested(text_of(uri));
  return S_OK;
}

// A download the page starts: refused unless it comes from where pages load;
// otherwise the runtime saves it in the Downloads folder under a name no
// file has and shows its flyout. The program opens nothing.
HRESULT on_download_starting(Window* window, ICoreWebView2DownloadStartingEventArgs* args) {
  ComPtr<ICoreWebView2DownloadOperation> download;
  LPWSTR raw_uri = nullptr;
  if (FAILED(args->get_DownloadOperation(&download)) || !download || FAILED(download->get_Uri(&raw_uri))) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  const CoTaskString uri(raw_uri);
  if (!window->events.download_starting(text_of(uri))) args->put_Cancel(TRUE);
  return S_OK;
}

bool key_is_down(int virtual_key) { return (GetKeyState(virtual_key) & 0x8000) != 0; }

// The window's keys, as on the other engine; every other key is the runtime's.
HRESULT on_accelerator_key(Window* window, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
  COREWEBVIEW2_KEY_EVENT_KIND kind{};
  UINT virtual_key = 0;
  if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&virtual_key))) return S_OK;
  if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) return S_OK;
  const KeyPress key{windows::key_of_virtual_key(virtual_key), key_is_down(VK_CONTROL), key_is_down(VK_MENU),
                     key_is_down(VK_SHIFT)};
  if (window->events.key_down(key)) args->put_Handled(TRUE);
  return S_OK;
}

// Decides a top-frame navigation, or one hop of it, before its request.
// (The WebKitGTK back end also switches compositing off for the bundle's
// pages here; the runtime has no such per-page switch, and its compositor
// spends little on the offline page's once-a-second countdown.)
HRESULT on_navigation_starting(Window* window, ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR raw_uri = nullptr;
  if (FAILED(args->get_Uri(&raw_uri))) return S_OK;
  const CoTaskString uri(raw_uri);
  if (!window->navigation.decide || !window->navigation.apply) return S_OK;
  stop_stall_timer(window);
  window->load.reset();
  window->answered = false;
  UINT64 id = 0;
  if (SUCCEEDED(args->get_NavigationId(&id))) window->load_id = id;
  bool allowed = false;
  try {
    navigation::NavigationDecision decision = window->navigation.decide(text_of(uri));
    allowed = window->navigation.apply(decision);
    if (allowed) window->load = std::move(decision);
  } catch (...) {
    allowed = false;  // no exception may cross into the web view
  }
  if (!allowed) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  if (window->load->action == navigation::NavigationAction::load_remote && window->navigation.stalled &&
      window->navigation.stall_after.count() > 0)
    SetTimer(window->hwnd, stall_timer_id, static_cast<UINT>(window->navigation.stall_after.count()), nullptr);
  return S_OK;
}

// Tells the core that the current navigation was answered (a failed probe
// then leaves its page on screen), with the main resource's HTTP status.
void report_answered(Window* window, const std::optional<navigation::NavigationDecision>& load,
                     std::optional<int> http_status) {
  if (!load || !http_status || !window->navigation.answered) return;
  try {
    window->navigation.answered(*load, *http_status);
  } catch (...) {
    // No exception may cross into the web view.
  }
}

// The top frame's content starts to arrive: its response is in.
HRESULT on_content_loading(Window* window, ICoreWebView2ContentLoadingEventArgs* args) {
  UINT64 id = 0;
  if (SUCCEEDED(args->get_NavigationId(&id)) && id != window->load_id) return S_OK;  // a replaced navigation
  BOOL error_page = FALSE;
  if (SUCCEEDED(args->get_IsErrorPage(&error_page)) && error_page) return S_OK;
  window->answered = true;
  stop_stall_timer(window);
  report_answered(window, window->load, windows::answered_on_content_loading(error_page != FALSE));
  LPWSTR raw_source = nullptr;
  if (window->webview && SUCCEEDED(window->webview->get_Source(&raw_source))) {
    const CoTaskString source(raw_source);
    window->shown_uri = text_of(source);
  }
  return S_OK;
}

// The portable copy of the runtime's WebErrorStatus values (webview2_navigation.h).
constexpr bool same_status(COREWEBVIEW2_WEB_ERROR_STATUS status, windows::WebErrorStatus copy) {
  return static_cast<int>(status) == static_cast<int>(copy);
}
static_assert(
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, windows::WebErrorStatus::unknown) &&
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT,
                windows::WebErrorStatus::certificate_common_name_is_incorrect) &&
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED, windows::WebErrorStatus::certificate_expired) &&
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS,
                windows::WebErrorStatus::client_certificate_contains_errors) &&
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED, windows::WebErrorStatus::certificate_revoked) &&
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID,
                windows::WebErrorStatus::certificate_is_invalid) &&
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE, windows::WebErrorStatus::server_unreachable) &&
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT, windows::WebErrorStatus::timeout) &&
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE,
                windows::WebErrorStatus::error_http_invalid_server_response) &&
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED, windows::WebErrorStatus::connection_aborted) &&
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET, windows::WebErrorStatus::connection_reset) &&
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED, windows::WebErrorStatus::disconnected) &&
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, windows::WebErrorStatus::cannot_connect) &&
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED,
                windows::WebErrorStatus::host_name_not_resolved) &&
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, windows::WebErrorStatus::operation_canceled) &&
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED, windows::WebErrorStatus::redirect_failed) &&
    same_status(COREWEBVIEW2_WEB_ERROR_STATUS_UNEXPECTED_ERROR, windows::WebErrorStatus::unexpected_error));

HRESULT on_navigation_completed(Window* window, ICoreWebView2NavigationCompletedEventArgs* args) {
  // The end of a navigation another one has replaced changes nothing of the newer one.
  UINT64 id = 0;
  if (SUCCEEDED(args->get_NavigationId(&id)) && id != window->load_id) return S_OK;
  stop_stall_timer(window);
  BOOL success = TRUE;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  // No answer, or a refused certificate: the offline page, never the runtime's error page.
  const bool failed_unanswered = SUCCEEDED(args->get_IsSuccess(&success)) && !success &&
                                 SUCCEEDED(args->get_WebErrorStatus(&status)) &&
                                 windows::fails_as_unanswered(windows::load_failure_of(static_cast<int>(status)));
  std::optional<navigation::NavigationDecision> load = std::move(window->load);
  window->load.reset();
  // The status tells a gateway's 502 or 504 from the service's own answer.
  int http_status = 0;
  ComPtr<ICoreWebView2NavigationCompletedEventArgs2> with_status;
  if (SUCCEEDED(args->QueryInterface(IID_PPV_ARGS(&with_status))) &&
      FAILED(with_status->get_HttpStatusCode(&http_status)))
    http_status = 0;
  report_answered(window, load, windows::answered_on_completion({success != FALSE, failed_unanswered, http_status}));
  // The engine's error page is up by now; the offline page replaces it.
  if (failed_unanswered && !window->answered && load && window->navigation.unreachable)
    (void)window->navigation.unreachable(*load);
  // What the window keeps for the page now shown is written again.
  LPWSTR raw_source = nullptr;
  if (window->webview && SUCCEEDED(window->webview->get_Source(&raw_source))) {
    const CoTaskString source(raw_source);
    window->events.navigation_completed(text_of(source), SUCCEEDED(args->get_IsSuccess(&success)) && success);
  }
  return S_OK;
}

void on_stall_timer(Window* window) {
  stop_stall_timer(window);
  if (window->answered || !window->load || !window->navigation.stalled) return;
  window->navigation.stalled(*window->load);
}

// Test builds only: the fake service's certificate is accepted for its own
// hosts, and for nothing else. Every other certificate error keeps the
// runtime's default answer.
HRESULT on_certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
  if (!shell) return S_OK;
  LPWSTR raw_uri = nullptr;
  if (FAILED(args->get_RequestUri(&raw_uri))) return S_OK;
  const CoTaskString uri(raw_uri);
  const std::string request_host(windows::uri_host(text_of(uri)));
  const auto& hosts = shell->options.trusted_certificate_hosts;
  if (std::find(hosts.begin(), hosts.end(), request_host) == hosts.end()) return S_OK;

  ComPtr<ICoreWebView2Certificate> certificate;
  LPWSTR raw_pem = nullptr;
  if (FAILED(args->get_ServerCertificate(&certificate)) || !certificate || FAILED(certificate->ToPemEncoding(&raw_pem)))
    return S_OK;
  const CoTaskString pem(raw_pem);
  if (windows::same_pem(text_of(pem), shell->options.trusted_certificate_pem))
    args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW);
  return S_OK;
}

Window* window_of(HWND hwnd) { return reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

// Whether `window` is still the open window of that label: the user may close
// it while its web view is being made (the message loop runs meanwhile).
bool still_open(const std::string& label, const Window* window) {
  if (!shell) return false;
  const auto it = shell->windows.find(label);
  return it != shell->windows.end() && it->second.get() == window;
}

void fit_web_view(Window* window) {
  if (!window || !window->controller) return;
  RECT bounds{};
  GetClientRect(window->hwnd, &bounds);
  window->controller->put_Bounds(bounds);
}

void forget_window(Window* window) {
  if (!shell || !window) return;
  if (window->webview) {
    window->webview->remove_NavigationStarting(window->navigation_starting);
    window->webview->remove_ContentLoading(window->content_loading);
    window->webview->remove_NavigationCompleted(window->navigation_completed);
    window->webview->remove_ProcessFailed(window->process_failed);
    window->webview->remove_WebResourceRequested(window->resource_requested);
    window->webview->remove_NewWindowRequested(window->new_window_requested);
    if (window->has_download_handler) {
      ComPtr<ICoreWebView2_4> webview4;
      if (SUCCEEDED(window->webview.As(&webview4))) webview4->remove_DownloadStarting(window->download_starting);
    }
    if (window->has_certificate_handler) {
      ComPtr<ICoreWebView2_14> webview14;
      if (SUCCEEDED(window->webview.As(&webview14)))
        webview14->remove_ServerCertificateErrorDetected(window->certificate_error);
    }
  }
  if (window->controller) {
    window->controller->remove_AcceleratorKeyPressed(window->accelerator_key_pressed);
    window->controller->Close();
  }
  open_window_labels().remove(window->label);
  shell->windows.erase(window->label);  // destroys *window
  // Closing the last window ends the program with 0, unless an installer is about to end it.
  if (shell->windows.empty() && !closing_for_exit) PostQuitMessage(0);
}

LRESULT handle_window_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Window* window = window_of(hwnd);
  // A later start of the program hands over to this one.
  if (message == windows::raise_request_message()) {
    windows::bring_to_front(hwnd);
    return windows::raise_acknowledged;
  }
  switch (message) {
    case WM_GETMINMAXINFO:
      // The minimum is for the client area, in logical pixels: scaled to the
      // window's DPI and grown by its frame.
      if (window && window->min_width > 0 && window->min_height > 0) {
        windows::apply_client_minimum(hwnd, window->min_width, window->min_height,
                                      *reinterpret_cast<MINMAXINFO*>(lparam));
        return 0;
      }
      break;
    case WM_DPICHANGED: {
      // Per-monitor DPI awareness: take the size the system proposes for the new scale.
      const auto* proposed = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, proposed->left, proposed->top, proposed->right - proposed->left,
                   proposed->bottom - proposed->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      fit_web_view(window);
      return 0;
    case WM_TIMER:
      if (window && wparam == stall_timer_id) {
        on_stall_timer(window);
        return 0;
      }
      break;
    case WM_MOVE:
    case WM_MOVING:
      if (window && window->controller) window->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      if (window && window->controller) window->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_DESTROY:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      forget_window(window);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  try {
    return handle_window_message(hwnd, message, wparam, lparam);
  } catch (...) {
    return DefWindowProcW(hwnd, message, wparam, lparam);  // no exception may cross into the system
  }
}

void run_setup() {
  if (!shell) return;
  Result<void> done;
  try {
    done = shell->options.setup ? shell->options.setup(shell->handle) : Result<void>{};
  } catch (...) {
    done = fail(ErrorKind::platform, "the setup step failed with an exception");
  }
  if (!done) {
    shell->setup_error = done.error();
    PostQuitMessage(0);
  }
}

void navigate_on_main(const std::string& label, const std::string& url) {
  if (!shell) return;
  const auto it = shell->windows.find(label);
  if (it == shell->windows.end() || !it->second->webview) return;
  it->second->calls.navigate(url);
}

// Runs a script in the window's top-level document; its result and any
// failure are ignored, as the handle's callers expect. With `kept_for`, the
// window keeps it and runs it again once that page has loaded.
void evaluate_on_main(const std::string& label, const std::string& script,
                      const std::optional<std::string>& kept_for = std::nullopt) {
  if (!shell) return;
  const auto it = shell->windows.find(label);
  if (it == shell->windows.end() || !it->second->webview) return;
  if (kept_for)
    it->second->events.write_to_page(*kept_for, script);
  else
    it->second->calls.execute_script(script);
}

// A window by label, for any thread: its navigations are carried to the main
// thread through the queue, and dropped once the event loop has ended.
std::optional<WindowHandle> find_window(const std::shared_ptr<windows::MainThreadQueue>& queue,
                                        std::string_view label) {
  if (!open_window_labels().contains(label)) return std::nullopt;
  return WindowHandle(
      [queue, label = std::string(label)](std::string url) {
        (void)queue->post([label, url = std::move(url)] { navigate_on_main(label, url); });
      },
      [queue, label = std::string(label)](std::string script) {
        (void)queue->post([label, script = std::move(script)] { evaluate_on_main(label, script); });
      },
      [queue, label = std::string(label)](std::string page_url, std::string script) {
        (void)queue->post([label, page_url = std::move(page_url), script = std::move(script)] {
          evaluate_on_main(label, script, page_url);
        });
      });
}

// The web view's profile folder: the user's local application data, under the
// application identifier (the runtime's own default would be beside the
// program file, which is not writable in Program Files).
Result<std::wstring> profile_folder() {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &raw);
  const CoTaskString base(raw);
  if (FAILED(hr)) return fail(ErrorKind::platform, "the local application data folder is unknown: " + hresult_text(hr));
  const auto identifier = wide_from_utf8(shell->options.identifier);
  if (!identifier || identifier->empty()) return fail(ErrorKind::invalid_argument, "no application identifier");
  return std::wstring(base.get()) + L"\\" + *identifier;
}

// The WebView2 environment, created on first use: the system-wide runtime,
// with no browser arguments of the program's own.
Result<void> ensure_environment() {
  if (shell->environment) return {};
  auto folder = profile_folder();
  if (!folder) return std::unexpected(folder.error());

  struct Created {
    bool done = false;
    HRESULT result = E_FAIL;
    ComPtr<ICoreWebView2Environment> environment;
  };
  auto created = std::make_shared<Created>();
  const HRESULT started = CreateCoreWebView2EnvironmentWithOptions(
      nullptr, folder->c_str(), nullptr,
      Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          [created](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
            created->result = result;
            created->environment = environment;
            created->done = true;
            return S_OK;
          })
          .Get());
  if (started == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
    return fail(ErrorKind::not_found, "the Microsoft Edge WebView2 runtime is not installed");
  if (FAILED(started)) return fail(ErrorKind::platform, "the WebView2 runtime did not start: " + hresult_text(started));
  if (!pump_until([&] { return created->done; }))
    return fail(ErrorKind::platform, "the program was asked to end while the WebView2 runtime started");
  if (FAILED(created->result) || !created->environment)
    return fail(ErrorKind::platform, "the WebView2 runtime did not start: " + hresult_text(created->result));
  shell->environment = created->environment;
  return {};
}

Result<void> attach_web_view(Window* window, const WindowOptions& options);

// The browser process itself ended: every web view of the environment is
// gone. A new environment and web view replace them, then the page loads again.
void recreate_web_view(const std::string& label) {
  if (!shell) return;
  const auto it = shell->windows.find(label);
  if (it == shell->windows.end()) return;
  Window* window = it->second.get();
  if (window->controller) window->controller->Close();
  window->controller.Reset();
  window->webview.Reset();
  shell->environment.Reset();
  if (!ensure_environment() || !still_open(label, window) || !attach_web_view(window, window->created_with) ||
      !still_open(label, window) || !window->events.apply_settings(window->created_with))
    return;
  window->calls.navigate(window->navigation.after_crash(window->shown_uri));
}

// The web view's content or browser process ended unexpectedly: nothing
// recovers by itself, and the window would stay blank.
HRESULT on_process_failed(Window* window, ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  if (FAILED(args->get_ProcessFailedKind(&kind)) || !window->navigation.after_crash) return S_OK;
  const ProcessFailureAnswer answer = windows::process_failure_answer(static_cast<int>(kind));
  // Any other process's end leaves the load under way, its stall probe and
  // its offline fallback alone.
  if (answer == ProcessFailureAnswer::none) return S_OK;
  stop_stall_timer(window);
  window->load.reset();
  if (answer == ProcessFailureAnswer::reload_page) {
    window->calls.navigate(window->navigation.after_crash(window->shown_uri));
  } else {
    // Not from inside the failed web view's own event.
    (void)shell->queue->post([label = window->label] { recreate_web_view(label); });
  }
  return S_OK;
}

// Creates the web view in `window` and sets it up; the first navigation is
// left to the caller.
Result<void> attach_web_view(Window* window, const WindowOptions& options) {
  const std::string label = options.label;
  const auto closed = [] { return fail(ErrorKind::platform, "the window was closed while its web view was made"); };
  struct Created {
    bool done = false;
    HRESULT result = E_FAIL;
    ComPtr<ICoreWebView2Controller> controller;
  };
  auto created = std::make_shared<Created>();
  HRESULT hr = shell->environment->CreateCoreWebView2Controller(
      window->hwnd, Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                        [created](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
                          created->result = result;
                          created->controller = controller;
                          created->done = true;
                          return S_OK;
                        })
                        .Get());
  if (FAILED(hr)) return fail(ErrorKind::platform, "the web view could not be created: " + hresult_text(hr));
  if (!pump_until([&] { return created->done; }) || !still_open(label, window)) return closed();
  if (FAILED(created->result) || !created->controller)
    return fail(ErrorKind::platform, "the web view could not be created: " + hresult_text(created->result));
  window->controller = created->controller;
  if (FAILED(window->controller->get_CoreWebView2(&window->webview)) || !window->webview)
    return fail(ErrorKind::platform, "the web view has no browser core");
  fit_web_view(window);

  // The user agent, before the first navigation: navigator.userAgent and
  // the header of every request.
  ComPtr<ICoreWebView2Settings> settings;
  ComPtr<ICoreWebView2Settings2> settings2;
  const auto user_agent = wide_from_utf8(options.user_agent);
  if (!user_agent) return fail(ErrorKind::invalid_argument, "the user agent is not UTF-8");
  if (FAILED(window->webview->get_Settings(&settings)) || FAILED(settings.As(&settings2)) ||
      FAILED(settings2->put_UserAgent(user_agent->c_str())))
    return fail(ErrorKind::unsupported, "the WebView2 runtime cannot set the user agent (too old?)");

  // The initialisation script runs in every frame's documents; the guard keeps
  // it to the top frame. Added (even when empty) and confirmed before the
  // first navigation, so that the first page already runs it.
  const auto script = wide_from_utf8(windows::top_frame_script(options.main_frame_script));
  if (!script) return fail(ErrorKind::invalid_argument, "the initialisation script is not UTF-8");
  auto added = std::make_shared<std::pair<bool, HRESULT>>(false, E_FAIL);
  hr = window->webview->AddScriptToExecuteOnDocumentCreated(
      script->c_str(),
      Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([added](HRESULT result,
                                                                                         LPCWSTR) -> HRESULT {
        *added = {true, result};
        return S_OK;
      }).Get());
  if (FAILED(hr)) return fail(ErrorKind::platform, "the initialisation script could not be added: " + hresult_text(hr));
  if (!pump_until([&] { return added->first; }) || !still_open(label, window)) return closed();
  if (FAILED(added->second))
    return fail(ErrorKind::platform, "the initialisation script could not be added: " + hresult_text(added->second));

  // The local origin, answered from memory.
  hr = window->webview->AddWebResourceRequestedFilter(local_requests, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (SUCCEEDED(hr))
    hr = window->webview->add_WebResourceRequested(
        Callback<ICoreWebView2WebResourceRequestedEventHandler>(
            [window](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
              try {
                return serve_local(window, args);
              } catch (...) {
                return S_OK;  // nothing more can be done for this request
              }
            })
            .Get(),
        &window->resource_requested);
  if (FAILED(hr)) return fail(ErrorKind::platform, "the local pages could not be attached: " + hresult_text(hr));

  hr = window->webview->add_NavigationStarting(
      Callback<ICoreWebView2NavigationStartingEventHandler>([window](ICoreWebView2*,
                                                                     ICoreWebView2NavigationStartingEventArgs* args)
                                                                -> HRESULT {
        return on_navigation_starting(window, args);
      }).Get(),
      &window->navigation_starting);
  if (SUCCEEDED(hr))
    hr = window->webview->add_ContentLoading(
        Callback<ICoreWebView2ContentLoadingEventHandler>([window](
                                                              ICoreWebView2*,
                                                              ICoreWebView2ContentLoadingEventArgs* args) -> HRESULT {
          try {
            return on_content_loading(window, args);
          } catch (...) {
            return S_OK;
          }
        }).Get(),
        &window->content_loading);
  if (SUCCEEDED(hr))
    hr = window->webview->add_NavigationCompleted(
        Callback<ICoreWebView2NavigationCompletedEventHandler>([window](ICoreWebView2*,
                                                                        ICoreWebView2NavigationCompletedEventArgs* args)
                                                                   -> HRESULT {
          try {
            return on_navigation_completed(window, args);
          } catch (...) {
            return S_OK;
          }
        }).Get(),
        &window->navigation_completed);
  if (FAILED(hr)) return fail(ErrorKind::platform, "the navigation policy could not be attached: " + hresult_text(hr));

  hr = window->webview->add_ProcessFailed(
      Callback<ICoreWebView2ProcessFailedEventHandler>([window](ICoreWebView2*,
                                                                ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
        try {
          return on_process_failed(window, args);
        } catch (...) {
          return S_OK;
        }
      }).Get(),
      &window->process_failed);
  if (FAILED(hr))
    return fail(ErrorKind::platform, "the process-failure handler could not be attached: " + hresult_text(hr));

  // The program keeps one window: no new-window request makes a web view.
  hr = window->webview->add_NewWindowRequested(
      Callback<ICoreWebView2NewWindowRequestedEventHandler>([window](ICoreWebView2*,
                                                                     ICoreWebView2NewWindowRequestedEventArgs* args)
                                                                -> HRESULT {
        try {
          return on_new_window_requested(window, args);
        } catch (...) {
          return S_OK;  // handled already: still no new web view
        }
      }).Get(),
      &window->new_window_requested);
  if (FAILED(hr)) return fail(ErrorKind::platform, "the new-window handler could not be attached: " + hresult_text(hr));

  ComPtr<ICoreWebView2_4> webview4;
  if (FAILED(window->webview.As(&webview4)) ||
      FAILED(webview4->add_DownloadStarting(
          Callback<ICoreWebView2DownloadStartingEventHandler>([window](ICoreWebView2*,
                                                                       ICoreWebView2DownloadStartingEventArgs* args)
                                                                  -> HRESULT {
            try {
              return on_download_starting(window, args);
            } catch (...) {
              args->put_Cancel(TRUE);  // a download nobody decided does not start
              return S_OK;
            }
          }).Get(),
          &window->download_starting)))
    return fail(ErrorKind::unsupported, "the WebView2 runtime cannot report downloads (too old?)");
  window->has_download_handler = true;

  hr = window->controller->add_AcceleratorKeyPressed(
      Callback<ICoreWebView2AcceleratorKeyPressedEventHandler>(
          [window](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) -> HRESULT {
            try {
              return on_accelerator_key(window, args);
            } catch (...) {
              return S_OK;
            }
          })
          .Get(),
      &window->accelerator_key_pressed);
  if (FAILED(hr)) return fail(ErrorKind::platform, "the window's keys could not be attached: " + hresult_text(hr));

  if (!shell->options.trusted_certificate_pem.empty()) {
    ComPtr<ICoreWebView2_14> webview14;
    if (FAILED(window->webview.As(&webview14)) ||
        FAILED(webview14->add_ServerCertificateErrorDetected(
            Callback<ICoreWebView2ServerCertificateErrorDetectedEventHandler>(
                [](ICoreWebView2*, ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) -> HRESULT {
                  try {
                    return on_certificate_error(args);
                  } catch (...) {
                    return S_OK;
                  }
                })
                .Get(),
            &window->certificate_error)))
      return fail(ErrorKind::platform, "the test certificate could not be trusted");
    window->has_certificate_handler = true;
  }
  return {};
}

}  // namespace

std::string_view local_origin() { return origin; }
std::string_view local_scheme() { return {}; }  // plain http on a reserved host
std::string_view local_host() { return host; }

Result<void> create_window(const AppHandle&, WindowOptions options) {
  if (!shell) return fail(ErrorKind::platform, "the application is not running");
  if (shell->windows.contains(options.label))
    return fail(ErrorKind::invalid_argument, "a window labelled \"" + options.label + "\" already exists");
  const auto title = wide_from_utf8(options.title);
  const auto url = wide_from_utf8(options.url);
  if (!title || !url) return fail(ErrorKind::invalid_argument, "the window title or address is not UTF-8");

  if (auto environment = ensure_environment(); !environment) return environment;

  auto owned = std::make_unique<Window>();
  Window* window = owned.get();
  window->label = options.label;
  window->min_width = options.min_width;
  window->min_height = options.min_height;
  window->navigation = std::move(options.navigation);
  window->created_with = options;

  // Created hidden on the primary monitor, so that it starts at that monitor's DPI.
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  POINT start{0, 0};
  if (GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor))
    start = POINT{monitor.rcWork.left, monitor.rcWork.top};
  window->hwnd =
      CreateWindowExW(windows::top_level_ex_style, window_class, title->c_str(), windows::top_level_style, start.x,
                      start.y, options.width, options.height, nullptr, nullptr, shell->instance, nullptr);
  if (!window->hwnd)
    return fail(ErrorKind::platform, "the window could not be created: " + windows::system_error_text(GetLastError()));
  // Content protection right after creation. Before Windows 10 2004 the
  // request fails or shows black instead; either way the window stays.
  if (options.content_protected) (void)SetWindowDisplayAffinity(window->hwnd, WDA_EXCLUDEFROMCAPTURE);

  SetWindowLongPtrW(window->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
  shell->windows.emplace(window->label, std::move(owned));
  windows::place_window(window->hwnd, options.width, options.height, options.centered);

  if (auto attached = attach_web_view(window, options); !attached) {
    // Closed by the user while the web view was made: the program is ending
    // as asked (the loop holds the quit request), which is no start-up failure.
    if (!still_open(options.label, window)) return {};
    SetWindowLongPtrW(window->hwnd, GWLP_USERDATA, 0);
    if (window->controller) window->controller->Close();
    DestroyWindow(window->hwnd);
    shell->windows.erase(options.label);
    return attached;
  }

  // The settings before the first navigation (developer tools off in a
  // release build), then the first page.
  if (auto started = window->events.start(options); !started) {
    SetWindowLongPtrW(window->hwnd, GWLP_USERDATA, 0);
    if (window->controller) window->controller->Close();
    DestroyWindow(window->hwnd);
    shell->windows.erase(options.label);
    return started;
  }
  open_window_labels().add(window->label);
  ShowWindow(window->hwnd, SW_SHOWNORMAL);
  UpdateWindow(window->hwnd);
  return {};
}

std::expected<void, RunError> run_application(ApplicationOptions options) {
  // WebView2 lives in a single-threaded apartment on the UI thread.
  const windows::ComApartment com(COINIT_APARTMENTTHREADED);
  if (FAILED(com.result()))
    return std::unexpected(
        BuildFailed{Error{ErrorKind::platform, "COM could not be started: " + hresult_text(com.result())}});

  auto queue = windows::MainThreadQueue::create();
  if (!queue) return std::unexpected(BuildFailed{queue.error()});

  // A windowed program's standard error goes nowhere: diagnostics go to the
  // debugger's output (DebugView, or the debugger attached).
  diagnostics::set_log_sink([](std::string_view line) {
    if (const auto wide = wide_from_utf8("tide-wise: " + std::string(line) + "\n")) OutputDebugStringW(wide->c_str());
  });

  Shell state;
  state.options = std::move(options);
  state.instance = GetModuleHandleW(nullptr);
  state.queue = *queue;
  state.handle = AppHandle([queue = *queue](std::string_view label) { return find_window(queue, label); });
  if (state.options.default_icon) state.icon = windows::icon_from_rgba(*state.options.default_icon);

  WNDCLASSEXW window_type{};
  window_type.cbSize = sizeof window_type;
  window_type.lpfnWndProc = window_proc;
  window_type.hInstance = state.instance;
  window_type.hIcon = state.icon.get();  // the default icon of every window; none when it could not be loaded
  window_type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_type.lpszClassName = window_class;
  if (!RegisterClassExW(&window_type)) {
    state.queue->close();
    return std::unexpected(BuildFailed{Error{ErrorKind::platform, "the window class could not be registered: " +
                                                                      windows::system_error_text(GetLastError())}});
  }
  shell = &state;
  {
    std::lock_guard lock(exit_queue_mutex);
    exit_queue = state.queue;
  }

  // The setup step runs once the loop runs.
  (void)state.queue->post(run_setup);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  // Work still queued is dropped; later requests find the queue closed.
  state.queue->close();
  {
    std::lock_guard lock(exit_queue_mutex);
    exit_queue.reset();
  }
  for (auto& [label, window] : state.windows)
    if (window->hwnd) {
      SetWindowLongPtrW(window->hwnd, GWLP_USERDATA, 0);
      if (window->controller) window->controller->Close();
      DestroyWindow(window->hwnd);
    }
  state.windows.clear();
  open_window_labels().clear();
  state.environment.Reset();
  shell = nullptr;
  UnregisterClassW(window_class, state.instance);

  if (state.setup_error) return std::unexpected(SetupFailed{*state.setup_error});
  return {};
}

namespace {

struct ExitClose {
  std::mutex mutex;
  std::condition_variable changed;
  bool engine_done = false;
};

void mark_engine_done(ExitClose& request) {
  {
    std::lock_guard lock(request.mutex);
    request.engine_done = true;
  }
  request.changed.notify_all();
}

void close_windows_on_main(const std::shared_ptr<ExitClose>& request) {
  closing_for_exit = true;
  bool waits_for_engine = false;
  if (shell && shell->environment && !shell->windows.empty()) {
    // The browser process and its helpers exit once no web view uses the
    // environment, after releasing the profile (user data folder).
    ComPtr<ICoreWebView2Environment5> environment5;
    EventRegistrationToken token{};
    waits_for_engine =
        SUCCEEDED(shell->environment.As(&environment5)) &&
        SUCCEEDED(environment5->add_BrowserProcessExited(
            Callback<ICoreWebView2BrowserProcessExitedEventHandler>(
                [request](ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) -> HRESULT {
                  mark_engine_done(*request);
                  return S_OK;
                })
                .Get(),
            &token));
  }
  if (shell) {
    std::vector<HWND> windows;
    for (auto& [label, window] : shell->windows)
      if (window->hwnd) windows.push_back(window->hwnd);
    for (HWND hwnd : windows) DestroyWindow(hwnd);  // WM_DESTROY closes the controller and forgets the window
  }
  if (!waits_for_engine) mark_engine_done(*request);
}

}  // namespace

void raise_window(std::string_view label) {
  std::shared_ptr<windows::MainThreadQueue> queue;
  {
    std::lock_guard lock(exit_queue_mutex);
    queue = exit_queue;
  }
  if (!queue) return;
  (void)queue->post([label = std::string(label)] {
    if (!shell) return;
    const auto it = shell->windows.find(label);
    if (it != shell->windows.end() && it->second->hwnd) windows::bring_to_front(it->second->hwnd);
  });
}

void close_windows_before_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::shared_ptr<windows::MainThreadQueue> queue;
  {
    std::lock_guard lock(exit_queue_mutex);
    queue = exit_queue;
  }
  if (!queue) return;
  auto request = std::make_shared<ExitClose>();
  const bool posted = queue->post([request] {
    try {
      close_windows_on_main(request);
    } catch (...) {
      mark_engine_done(*request);  // nothing may cross into the message loop
    }
  });
  if (!posted) return;
  std::unique_lock lock(request->mutex);
  request->changed.wait_until(lock, deadline, [&] { return request->engine_done; });
}

}  // namespace tw::platform
