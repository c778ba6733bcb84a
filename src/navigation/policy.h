// The navigation policy of the main window: which addresses load in the
// window, which go to the user's browser or mail client, and which are
// refused. It has no state; what it does besides deciding is done through
// the effects it is handed, so that each decision can be checked alone.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "navigation/url.h"

namespace tw::navigation {

// The origin under which the page bundle is served.
struct LocalOrigin {
  std::string scheme;  // the shell's own scheme for local pages; empty where there is none
  std::string host;    // the reserved host of the local origin, lower case
};

struct NavigationPolicy {
  LocalOrigin local;
  // Host names that load in the window over https, each compared as a whole:
  // the site host, its "www." form, the backend host, the payment checkout
  // host and the payment API host.
  std::array<std::string, 5> allowed_hosts;
};

// The policy with the allowed hosts of this build and the given local origin.
[[nodiscard]] NavigationPolicy build_navigation_policy(std::string_view local_scheme, std::string_view local_host);

// What the policy does besides answering. An empty function is skipped.
struct NavigationEffects {
  std::function<void()> note_local_navigation;                 // a local page is about to load
  std::function<void(const Url& url)> note_remote_navigation;  // any other allowed address
  std::function<void(std::string_view url)> open_externally;   // hand the text to the system's handler
};

// True when the address is on the local origin: http or https on the local
// host (any port, path or user info), or the local scheme with any host.
[[nodiscard]] bool is_local_url(const Url& url, const LocalOrigin& local);

// Decides one navigation of the main window, first matching rule first:
//   1. local origin: note_local_navigation, allow;
//   2. "about", "blob", "data": note_remote_navigation, allow;
//   3. "https" on an allowed host: note_remote_navigation, allow;
//   4. "https", "http", "mailto": open_externally with the address text, refuse;
//   5. anything else: refuse.
[[nodiscard]] bool allow_navigation(const Url& url, const NavigationPolicy& policy, const NavigationEffects& effects);

// The same for address text as the web engine reports it. Text that does not
// parse is refused without any effect.
[[nodiscard]] bool allow_navigation(std::string_view url, const NavigationPolicy& policy,
                                    const NavigationEffects& effects);

}  // namespace tw::navigation
