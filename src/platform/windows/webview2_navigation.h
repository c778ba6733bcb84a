// What the WebView2 back end reports of the events of the window's current
// top-frame navigation (the NavigationId of its latest NavigationStarting):
// when a page counts as answered, and with which HTTP status. Plain
// decisions, kept apart from the COM calls so that they are tested anywhere.
#pragma once

#include <optional>

#include "platform/load_failure.h"

namespace tw::platform::windows {

// ContentLoading of the current navigation: its page starts to arrive, from
// the network, a proxy, the cache or the site's own service worker. The
// runtime's own error page is no answer. The status is not known yet (0).
[[nodiscard]] constexpr std::optional<int> answered_on_content_loading(bool is_error_page) {
  if (is_error_page) return std::nullopt;
  return 0;
}

// The values of COREWEBVIEW2_WEB_ERROR_STATUS, the WebErrorStatus of a
// navigation that failed.
enum class WebErrorStatus {
  unknown = 0,
  certificate_common_name_is_incorrect = 1,
  certificate_expired = 2,
  client_certificate_contains_errors = 3,
  certificate_revoked = 4,
  certificate_is_invalid = 5,
  server_unreachable = 6,
  timeout = 7,
  error_http_invalid_server_response = 8,
  connection_aborted = 9,
  connection_reset = 10,
  disconnected = 11,
  cannot_connect = 12,
  host_name_not_resolved = 13,
  operation_canceled = 14,
  redirect_failed = 15,
  unexpected_error = 16,
};

// What a failed navigation's WebErrorStatus is, in the terms of the rule
// both engines follow (platform/load_failure.h: fails_as_unanswered).
[[nodiscard]] constexpr LoadFailure load_failure_of(int web_error_status) {
  switch (static_cast<WebErrorStatus>(web_error_status)) {
    case WebErrorStatus::server_unreachable:
    case WebErrorStatus::timeout:
    case WebErrorStatus::connection_aborted:
    case WebErrorStatus::connection_reset:
    case WebErrorStatus::disconnected:
    case WebErrorStatus::cannot_connect:
    case WebErrorStatus::host_name_not_resolved:
      return LoadFailure::no_answer;
    case WebErrorStatus::certificate_common_name_is_incorrect:
    case WebErrorStatus::certificate_expired:
    case WebErrorStatus::client_certificate_contains_errors:
    case WebErrorStatus::certificate_revoked:
    case WebErrorStatus::certificate_is_invalid:
      return LoadFailure::certificate;
    case WebErrorStatus::operation_canceled:
      return LoadFailure::cancelled;
    default:
      return LoadFailure::other;
  }
}

// NavigationCompleted of the current navigation.
struct NavigationEnd {
  bool is_success = false;  // IsSuccess
  // Its WebErrorStatus fails as unanswered (fails_as_unanswered): no server
  // answered, or its certificate was refused.
  bool failed_unanswered = false;
  int http_status = 0;  // HttpStatusCode; 0 when there was no HTTP response or it is unknown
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
