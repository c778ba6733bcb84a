#include "navigation/policy.h"

#include "build_settings.h"

namespace tw::navigation {

NavigationPolicy build_navigation_policy(std::string_view local_scheme, std::string_view local_host) {
  return NavigationPolicy{
      .local = {.scheme = std::string(local_scheme), .host = std::string(local_host)},
      .allowed_hosts = {std::string(build::site_host), "www." + std::string(build::site_host),
                        std::string(build::backend_host), std::string(build::payment_checkout_host),
                        std::string(build::payment_api_host)},
  };
}

bool is_local_url(const Url& url, const LocalOrigin& local) {
  if ((url.scheme == "http" || url.scheme == "https") && url.has_host() && url.host == local.host) return true;
  // On Windows there is no scheme of our own; an empty one must match nothing.
  return !local.scheme.empty() && url.scheme == local.scheme;
}

bool allow_navigation(const Url& url, const NavigationPolicy& policy, const NavigationEffects& effects) {
  if (is_local_url(url, policy.local)) {
    if (effects.note_local_navigation) effects.note_local_navigation();
    return true;
  }
  const std::string_view scheme = url.scheme;
  if (scheme == "about" || scheme == "blob" || scheme == "data") {
    if (effects.note_remote_navigation) effects.note_remote_navigation(url);
    return true;
  }
  if (scheme == "https" && url.has_host()) {
    for (const auto& host : policy.allowed_hosts) {
      if (url.host == host) {
        if (effects.note_remote_navigation) effects.note_remote_navigation(url);
        return true;
      }
    }
  }
  if (scheme == "https" || scheme == "http" || scheme == "mailto") {
    if (effects.open_externally) effects.open_externally(url.text);
    return false;
  }
  return false;
}

bool allow_navigation(std::string_view url, const NavigationPolicy& policy, const NavigationEffects& effects) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  return allow_navigation(*parsed, policy, effects);
}

}  // namespace tw::navigation
