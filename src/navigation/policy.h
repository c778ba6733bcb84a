// The navigation policy of the main window: which addresses load in the
// window, which go to the user's browser or mail client, and which are
// refused. Deciding is pure: `decide_navigation` turns an address into a
// decision value and touches nothing. `apply_navigation` carries out what a
// decision asks for besides loading (the notes for the connectivity probe,
// the hand-off to the system) through the effects it is handed. A web engine
// decides once per address and applies once per top-frame navigation, at the
// moment it can: before the request leaves the window.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "navigation/url.h"

namespace tw::navigation {

// The origin under which the page bundle is served.
struct LocalOrigin {
  std::string scheme;  // the engine's own scheme for local pages; empty where there is none
  std::string host;    // the reserved host of the local origin, lower case
  // Whether the engine answers http and https on the local host from the
  // bundle. Where it cannot (WebKitGTK sends every "*.localhost" address to
  // loopback), those forms are refused: whatever listens on this machine must
  // never load as a local page.
  bool serves_web_forms = true;
};

struct NavigationPolicy {
  LocalOrigin local;
  // Host names that load in the window over https, each compared as a whole:
  // the site host, its "www." form, the backend host, the payment checkout
  // host and the payment API host.
  std::array<std::string, 5> allowed_hosts;
};

// The policy with the allowed hosts of this build and the given local origin.
// An engine with a local scheme of its own serves only that scheme from the
// bundle; one without serves the plain web forms of the local host.
[[nodiscard]] NavigationPolicy build_navigation_policy(std::string_view local_scheme, std::string_view local_host);

enum class NavigationAction {
  load_local,   // a page of the bundle: loads in the window
  load_remote,  // an allowed address off the local origin: loads in the window
  hand_off,     // a web or mail address for the user's browser or mail client: never loads in the window
  refuse,       // nothing happens at all
};

struct NavigationDecision {
  NavigationAction action = NavigationAction::refuse;
  // The address as parsed; for text that does not parse, only `text` is set.
  Url url;
  // A load of the site itself (is_site_address): the window probes it when
  // it stalls and shows the offline page when no server answers it.
  bool site = false;

  [[nodiscard]] bool loads() const {
    return action == NavigationAction::load_local || action == NavigationAction::load_remote;
  }
};

// True when the address is on the local origin: http or https on the local
// host (any port, path or user info), or the local scheme with any host.
[[nodiscard]] bool is_local_url(const Url& url, const LocalOrigin& local);

// Whether `url` is the site's: https on the site host or its "www." form,
// each compared as a whole. The one definition of the site for the window's
// loads and the connectivity probe.
[[nodiscard]] bool is_site_address(const Url& url, std::string_view site_host);

// Decides one address, first matching rule first:
//   1. local origin: load_local (refuse for a web form the engine cannot serve);
//   2. "about", "blob", "data": load_remote;
//   3. "https" on an allowed host: load_remote;
//   4. "https", "http", "mailto": hand_off;
//   5. anything else: refuse.
[[nodiscard]] NavigationDecision decide_navigation(Url url, const NavigationPolicy& policy);
// The same for address text as the web engine reports it; text that does not
// parse is refused.
[[nodiscard]] NavigationDecision decide_navigation(std::string_view text, const NavigationPolicy& policy);

// What a decision does besides loading. An empty function is skipped.
struct NavigationEffects {
  std::function<void()> note_local_navigation;                 // a local page is about to load
  std::function<void(const Url& url)> note_remote_navigation;  // any other allowed address
  std::function<void(std::string_view url)> open_externally;   // hand the text to the system's handler
};

// Carries out a decision: the local or remote note for an address that loads,
// the hand-off for one that goes to the system, nothing for a refusal.
// Returns true when the navigation loads in the window.
bool apply_navigation(const NavigationDecision& decision, const NavigationEffects& effects);

}  // namespace tw::navigation
