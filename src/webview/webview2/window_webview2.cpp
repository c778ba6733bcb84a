// The WebView2 engine's windows: one Win32 window per web view, with the
// WebView2 controller filling its client area, and the translation of the
// web view's top-frame events into the load tracker's (loading/load_tracker.h),
// which holds every rule about a load.
//
// Navigation: NavigationStarting is raised for the top frame only, before any
// request, and once more for each redirect hop (IsRedirected, with the
// NavigationId of the navigation it redirects); the tracker decides each one
// there, and what does not load in the window is cancelled. Frames raise
// FrameNavigationStarting, which the program leaves alone. ContentLoading and
// NavigationCompleted name their navigation: only the current one's reach the
// tracker. The runtime learns the HTTP status only at NavigationCompleted.

#include "webview/webview2/engine_webview2.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "diagnostics/log.h"
#include "loading/load_tracker.h"
#include "platform/windows/single_instance_win.h"
#include "platform/windows/window_geometry_win.h"
#include "webview/app_loop.h"
#include "webview/webview2/webview2_events.h"
#include "webview/webview2/webview2_navigation.h"
#include "webview/webview2/webview2_text.h"

namespace tw::webview::webview2 {
namespace {

// The timer of a top-frame load that has had no response yet.
constexpr UINT_PTR stall_timer_id = 1;

// Whether `window` is still the open window of that label: the user may close
// it while its web view is being made (the message loop runs meanwhile).
bool still_open(const std::string& label, const Window* window) {
  if (!engine) return false;
  const auto it = engine->windows.find(label);
  return it != engine->windows.end() && it->second.get() == window;
}

Window* window_of(HWND hwnd) { return reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

// The address the web view shows now, when it can tell.
std::optional<std::string> source_of(const Window* window) {
  LPWSTR raw_source = nullptr;
  if (!window->webview || FAILED(window->webview->get_Source(&raw_source))) return std::nullopt;
  const CoTaskString source(raw_source);
  return text_of(source);
}

// The address of the page on screen for the tracker: the web view's, else the
// page last committed.
std::string shown_address(const Window* window) { return source_of(window).value_or(window->load_tracker.shown_url()); }

}  // namespace

Window::Window(WindowOptions options)
    : label(options.label),
      min_width(options.min_width),
      min_height(options.min_height),
      navigation(std::move(options.navigation)),
      created_with(std::move(options)) {}

void Window::navigate(const std::string& url) {
  if (!engine) return;
  (void)engine->queue->post([name = label, window = this, url] {
    if (still_open(name, window)) window->calls.navigate(url);
  });
}

void Window::raise() { windows::bring_to_front(hwnd); }

void Window::destroy() { DestroyWindow(hwnd); }

void Window::run_script(const std::string& script) { calls.run_script(script); }

void Window::arm_stall_timer(std::chrono::milliseconds after) {
  // SetTimer takes at most USER_TIMER_MAXIMUM milliseconds.
  const auto delay = std::clamp<std::chrono::milliseconds::rep>(after.count(), 0, USER_TIMER_MAXIMUM);
  SetTimer(hwnd, stall_timer_id, static_cast<UINT>(delay), nullptr);
}

void Window::disarm_stall_timer() { KillTimer(hwnd, stall_timer_id); }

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

void WindowWebViewCalls::run_script(const std::string& script) {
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

namespace {

// Registers one handler of the web view's events: `on_event` gets the
// event's arguments, and an exception it throws goes no further (none may
// cross into the runtime); `on_exception` then gives the event the answer it
// needs when nobody decided it.
template <typename Sender = ICoreWebView2, typename Target, typename Interface, typename Handler, typename Args>
HRESULT attach(Target* target, HRESULT (STDMETHODCALLTYPE Interface::*add)(Handler*, EventRegistrationToken*),
               EventRegistrationToken* token, Window* window, HRESULT (*on_event)(Window*, Args*),
               void (*on_exception)(std::type_identity_t<Args>*) = nullptr) {
  return (target->*add)(Callback<Handler>([window, on_event, on_exception](Sender*, Args* args) -> HRESULT {
                          try {
                            return on_event(window, args);
                          } catch (...) {
                            if (on_exception) on_exception(args);
                            return S_OK;
                          }
                        }).Get(),
                        token);
}

// The answer to a navigation or a download that nobody decided: it does not go ahead.
template <typename Args>
void cancel(Args* args) {
  args->put_Cancel(TRUE);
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

bool key_is_down(int virtual_key) { return (GetKeyState(virtual_key) & 0x8000) != 0; }

// The window's keys, as on the other engine; every other key is the runtime's.
HRESULT on_accelerator_key(Window* window, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
  COREWEBVIEW2_KEY_EVENT_KIND kind{};
  UINT virtual_key = 0;
  if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&virtual_key))) return S_OK;
  if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN && kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) return S_OK;
  const KeyPress key{key_of_virtual_key(virtual_key), key_is_down(VK_CONTROL), key_is_down(VK_MENU),
                     key_is_down(VK_SHIFT)};
  if (window->events.key_down(key)) args->put_Handled(TRUE);
  return S_OK;
}

// A top-frame navigation before its request: a new load of the tracker, or a
// redirect hop of the current one. What does not load is cancelled, and so
// is a navigation whose address the runtime does not tell (it cannot be
// decided).
HRESULT on_navigation_starting(Window* window, ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR raw_uri = nullptr;
  if (FAILED(args->get_Uri(&raw_uri))) {
    args->put_Cancel(TRUE);
    return S_OK;
  }
  const CoTaskString uri(raw_uri);
  const std::string address = text_of(uri);
  UINT64 id = 0;
  const bool has_id = SUCCEEDED(args->get_NavigationId(&id));
  BOOL redirected = FALSE;
  const bool hop = has_id && window->load_id != 0 && id == window->navigation_id &&
                   SUCCEEDED(args->get_IsRedirected(&redirected)) && redirected;
  bool loads = true;
  if (hop) {
    loads = window->load_tracker.heading_for(window->load_id, address);
  } else {
    const LoadTracker::Started started = window->load_tracker.started(address);
    window->navigation_id = has_id ? id : 0;
    window->load_id = started.id;
    loads = started.loads;
  }
  if (!loads) args->put_Cancel(TRUE);
  return S_OK;
}

// The tracker's load that an event of one of the runtime's navigations
// belongs to: the current load for the current navigation (or when the
// runtime does not say which), else none (0).
template <typename Args>
LoadId load_of(const Window* window, Args* args) {
  UINT64 id = 0;
  if (SUCCEEDED(args->get_NavigationId(&id)) && id != window->navigation_id) return 0;
  return window->load_id;
}

// The top frame's content starts to arrive: the load's page is committed.
// The runtime's own error page is no page of the load's.
HRESULT on_content_loading(Window* window, ICoreWebView2ContentLoadingEventArgs* args) {
  const LoadId load = load_of(window, args);
  if (load == 0) return S_OK;  // a replaced navigation
  BOOL error_page = FALSE;
  if (SUCCEEDED(args->get_IsErrorPage(&error_page)) && error_page) return S_OK;
  window->load_tracker.committed(load, shown_address(window), std::nullopt);
  return S_OK;
}

// The portable copy of the runtime's WebErrorStatus values (webview2_navigation.h).
constexpr bool same_status(COREWEBVIEW2_WEB_ERROR_STATUS status, WebErrorStatus copy) {
  return static_cast<int>(status) == static_cast<int>(copy);
}
static_assert(same_status(COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, WebErrorStatus::unknown) &&
              same_status(COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT,
                          WebErrorStatus::certificate_common_name_is_incorrect) &&
              same_status(COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED, WebErrorStatus::certificate_expired) &&
              same_status(COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS,
                          WebErrorStatus::client_certificate_contains_errors) &&
              same_status(COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED, WebErrorStatus::certificate_revoked) &&
              same_status(COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID,
                          WebErrorStatus::certificate_is_invalid) &&
              same_status(COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE, WebErrorStatus::server_unreachable) &&
              same_status(COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT, WebErrorStatus::timeout) &&
              same_status(COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE,
                          WebErrorStatus::error_http_invalid_server_response) &&
              same_status(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED, WebErrorStatus::connection_aborted) &&
              same_status(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET, WebErrorStatus::connection_reset) &&
              same_status(COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED, WebErrorStatus::disconnected) &&
              same_status(COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, WebErrorStatus::cannot_connect) &&
              same_status(COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED,
                          WebErrorStatus::host_name_not_resolved) &&
              same_status(COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, WebErrorStatus::operation_canceled) &&
              same_status(COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED, WebErrorStatus::redirect_failed) &&
              same_status(COREWEBVIEW2_WEB_ERROR_STATUS_UNEXPECTED_ERROR, WebErrorStatus::unexpected_error));

// The end of the current navigation: its page is shown, or it failed.
HRESULT on_navigation_completed(Window* window, ICoreWebView2NavigationCompletedEventArgs* args) {
  const LoadId load = load_of(window, args);
  if (load == 0) return S_OK;  // the end of a navigation another one has replaced
  // The status tells a gateway's 502 or 504 from the service's own answer.
  int http_status = 0;
  ComPtr<ICoreWebView2NavigationCompletedEventArgs2> with_status;
  if (SUCCEEDED(args->QueryInterface(IID_PPV_ARGS(&with_status))) &&
      FAILED(with_status->get_HttpStatusCode(&http_status)))
    http_status = 0;
  BOOL success = TRUE;
  if (FAILED(args->get_IsSuccess(&success)) || success) {
    window->load_tracker.finished(load, shown_address(window), http_status);
    return S_OK;
  }
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  if (FAILED(args->get_WebErrorStatus(&status))) status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  // Whatever the tracker answers, the runtime's error page is up by now; for
  // a site load that no server answered, the tracker's unreachable hook
  // sends the window to the offline page, which replaces it.
  (void)window->load_tracker.failed(load, load_failure_of(static_cast<int>(status)), std::nullopt, http_status);
  return S_OK;
}

Result<void> attach_web_view(Window* window, const WindowOptions& options);

// The browser process itself ended: every web view of the environment is
// gone, and the page has nothing to load again in. A new environment and web
// view replace them, with the settings again; then the tracker hears that the
// page was lost.
void recreate_web_view(const std::string& label, Window* window) {
  if (!still_open(label, window)) return;
  if (window->controller) window->controller->Close();
  window->controller.Reset();
  window->webview.Reset();
  engine->environment.Reset();
  Result<void> made = ensure_environment();
  if (made && still_open(label, window)) made = attach_web_view(window, window->created_with);
  if (made && still_open(label, window)) made = window->events.apply_settings(window->created_with);
  if (!still_open(label, window)) return;  // closed meanwhile: nothing to show
  if (!made) {
    diagnostics::log_line("the web view could not be made again after its browser process ended: " +
                          made.error().message);
    return;
  }
  window->load_tracker.process_lost(ProcessLoss::page, std::nullopt);
}

// A process of the web view ended unexpectedly: for the page's own renderer
// or the browser process, nothing recovers by itself, and the window would
// stay blank.
HRESULT on_process_failed(Window* window, ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
  switch (process_failure_answer(static_cast<int>(kind))) {
    case ProcessFailureAnswer::none:
      window->load_tracker.process_lost(ProcessLoss::other, std::nullopt);
      break;
    case ProcessFailureAnswer::reload_page: {
      const std::optional<std::string> source = source_of(window);
      window->load_tracker.process_lost(ProcessLoss::page, source);
      break;
    }
    case ProcessFailureAnswer::recreate_web_view:
      // Not from inside the failed web view's own event.
      (void)engine->queue->post([label = window->label, window] { recreate_web_view(label, window); });
      break;
  }
  return S_OK;
}

void fit_web_view(Window* window) {
  if (!window || !window->controller) return;
  RECT bounds{};
  GetClientRect(window->hwnd, &bounds);
  window->controller->put_Bounds(bounds);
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
  HRESULT hr = engine->environment->CreateCoreWebView2Controller(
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
  const auto script = wide_from_utf8(top_frame_script(options.main_frame_script));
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

  ICoreWebView2* const webview = window->webview.Get();
  // The local origin, answered from memory; a request whose answer threw
  // gets nothing more.
  hr = webview->AddWebResourceRequestedFilter(local_request_filter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (SUCCEEDED(hr))
    hr = attach(webview, &ICoreWebView2::add_WebResourceRequested, &window->resource_requested, window, serve_local);
  if (FAILED(hr)) return fail(ErrorKind::platform, "the local pages could not be attached: " + hresult_text(hr));

  hr = attach(webview, &ICoreWebView2::add_NavigationStarting, &window->navigation_starting, window,
              on_navigation_starting, cancel<ICoreWebView2NavigationStartingEventArgs>);
  if (SUCCEEDED(hr))
    hr = attach(webview, &ICoreWebView2::add_ContentLoading, &window->content_loading, window, on_content_loading);
  if (SUCCEEDED(hr))
    hr = attach(webview, &ICoreWebView2::add_NavigationCompleted, &window->navigation_completed, window,
                on_navigation_completed);
  if (FAILED(hr)) return fail(ErrorKind::platform, "the navigation policy could not be attached: " + hresult_text(hr));

  hr = attach(webview, &ICoreWebView2::add_ProcessFailed, &window->process_failed, window, on_process_failed);
  if (FAILED(hr))
    return fail(ErrorKind::platform, "the process-failure handler could not be attached: " + hresult_text(hr));

  // The program keeps one window: no new-window request makes a web view
  // (the request is handled first, so an exception after that still makes none).
  hr = attach(webview, &ICoreWebView2::add_NewWindowRequested, &window->new_window_requested, window,
              on_new_window_requested);
  if (FAILED(hr)) return fail(ErrorKind::platform, "the new-window handler could not be attached: " + hresult_text(hr));

  ComPtr<ICoreWebView2_4> webview4;
  if (FAILED(window->webview.As(&webview4)) ||
      FAILED(attach(webview4.Get(), &ICoreWebView2_4::add_DownloadStarting, &window->download_starting, window,
                    on_download_starting, cancel<ICoreWebView2DownloadStartingEventArgs>)))
    return fail(ErrorKind::unsupported, "the WebView2 runtime cannot report downloads (too old?)");
  window->has_download_handler = true;

  hr = attach<ICoreWebView2Controller>(window->controller.Get(), &ICoreWebView2Controller::add_AcceleratorKeyPressed,
                                       &window->accelerator_key_pressed, window, on_accelerator_key);
  if (FAILED(hr)) return fail(ErrorKind::platform, "the window's keys could not be attached: " + hresult_text(hr));

  if (!engine->options.trusted_certificate_pem.empty()) {
    ComPtr<ICoreWebView2_14> webview14;
    if (FAILED(window->webview.As(&webview14)) ||
        FAILED(attach(webview14.Get(), &ICoreWebView2_14::add_ServerCertificateErrorDetected,
                      &window->certificate_error, window, on_certificate_error)))
      return fail(ErrorKind::platform, "the test certificate could not be trusted");
    window->has_certificate_handler = true;
  }
  return {};
}

// The window is going (WM_DESTROY): its handlers come off the web view, the
// controller closes, the engine drops the window, and then the loop hears
// of it (which ends the program after the last one, unless it is ending for
// an installer).
void forget_window(Window* window) {
  if (!engine || !window) return;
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
  const std::string label = window->label;
  engine->windows.erase(label);  // destroys *window
  window_closed(label);
}

// A window whose web view could not be set up, closed before the loop heard
// of it.
void discard_window(Window* window) {
  const std::string label = window->label;
  SetWindowLongPtrW(window->hwnd, GWLP_USERDATA, 0);
  if (window->controller) window->controller->Close();
  DestroyWindow(window->hwnd);
  engine->windows.erase(label);  // destroys *window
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
        // A Win32 timer repeats; the tracker's stall timer goes off once.
        KillTimer(hwnd, stall_timer_id);
        window->load_tracker.stall_timer_fired();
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

}  // namespace

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  try {
    return handle_window_message(hwnd, message, wparam, lparam);
  } catch (...) {
    return DefWindowProcW(hwnd, message, wparam, lparam);  // no exception may cross into the system
  }
}

Result<void> make_window(WindowOptions options) {
  if (!engine) return fail(ErrorKind::platform, "the application is not running");
  if (engine->windows.contains(options.label))
    return fail(ErrorKind::invalid_argument, "a window labelled \"" + options.label + "\" already exists");
  const auto title = wide_from_utf8(options.title);
  const auto url = wide_from_utf8(options.url);
  if (!title || !url) return fail(ErrorKind::invalid_argument, "the window title or address is not UTF-8");

  if (auto environment = ensure_environment(); !environment) return environment;

  const std::string label = options.label;
  auto owned = std::make_unique<Window>(std::move(options));
  Window* window = owned.get();
  const WindowOptions& made = window->created_with;

  // Created hidden on the primary monitor, so that it starts at that monitor's DPI.
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  POINT start{0, 0};
  if (GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor))
    start = POINT{monitor.rcWork.left, monitor.rcWork.top};
  window->hwnd =
      CreateWindowExW(windows::top_level_ex_style, window_class, title->c_str(), windows::top_level_style, start.x,
                      start.y, made.width, made.height, nullptr, nullptr, engine->instance, nullptr);
  if (!window->hwnd)
    return fail(ErrorKind::platform, "the window could not be created: " + windows::system_error_text(GetLastError()));
  // Content protection right after creation. Before Windows 10 2004 the
  // request fails or shows black instead; either way the window stays.
  if (made.content_protected) (void)SetWindowDisplayAffinity(window->hwnd, WDA_EXCLUDEFROMCAPTURE);

  SetWindowLongPtrW(window->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
  engine->windows.emplace(label, std::move(owned));
  windows::place_window(window->hwnd, made.width, made.height, made.centered);

  if (auto attached = attach_web_view(window, made); !attached) {
    // Closed by the user while the web view was made: the program is ending
    // as asked (the loop holds the quit request), which is no start-up failure.
    if (!still_open(label, window)) return {};
    discard_window(window);
    return attached;
  }

  // The settings before the first navigation (developer tools off in a
  // release build), then the first page.
  if (auto started = window->events.start(made); !started) {
    discard_window(window);
    return started;
  }
  ShowWindow(window->hwnd, SW_SHOWNORMAL);
  UpdateWindow(window->hwnd);
  window_opened(label, *window);
  return {};
}

}  // namespace tw::webview::webview2

namespace tw::webview {

Result<void> create_window(WindowOptions options) { return webview2::make_window(std::move(options)); }

}  // namespace tw::webview
