/*
 * Chooses between two kinds of notice, one about the WebView2 runtime and one general, and ends
 * both with the original message.
 */
#include "app/startup_failure.h"

#include <string>

namespace tw::app {

platform::FailureNotice startup_failure_notice(std::string_view message, ErrorKind kind) {
  platform::FailureNotice notice;
  notice.title = "Tide-Wise";
  const std::string details = "\n\nDetails: " + std::string(message);
  // The kind alone selects the runtime text; the message is not looked at. run_program passes a
  // kind only for a failed setup, so its other failures take the default, platform, and get the
  // general notice below.
  if (kind == ErrorKind::not_found || kind == ErrorKind::unsupported) {
    notice.heading = kind == ErrorKind::not_found
                         ? "Tide-Wise cannot start: the Microsoft Edge WebView2 Runtime is not installed."
                         : "Tide-Wise cannot start: the Microsoft Edge WebView2 Runtime on this computer is too old.";
    notice.text =
        "Tide-Wise shows its pages with this part of Windows. Download the Evergreen installer of the WebView2 "
        "Runtime from Microsoft at " +
        std::string(webview2_runtime_download) + ", run it, then start Tide-Wise again." + details;
    return notice;
  }
  notice.heading = "Tide-Wise could not start.";
  notice.text =
      "Start Tide-Wise again. If it still does not start, restart the computer or reinstall Tide-Wise. If that "
      "does not help, send the details below to Tide-Wise support." +
      details;
  return notice;
}

}  // namespace tw::app
