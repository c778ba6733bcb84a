// The WebView2 engine's failure codes of a top-frame navigation in the load
// tracker's terms. A plain translation, kept apart from the COM calls so that
// it is tested anywhere.
#pragma once

#include "loading/load_tracker.h"

namespace tw::webview::webview2 {

using loading::fails_as_unanswered;
using loading::LoadFailure;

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
// every engine follows (loading/load_tracker.h: fails_as_unanswered). The
// runtime has no content rules, so nothing here is LoadFailure::blocked.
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

}  // namespace tw::webview::webview2
