// The seam between the portable core and the web view of each engine. The
// core decides (the navigation policy, the load tracker, the application
// loop); an engine only translates these calls and its events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bundle/serve.h"
#include "error.h"
#include "loading/load_tracker.h"
#include "navigation/policy.h"
#include "platform/desktop.h"
#include "webview/window_handle.h"

namespace tw::webview {

using loading::NavigationHooks;

struct WindowOptions {
  std::string label;
  std::string url;  // absolute address of the first page
  std::string title;
  int width = 0, height = 0;          // inner size, logical pixels
  int min_width = 0, min_height = 0;  // inner size, logical pixels
  bool centered = false;
  bool content_protected = false;  // excluded from screen capture where the system can
  std::string user_agent;
  std::string main_frame_script;  // runs at document start in the top frame; may be empty
  bool developer_tools = false;   // the engine's inspector and its menu entry
  NavigationHooks navigation;
};

// Creates a window with its web view on the main thread. Fails with
// ErrorKind::not_found when the system's web-view runtime is missing and
// ErrorKind::unsupported when it is too old for the program.
[[nodiscard]] Result<void> create_window(WindowOptions options);

// The web view's clean-up before the process ends to run an installer. Call it
// from a background thread, never the main thread. It closes every window and
// its web view on the main thread (navigations asked for afterwards are
// dropped; the event loop keeps running, so the process ends only when the
// caller ends it) and then waits until the web engine has finished with the
// profile, or until `limit` has passed, whichever comes first.
void close_windows_before_exit(std::chrono::milliseconds limit);

// Brings the window with this label to the front, restored if it is
// minimised, and gives it the focus where the system allows. Callable from
// any thread; nothing happens when there is no such window.
void raise_window(std::string_view label);

// Called once when the event loop is ready; an error ends start-up.
using SetupStep = std::function<Result<void>(const AppHandle& app)>;

struct ApplicationOptions {
  std::string identifier;      // reverse-domain application identifier
  bundle::ServeOptions serve;  // how local-origin requests are answered
  const bundle::Bundle* bundle = nullptr;
  std::optional<platform::RgbaImage> default_icon;  // for windows that set none
  std::string trusted_certificate_pem;              // test builds only: a certificate trusted for these hosts
  std::vector<std::string> trusted_certificate_hosts;
  SetupStep setup;
};

// The local origin under which the bundle is served ("scheme://host", no slash).
[[nodiscard]] std::string_view local_origin();
// The custom scheme of local pages, or empty where the local origin is plain http.
[[nodiscard]] std::string_view local_scheme();
// The local origin's host.
[[nodiscard]] std::string_view local_host();

// Starts the window system and runs the event loop on the calling thread until
// the last window closes. Returns the error when the application cannot be
// built; a failing setup step is reported as SetupFailed.
struct SetupFailed {
  Error error;
};
struct BuildFailed {
  Error error;
};
using RunError = std::variant<BuildFailed, SetupFailed>;
[[nodiscard]] std::expected<void, RunError> run_application(ApplicationOptions options);

}  // namespace tw::webview
