// The proxy texts of the current user's Internet Options, as WinHTTP hands
// them over: the fixed proxy list and the bypass list (and the same list form
// in what a PAC script or auto-detection resolved). Plain string work, kept
// apart from the WinHTTP calls so that it is tested anywhere.
//
// Proxy list: entries separated by ';' or white space, each "host[:port]"
// (every scheme) or "<scheme>=host[:port]" with the scheme http, https, ftp or
// socks. A host may be an IPv6 literal in brackets; an entry may name its
// proxy's own scheme ("https=https://host:443"). Entries that cannot be read
// are left out.
//
// Bypass list: entries separated by ';' or white space, each
// "[scheme://]host-pattern[:port]", compared without regard to case; '*' in
// the pattern stands for any run of characters, a leading '.' for "*.", and
// "<local>" for a host name without a dot.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw::platform::windows {

// One readable entry of a proxy list.
struct ProxyEntry {
  // The address scheme it serves: "http", "https", "ftp", "socks" (every
  // scheme without an entry of its own) or "" (every scheme).
  std::string serves;
  // The proxy as the seam gives it (platform/proxy_lookup.h): "http://host:port",
  // "https://host:port", or for a SOCKS entry "socks4a://host:port". A missing
  // port is the scheme's usual one (80, 443, 1080).
  std::string address;

  friend bool operator==(const ProxyEntry&, const ProxyEntry&) = default;
};

// The readable entries of a proxy list, in their order.
[[nodiscard]] std::vector<ProxyEntry> parse_proxy_list(std::string_view list);

// The proxies of `entries` for an address of `scheme` (lower case), best
// first: the entries named for that scheme, else the entries for every
// scheme, else the SOCKS entries; ws and wss addresses take http's and
// https's. Empty when none serves it.
[[nodiscard]] std::vector<std::string> proxies_for_scheme(const std::vector<ProxyEntry>& entries,
                                                          std::string_view scheme);

// Whether the bypass list sends `url` to its server directly. An address that
// does not parse or names no host is never bypassed.
[[nodiscard]] bool bypasses_proxy(std::string_view bypass_list, std::string_view url);

// Whether `url` names this machine by its loopback name or address
// ("localhost", "*.localhost", 127.0.0.0/8, [::1]), which the web view never
// sends through a proxy, whatever the settings say.
[[nodiscard]] bool is_loopback_address(std::string_view url);

// The proxies for `url` under a fixed proxy list and its bypass list, best
// first: {"direct://"} when the address is loopback, the bypass list names it
// or no entry serves its scheme.
[[nodiscard]] std::vector<std::string> proxies_from_lists(std::string_view url, std::string_view proxy_list,
                                                          std::string_view bypass_list);

}  // namespace tw::platform::windows
