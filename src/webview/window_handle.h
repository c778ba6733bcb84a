// The program's windows as background work reaches them: by label, from any
// thread. The application loop makes these handles; the portable modules that
// move the window (the connectivity probe, the launch sequence) need nothing
// else of the web view.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tw::webview {

// The label of the program's one window, by which background work finds it.
inline constexpr std::string_view main_window_label = "main";

// A window found by label. Copyable and usable from any thread; the navigation
// itself runs on the main thread, and is dropped if the window is gone by then.
class WindowHandle {
 public:
  using NavigateFn = std::function<void(std::string url)>;
  using PageScriptFn = std::function<void(std::string page_url, std::string script)>;
  explicit WindowHandle(NavigateFn navigate, PageScriptFn write_to_page = {})
      : navigate_(std::move(navigate)), write_to_page_(std::move(write_to_page)) {}
  void navigate(std::string url) const { navigate_(std::move(url)); }
  // Runs a script in the top frame of whatever page the web view shows when
  // the request reaches the main thread (its result and errors are ignored),
  // and the window keeps the script for the page at `page_url`: it runs again
  // each time a load of that page finishes, so a page asked for just before
  // still gets it. A later call replaces it. Pages get no channel back: this
  // is the native side writing into a page.
  void write_to_page(std::string page_url, std::string script) const {
    if (write_to_page_) write_to_page_(std::move(page_url), std::move(script));
  }

 private:
  NavigateFn navigate_;
  PageScriptFn write_to_page_;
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

}  // namespace tw::webview
