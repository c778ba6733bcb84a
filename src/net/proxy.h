// The program's own connections through the proxies the web view uses: the
// platform's lookup (platform/proxy_lookup.h) answers a list of proxy
// addresses for each address; this is how the HTTP client and the
// connectivity probe pick one of them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tw::net {

// Which proxies serve an address, best first (platform::lookup_proxies).
using ProxyLookup = std::function<Result<std::vector<std::string>>(std::string_view url)>;

// Where a connection goes: directly, or through one proxy.
struct ProxyRoute {
  // Empty for a direct connection; else the proxy's address as libcurl takes
  // it ("http://[user:password@]host:port", https, socks4, socks4a, socks5,
  // socks5h). It may carry credentials: log it only through loggable_proxy.
  std::string proxy;
  bool speaks_http = false;      // an HTTP or HTTPS proxy (not SOCKS)
  bool has_credentials = false;  // its address carries a user and password

  [[nodiscard]] bool direct() const { return proxy.empty(); }
};

// The first entry of `proxies` this client can use: "direct://", or a proxy
// of the schemes above that names a host ("socks", GLib's name for the
// desktop's SOCKS host, becomes socks5h). Entries of any other kind (an FTP
// proxy, text that is no address) are passed over; when none is usable the
// connection goes directly.
[[nodiscard]] ProxyRoute first_usable_proxy(const std::vector<std::string>& proxies);

// The route for a connection to `url`: nothing when there is no lookup (the
// HTTP client then keeps libcurl's own defaults); direct when the lookup fails.
[[nodiscard]] std::optional<ProxyRoute> route_for(const ProxyLookup& lookup, std::string_view url);

// A proxy's address as it may be logged: scheme, host and port, never the
// credentials it may carry.
[[nodiscard]] std::string loggable_proxy(std::string_view proxy);

}  // namespace tw::net
