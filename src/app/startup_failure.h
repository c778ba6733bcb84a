// What the person is told when the program cannot start, besides the line on
// standard error and exit status 101.
#pragma once

#include <string_view>

#include "error.h"
#include "platform/failure_notice.h"

namespace tw::app {

// Where Microsoft offers the WebView2 runtime's Evergreen installers.
inline constexpr std::string_view webview2_runtime_download =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

// The notice for a start-up failure with `message` (the line written to
// standard error) of kind `kind`: in plain words, with what to do. A missing
// (not_found) or too old (unsupported) web-view runtime names where to get
// Microsoft's Evergreen installer of the WebView2 runtime.
[[nodiscard]] platform::FailureNotice startup_failure_notice(std::string_view message, ErrorKind kind);

}  // namespace tw::app
