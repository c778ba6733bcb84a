// The one window of the program and the web view in it.
#pragma once

#include <string>
#include <string_view>

#include "config/built_in_config.h"
#include "webview/web_view.h"

namespace tw::app {

// The fixed user agent naming the product version; `platform_name` is
// "windows" on Windows and "linux" on Linux.
[[nodiscard]] std::string user_agent(std::string_view version, std::string_view platform_name);

// Whether the web view's developer tools (inspector, its key and menu entry)
// are on: in test builds (those that trust a test certificate) and debug
// builds; never in a release build.
[[nodiscard]] constexpr bool developer_tools_enabled(bool test_build, bool debug_build) {
  return test_build || debug_build;
}

// The settings of the main window: label "main", title "Tide-Wise", 1280 × 820
// logical pixels with a 900 × 600 minimum, centred, content protection on,
// the boot page of the local origin, the device script and the navigation hook;
// developer tools as this build's kind decides.
[[nodiscard]] webview::WindowOptions main_window_options(const config::BuiltInConfig& config,
                                                         std::string_view local_origin, std::string device_script,
                                                         std::string_view platform_name,
                                                         webview::NavigationHooks navigation);

}  // namespace tw::app
