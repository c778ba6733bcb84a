// How a top-frame load failed, as each engine reports it, and the one rule
// both engines follow for it: which failures are a load without an answer,
// for which the program shows its own offline page instead of the engine's
// error page.
#pragma once

namespace tw::platform {

enum class LoadFailure {
  no_answer,    // no server answered: refused, reset, timed out, no such host (the link is down or lost)
  certificate,  // the TLS handshake failed on a certificate (a sign-in portal's, an interception box's, a bad one)
  cancelled,    // the navigation was cancelled or replaced
  other,        // anything else
};

// Whether a failed load of the site goes the way of a load no server
// answered (the offline page, which comes back by itself). A refused
// certificate does too: no engine's certificate error page, which may offer
// to go on regardless, stays on screen.
[[nodiscard]] constexpr bool fails_as_unanswered(LoadFailure failure) {
  return failure == LoadFailure::no_answer || failure == LoadFailure::certificate;
}

}  // namespace tw::platform
