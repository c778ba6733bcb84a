// The navigation policy on a web engine that cannot tell, when a navigation
// is proposed, whether it is for the top frame or for a frame inside the page
// (WebKitGTK). The engine does know it once the response arrives. So the
// decision is taken in two stages:
//
// - When the navigation is proposed: addresses the policy refuses outright
//   (schemes it does not know) are refused at once, in any frame; "mailto"
//   addresses are handed to the system at once (no frame could load them);
//   addresses that load in the window go ahead, and so do web addresses of
//   other hosts, which are decided when their response arrives.
// - When the response of the top frame's document arrives: the full policy
//   runs on the final address (after redirects), with its notes for the
//   connectivity probe and its hand-off. Responses of inner frames are not the
//   policy's business.
// - When the top frame fails to load before any response (no such host, no
//   connection), the full policy runs all the same: an address of another
//   host is handed to the system without the engine's error page, and an
//   address that loads in the window gets its notes (so a site that stopped
//   answering starts a probe) once the error page is up.
//
// The cost: a web address of another host is requested once by the window
// before it is refused and handed over, so that host sees one request (and
// may set cookies) from the window's profile.
#pragma once

#include <string_view>

#include "navigation/policy.h"

namespace tw::navigation {

enum class ProposedNavigation {
  allow,               // let the engine go ahead
  refuse,              // cancel it
  decide_at_response,  // let it go ahead; the top frame's response decides
};

// First stage, for a navigation of any frame. Makes no notes; may hand a
// mail address to the system.
[[nodiscard]] ProposedNavigation decide_proposed_navigation(std::string_view url, const NavigationPolicy& policy,
                                                            const NavigationEffects& effects);

// Second stage, for the top frame's document response: the full policy.
[[nodiscard]] bool decide_top_frame_response(std::string_view url, const NavigationPolicy& policy,
                                             const NavigationEffects& effects);

// The top frame failed to load `url` before a response. Returns true when the
// address belonged to the system's handler and was handed over (the engine's
// error page should then not be shown).
[[nodiscard]] bool handle_top_frame_load_failure(std::string_view url, const NavigationPolicy& policy,
                                                 const NavigationEffects& effects);

// The policy's notes for a failed top-frame load of an address that loads in
// the window (nothing for other addresses), so that a site that stopped
// answering starts a probe. Made once the engine has put its error page up:
// a navigation the probe asks for must come after it, or the error page
// replaces the offline page.
void note_failed_top_frame_load(std::string_view url, const NavigationPolicy& policy,
                                const NavigationEffects& effects);

}  // namespace tw::navigation
