// The navigation policy as a content rule list, for a web engine that can
// block a top-frame load before its request is sent but cannot hold a
// request back while native code decides (WebKitGTK). The list blocks every
// top-frame document except those the policy loads in the window:
//   - a first rule blocks every top-frame document;
//   - one "ignore-previous-rules" rule per allowed host (https, any port,
//     with or without user info), for the local scheme, and for "about",
//     "data" and "blob" addresses lets those through;
//   - where the engine cannot answer the local host's web forms from the
//     bundle, a last rule blocks them in every frame and for every resource,
//     so nothing on this machine's loopback answers for a local page.
// Inner frames are not touched by the first rules: a page of the service may
// frame any host (a payment provider's form must work).
// The engine reports a blocked top-frame load as a failed load; the policy
// then decides the address (hand-off or refusal) as usual.
#pragma once

#include <string>

#include "error.h"
#include "navigation/policy.h"

namespace tw::navigation {

// The rule list in the engine's JSON format. Fails when a host holds
// characters that a plain host name cannot (the rules are regular
// expressions: such a host could widen what they let through).
[[nodiscard]] Result<std::string> top_frame_content_rules(const NavigationPolicy& policy);

}  // namespace tw::navigation
