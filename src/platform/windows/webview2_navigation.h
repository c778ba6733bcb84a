// What the WebView2 back end reports of the events of the window's current
// top-frame navigation (the NavigationId of its latest NavigationStarting):
// when a page counts as answered, and with which HTTP status. Plain
// decisions, kept apart from the COM calls so that they are tested anywhere.
#pragma once

#include <optional>

namespace tw::platform::windows {

// ContentLoading of the current navigation: its page starts to arrive, from
// the network, a proxy, the cache or the site's own service worker. The
// runtime's own error page is no answer. The status is not known yet (0).
[[nodiscard]] constexpr std::optional<int> answered_on_content_loading(bool is_error_page) {
  if (is_error_page) return std::nullopt;
  return 0;
}

// NavigationCompleted of the current navigation.
struct NavigationEnd {
  bool is_success = false;         // IsSuccess
  bool failed_unanswered = false;  // its WebErrorStatus says no server answered (the link is down or lost)
  int http_status = 0;             // HttpStatusCode; 0 when there was no HTTP response or it is unknown
};

// The status to report as answered when the navigation completes, or nothing
// when it brought no answer. A success is answered; so is a failure that
// carries a status (the server, or a gateway in front of it, answered with an
// error status, which the core judges). A failure without a response (the
// link, a cancelled or replaced navigation, a refused certificate) is not.
[[nodiscard]] constexpr std::optional<int> answered_on_completion(const NavigationEnd& end) {
  if (end.failed_unanswered) return std::nullopt;
  if (end.is_success || end.http_status > 0) return end.http_status > 0 ? end.http_status : 0;
  return std::nullopt;
}

}  // namespace tw::platform::windows
