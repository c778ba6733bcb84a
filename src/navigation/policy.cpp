#include "navigation/policy.h"

#include <algorithm>

#include "build_settings.h"

namespace tw::navigation {

// An empty scheme means the bundle is served over http and https on the local host, hence
// serves_web_forms is derived from it.
NavigationPolicy build_navigation_policy(std::string_view local_scheme, std::string_view local_host) {
  return NavigationPolicy{
      .local = {.scheme = std::string(local_scheme),
                .host = std::string(local_host),
                .serves_web_forms = local_scheme.empty()},
      .allowed_hosts = {std::string(build::site_host), "www." + std::string(build::site_host),
                        std::string(build::backend_host), std::string(build::payment_checkout_host),
                        std::string(build::payment_api_host)},
  };
}

namespace {

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The local test comes first, so a web address on the local host is never handed to the browser,
// even when it is refused. Ports are not compared: "https" on an allowed host loads with any port,
// while "http" on the same host falls through to hand_off.
NavigationAction action_for(const Url& url, const NavigationPolicy& policy) {
  if (is_local_url(url, policy.local)) {
    const bool served = !is_web_scheme(url.scheme) || policy.local.serves_web_forms;
    return served ? NavigationAction::load_local : NavigationAction::refuse;
  }
  const std::string_view scheme = url.scheme;
  if (scheme == "about" || scheme == "blob" || scheme == "data") return NavigationAction::load_remote;
  if (scheme == "https" && url.has_host() &&
      std::ranges::find(policy.allowed_hosts, url.host) != policy.allowed_hosts.end())
    return NavigationAction::load_remote;
  if (is_web_scheme(scheme) || scheme == "mailto") return NavigationAction::hand_off;
  return NavigationAction::refuse;
}

}  // namespace

bool is_local_url(const Url& url, const LocalOrigin& local) {
  if (is_web_scheme(url.scheme) && url.has_host() && url.host == local.host) return true;
  // On Windows there is no scheme of our own; an empty one must match nothing.
  return !local.scheme.empty() && url.scheme == local.scheme;
}

bool is_site_address(const Url& url, std::string_view site_host) {
  if (url.scheme != "https" || !url.has_host() || site_host.empty()) return false;
  return url.host == site_host || (url.host.starts_with("www.") && url.host.substr(4) == site_host);
}

NavigationDecision decide_navigation(Url url, const NavigationPolicy& policy) {
  const NavigationAction action = action_for(url, policy);
  const bool site = action == NavigationAction::load_remote && is_site_address(url, policy.allowed_hosts[0]);
  return NavigationDecision{.action = action, .url = std::move(url), .site = site};
}

NavigationDecision decide_navigation(std::string_view text, const NavigationPolicy& policy) {
  auto parsed = parse_url(text);
  if (!parsed) {
    // A default NavigationDecision already carries refuse, so only the text needs filling in.
    NavigationDecision refused;
    refused.url.text = std::string(text);
    return refused;
  }
  return decide_navigation(std::move(*parsed), policy);
}

bool apply_navigation(const NavigationDecision& decision, const NavigationEffects& effects) {
  switch (decision.action) {
    case NavigationAction::load_local:
      // Calling an empty std::function throws, so each effect is tested first.
      if (effects.note_local_navigation) effects.note_local_navigation();
      return true;
    case NavigationAction::load_remote:
      if (effects.note_remote_navigation) effects.note_remote_navigation(decision.url);
      return true;
    case NavigationAction::hand_off:
      if (effects.open_externally) effects.open_externally(decision.url.text);
      return false;
    case NavigationAction::refuse:
      return false;
  }
  return false;
}

}  // namespace tw::navigation
