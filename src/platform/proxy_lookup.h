// Which proxies serve an address, as the system's web view sees it. Each
// platform reads the same configuration its web engine follows (GLib's
// default proxy resolver on Linux: the desktop's settings, the environment
// and PAC; the current user's Internet Options on Windows: fixed proxies,
// auto-detection and PAC scripts, the bypass list), so that the program's own
// connections go where the web view's go.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tw::platform {

// The proxy address that means "connect directly".
inline constexpr std::string_view direct_proxy = "direct://";

// The proxies for `url`, best first, each as an address: direct_proxy, or
// "<scheme>://[user:password@]host:port" with the scheme http, https, socks4,
// socks4a, socks5 or socks5h (Windows' plain "host:port" entries come as
// http). Never empty on success. May block (a PAC script, auto-detection):
// call it off the main thread. An error when no configuration can be read;
// callers then connect directly.
[[nodiscard]] Result<std::vector<std::string>> lookup_proxies(std::string_view url);

}  // namespace tw::platform
