// The WebView2 engine's application: COM on the main thread, the main-thread
// queue, the window class, the WebView2 environment (the runtime's browser
// process with the program's profile), and the engine's part of the one
// application loop (webview/app_loop.h), which holds the rest: the setup
// step, the windows by label, quitting on the last window, the close before
// an installer runs.

#include "webview/webview2/engine_webview2.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "diagnostics/log.h"
#include "platform/user_folders.h"
#include "platform/windows/com_win.h"
#include "platform/windows/icon_win.h"
#include "platform/windows/main_thread_win.h"
#include "platform/windows/text_win.h"
#include "webview/app_loop.h"
#include "webview/web_view.h"

namespace tw::webview::webview2 {

Engine* engine = nullptr;

namespace {

// The web view's profile folder: the user's local application data, under the
// application identifier (the runtime's own default would be beside the
// program file, which is not writable in Program Files).
Result<std::wstring> profile_folder() {
  if (engine->options.identifier.empty()) return fail(ErrorKind::invalid_argument, "no application identifier");
  const auto folder = platform::user_cache_folder(engine->options.identifier);
  if (!folder) return fail(ErrorKind::platform, "the local application data folder is unknown");
  return folder->wstring();
}

// The engine's wind-down after the windows closed for an exit. The browser
// process and its helpers exit once no web view uses the environment, after
// releasing the profile (user data folder): `done` then. Without an
// environment, or with a runtime too old to report it, there is nothing to
// wait for.
void wind_down(std::function<void()> done) {
  ComPtr<ICoreWebView2Environment5> environment5;
  EventRegistrationToken token{};
  if (engine && engine->environment && SUCCEEDED(engine->environment.As(&environment5)) &&
      SUCCEEDED(environment5->add_BrowserProcessExited(
          Callback<ICoreWebView2BrowserProcessExitedEventHandler>([done](ICoreWebView2Environment*,
                                                                         ICoreWebView2BrowserProcessExitedEventArgs*)
                                                                      -> HRESULT {
            try {
              done();
            } catch (...) {
              // No exception may cross into the runtime; the caller's wait is bounded anyway.
            }
            return S_OK;
          }).Get(),
          &token)))
    return;
  done();
}

void run_message_loop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

// The WebView2 environment, created on first use: the system-wide runtime,
// with no browser arguments of the program's own.
Result<void> ensure_environment() {
  if (!engine) return fail(ErrorKind::platform, "the application is not running");
  if (engine->environment) return {};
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
  engine->environment = created->environment;
  return {};
}

std::expected<void, RunError> run(ApplicationOptions options) {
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

  Engine state;
  state.options = std::move(options);
  state.instance = GetModuleHandleW(nullptr);
  state.queue = *queue;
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
  engine = &state;

  EngineLoop loop;
  loop.post = [target = state.queue](std::function<void()> work) { return target->post(std::move(work)); };
  loop.quit = [] { PostQuitMessage(0); };
  loop.run = run_message_loop;
  loop.wind_down = wind_down;
  const Result<void> ran = run_loop(std::move(loop), state.options.setup);

  // Work still queued is dropped; later requests find the queue closed.
  state.queue->close();
  for (auto& [label, window] : state.windows)
    if (window->hwnd) {
      SetWindowLongPtrW(window->hwnd, GWLP_USERDATA, 0);
      if (window->controller) window->controller->Close();
      DestroyWindow(window->hwnd);
    }
  state.windows.clear();
  state.environment.Reset();
  engine = nullptr;
  UnregisterClassW(window_class, state.instance);

  // The loop fails only in its setup step (or when it cannot run it).
  if (!ran) return std::unexpected(SetupFailed{ran.error()});
  return {};
}

}  // namespace tw::webview::webview2

namespace tw::webview {

std::string_view local_origin() { return webview2::local_origin_text; }
std::string_view local_scheme() { return {}; }  // plain http on a reserved host
std::string_view local_host() { return webview2::local_host_name; }

std::expected<void, RunError> run_application(ApplicationOptions options) { return webview2::run(std::move(options)); }

}  // namespace tw::webview
