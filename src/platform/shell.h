// The seam between the portable core and the desktop web-view shell of each
// platform. The core decides; a back end only translates these calls into
// its windowing system and web engine.
#pragma once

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
#include "navigation/frames.h"

namespace tw::platform {

// The label of the program's one window, by which background work finds it.
inline constexpr std::string_view main_window_label = "main";

// A 32-bit RGBA image (red, green, blue, alpha bytes per pixel, rows top down).
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// A window found by label. Copyable and usable from any thread; the navigation
// itself runs on the main thread, and is dropped if the window is gone by then.
class WindowHandle {
 public:
  using NavigateFn = std::function<void(std::string url)>;
  using EvaluateFn = std::function<void(std::string script)>;
  explicit WindowHandle(NavigateFn navigate, EvaluateFn evaluate = {})
      : navigate_(std::move(navigate)), evaluate_(std::move(evaluate)) {}
  void navigate(std::string url) const { navigate_(std::move(url)); }
  // Runs a script in the top frame of whatever page the web view shows when
  // the request reaches the main thread; its result and errors are ignored.
  // Pages get no channel back: this is the native side writing into a page.
  void evaluate_script(std::string script) const {
    if (evaluate_) evaluate_(std::move(script));
  }

 private:
  NavigateFn navigate_;
  EvaluateFn evaluate_;
};

// The running application: cheap to copy, usable from any thread.
class AppHandle {
 public:
  using FindWindowFn = std::function<std::optional<WindowHandle>(std::string_view label)>;
  AppHandle() = default;
  explicit AppHandle(FindWindowFn find) : find_(std::make_shared<FindWindowFn>(std::move(find))) {}

  // The window with this label, or nothing when it does not exist (yet or any more).
  [[nodiscard]] std::optional<WindowHandle> get_window(std::string_view label) const {
    return find_ && *find_ ? (*find_)(label) : std::nullopt;
  }

 private:
  std::shared_ptr<const FindWindowFn> find_;
};

// The navigation policy as a web view asks it, on the main thread. Engines
// that know a navigation's frame when it is proposed ask `top_frame` for
// top-frame navigations only. Engines that learn the frame only with the
// response ask `proposed` for every navigation, then `top_frame` with the top
// frame's response, and `top_frame_failed` when the top frame failed to load
// before a response (true: the address was handed to the system, show no
// error page), then `top_frame_failed_note` once the engine's error page is
// up.
struct NavigationHooks {
  std::function<navigation::ProposedNavigation(std::string_view url)> proposed;
  std::function<bool(std::string_view url)> top_frame;
  std::function<bool(std::string_view url)> top_frame_failed;
  std::function<void(std::string_view url)> top_frame_failed_note;  // once the error page is up
};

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
  NavigationHooks navigation;
};

// Creates a window with its web view on the main thread.
[[nodiscard]] Result<void> create_window(const AppHandle& app, WindowOptions options);

// Hands a web or mail address to the system's default handler, as data.
// The outcome is not reported: callers ignore it.
void open_externally(std::string_view url);

// Called once when the event loop is ready; an error ends start-up.
using SetupStep = std::function<Result<void>(const AppHandle& app)>;

struct ApplicationOptions {
  std::string identifier;                       // reverse-domain application identifier
  bundle::ServeOptions serve;                   // how local-origin requests are answered
  const bundle::Bundle* bundle = nullptr;
  std::optional<RgbaImage> default_icon;        // for windows that set none
  std::string trusted_certificate_pem;          // test builds only: a certificate trusted for these hosts
  std::vector<std::string> trusted_certificate_hosts;
  SetupStep setup;
};

// The program's own icon as the window system's default window icon, or
// nothing when it cannot be loaded (start-up goes on without one).
[[nodiscard]] std::optional<RgbaImage> load_default_icon();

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

}  // namespace tw::platform
