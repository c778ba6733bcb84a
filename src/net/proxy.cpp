/*
 * Turns the lookup's list of proxy addresses into the one route a transfer takes. route_for asks
 * the lookup and first_usable_proxy walks the answer in order, parsing each entry with parse_url.
 * loggable_proxy gives the form of the chosen address that error texts may show.
 */
#include "net/proxy.h"

#include <array>

#include "navigation/url.h"

namespace tw::net {
namespace {

constexpr std::string_view direct_address = "direct://";
constexpr std::array<std::string_view, 6> usable_schemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

bool usable(const navigation::Url& url) {
  if (!url.has_host()) return false;
  for (std::string_view scheme : usable_schemes)
    if (url.scheme == scheme) return true;
  return false;
}

}  // namespace

ProxyRoute first_usable_proxy(const std::vector<std::string>& proxies) {
  for (const std::string& entry : proxies) {
    if (entry == direct_address) return ProxyRoute{};
    auto url = navigation::parse_url(entry);
    if (!url) continue;
    const bool usable_as_is = usable(*url);
    // GLib's plain "socks" (the desktop's SOCKS host) is SOCKS 5 first, with
    // the host name resolved by the proxy, as the web view uses it.
    const bool glib_socks = url->scheme == "socks" && url->has_host();
    if (!usable_as_is && !glib_socks) continue;
    return ProxyRoute{
        .proxy = glib_socks ? "socks5h" + entry.substr(url->scheme.size()) : entry,
        .speaks_http = url->scheme == "http" || url->scheme == "https",
        .has_credentials = url->has_user_info,
    };
  }
  return ProxyRoute{};
}

std::optional<ProxyRoute> route_for(const ProxyLookup& lookup, std::string_view url) {
  if (!lookup) return std::nullopt;
  auto proxies = lookup(url);
  // A direct route is not the same as no route: set_proxy_options then switches proxies off, where
  // nullopt would leave libcurl's defaults in force.
  if (!proxies) return ProxyRoute{};
  return first_usable_proxy(*proxies);
}

std::string loggable_proxy(std::string_view proxy) {
  if (proxy.empty()) return "no proxy";
  auto url = navigation::parse_url(proxy);
  if (!url) return "a proxy";
  return navigation::loggable_origin(*url);
}

}  // namespace tw::net
