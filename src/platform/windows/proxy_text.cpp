/*
 * Turns proxy and bypass list text into an ordered list of proxy addresses for one URL.
 * proxies_from_lists drives the flow: it parses the URL, lets loopback hosts and bypass matches go
 * direct, then parses the proxy list and picks the entries that serve the URL's scheme. Proxy
 * entries and bypass entries share the list splitter, the host and port splitter and the port
 * parser, so a change to one of these affects both. The functions keep no state between calls; the
 * string views they pass around point into the caller's text or a local copy and must not outlive
 * it.
 */
#include "platform/windows/proxy_text.h"

#include <array>
#include <cstdint>
#include <optional>

#include "navigation/url.h"
#include "platform/proxy_lookup.h"

namespace tw::platform::windows {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_separator(char c) { return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Changes ASCII letters only and ignores the locale, so bytes of multi-byte characters pass
// through untouched.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The entries of a list separated by ';' or white space, empty ones left out.
std::vector<std::string_view> split_list(std::string_view list) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  // The index runs one past the end so that the last entry is stored without a trailing separator.
  // For "a; b", "a" is stored at the ';', the space finds an empty stretch and stores nothing, and
  // "b" is stored at index 4, the end.
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && !is_separator(list[i])) continue;
    if (i > start) entries.push_back(list.substr(start, i - start));
    start = i + 1;
  }
  return entries;
}

// A port of one to five digits, 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The five-digit limit keeps the sum at 99999 or less, so it cannot overflow before the range
  // check. Leading zeros count as digits: "00080" is 80, while "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "[...]" holding hex digits, colons (at least one) and dots (an IPv4 tail).
bool is_ipv6_literal(std::string_view bracketed) {
  if (bracketed.size() < 3 || bracketed.front() != '[' || bracketed.back() != ']') return false;
  bool has_colon = false;
  for (char c : bracketed.substr(1, bracketed.size() - 2)) {
    if (c == ':')
      has_colon = true;
    else if (!is_hex(c) && c != '.')
      return false;
  }
  return has_colon;
}

// A host name or IPv4 address as a proxy list may name one.
bool is_host_name(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Host and port of "host[:port]" or "[ipv6][:port]"; the port is absent when
// not named. Nothing when the text is not of that form.
struct HostPort {
  // Both views point into the text given to split_host_port, which must stay alive while they are
  // used.
  std::string_view host;
  std::string_view port;  // empty when not named
};

std::optional<HostPort> split_host_port(std::string_view text) {
  if (text.starts_with('[')) {
    // The bracket is looked for first because the colons inside an IPv6 address would otherwise be
    // taken for the port separator. "[::1]:8080" gives host "[::1]" and port "8080"; "[::1]:" and
    // "[::1]x" are refused.
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = text.substr(close + 1);
    if (!after.empty() && (!after.starts_with(':') || after.size() == 1)) return std::nullopt;
    return HostPort{text.substr(0, close + 1), after.empty() ? after : after.substr(1)};
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return HostPort{text, {}};
  if (colon + 1 == text.size()) return std::nullopt;
  // Splits at the first colon and checks neither half: "a:b:c" gives port "b:c", which parse_port
  // refuses later, and ":80" gives an empty host, which the callers refuse.
  return HostPort{text.substr(0, colon), text.substr(colon + 1)};
}

// The proxy scheme an address in a proxy list names ("https://…"), as libcurl
// spells it. An Internet Options SOCKS entry means a server of the SOCKS 4
// protocol; socks4a lets that server resolve the name, which is the only
// resolver a ship's firewall often lets through.
std::optional<std::string_view> proxy_scheme(std::string_view named) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 7> schemes = {{
      {"http", "http"},
      {"https", "https"},
      {"socks", "socks4a"},
      {"socks4", "socks4"},
      {"socks4a", "socks4a"},
      {"socks5", "socks5"},
      {"socks5h", "socks5h"},
  }};
  for (const auto& [name, scheme] : schemes)
    if (name == named) return scheme;
  return std::nullopt;
}

std::uint16_t default_proxy_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 1080;  // SOCKS
}

std::optional<ProxyEntry> parse_proxy_entry(std::string_view text) {
  ProxyEntry entry;
  if (const auto equals = text.find('='); equals != std::string_view::npos) {
    entry.serves = lower(text.substr(0, equals));
    if (entry.serves != "http" && entry.serves != "https" && entry.serves != "ftp" && entry.serves != "socks")
      return std::nullopt;
    text = text.substr(equals + 1);
  }
  std::string_view scheme = entry.serves == "socks" ? "socks4a" : "http";
  if (const auto separator = text.find("://"); separator != std::string_view::npos) {
    const std::string named = lower(text.substr(0, separator));
    const auto known = proxy_scheme(named);
    if (!known) return std::nullopt;
    scheme = *known;
    text = text.substr(separator + 3);
  }
  const auto parts = split_host_port(text);
  if (!parts) return std::nullopt;
  if (!is_ipv6_literal(parts->host) && !is_host_name(parts->host)) return std::nullopt;
  std::uint16_t port = default_proxy_port(scheme);
  if (!parts->port.empty()) {
    const auto named_port = parse_port(parts->port);
    if (!named_port) return std::nullopt;
    port = *named_port;
  }
  entry.address = std::string(scheme) + "://" + lower(parts->host) + ":" + std::to_string(port);
  return entry;
}

// Whether `pattern` ('*' for any run of characters) matches all of `text`.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Matches greedily and keeps only the latest '*' to fall back to. On a mismatch that star
  // swallows one more character and matching restarts behind it. For "*ab" against "aab", the
  // first 'a' matches, 'b' fails on the second 'a', the star then takes one character and "ab"
  // matches the rest.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// One bypass entry against a parsed address (host in lower case, IPv6 in
// brackets) and its port (named or the scheme's usual one).
bool bypass_entry_matches(std::string_view entry_text, const navigation::Url& url, std::optional<std::uint16_t> port) {
  const std::string entry = lower(entry_text);
  // An IPv6 literal has no dot either, so the bracket test keeps it from counting as a local name.
  if (entry == "<local>") return url.host.find('.') == std::string::npos && !url.host.starts_with('[');
  if (entry.starts_with('<')) return false;  // no other special entry is known
  std::string_view rest = entry;
  if (const auto separator = rest.find("://"); separator != std::string_view::npos) {
    if (rest.substr(0, separator) != url.scheme) return false;
    rest = rest.substr(separator + 3);
  }
  std::string host_pattern;
  std::string_view port_text;
  // Two or more colons without brackets can only be an IPv6 address here: "fe80::1" becomes
  // "[fe80::1]", the form url.host has. With one colon or none, both searches give the same result
  // and the text is split as host and port.
  const bool bare_ipv6 = !rest.starts_with('[') && rest.find(':') != rest.rfind(':');
  if (bare_ipv6) {
    host_pattern = "[" + std::string(rest) + "]";  // an IPv6 address written without brackets
  } else {
    const auto parts = split_host_port(rest);
    if (!parts) return false;
    host_pattern = std::string(parts->host);
    port_text = parts->port;
  }
  if (host_pattern.empty()) return false;
  if (!port_text.empty()) {
    const auto wanted = parse_port(port_text);
    // Both sides are optionals. When the address names no port and its scheme has no known
    // default, `port` is empty and an entry that names a port does not match.
    if (!wanted || wanted != port) return false;
  }
  // ".example.com" becomes "*.example.com", which matches "a.example.com" but not "example.com"
  // itself.
  if (host_pattern.starts_with('.')) host_pattern.insert(0, "*");
  return wildcard_match(host_pattern, url.host);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted-decimal form.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i < host.size() && host[i] != '.') continue;
    const std::string_view part = host.substr(start, i - start);
    // Three digits at most keep the value below 1000, so it cannot overflow before the 255 check.
    // An empty part, as in "127..0.1", is refused too.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    start = i + 1;
  }
  // Short forms do not count: "127.1" has two parts and yields false.
  return parts == 4;
}

std::vector<std::string> direct() { return {std::string(direct_proxy)}; }

}  // namespace

std::vector<ProxyEntry> parse_proxy_list(std::string_view list) {
  std::vector<ProxyEntry> entries;
  for (const auto text : split_list(list))
    if (auto entry = parse_proxy_entry(text)) entries.push_back(std::move(*entry));
  return entries;
}

std::vector<std::string> proxies_for_scheme(const std::vector<ProxyEntry>& entries, std::string_view scheme) {
  std::string_view wanted = scheme;
  if (wanted == "ws") wanted = "http";
  if (wanted == "wss") wanted = "https";
  std::vector<std::string> found;
  const auto collect = [&](std::string_view serves) {
    for (const auto& entry : entries)
      if (entry.serves == serves) found.push_back(entry.address);
  };
  // "socks" names no address scheme: its entries only ever come last.
  if (!wanted.empty() && wanted != "socks") collect(wanted);
  // Each wider group is asked only when the narrower one found nothing, so groups are never mixed.
  // With "http=a;b;socks=c", an http address gets only a, and an https address gets only b.
  if (found.empty()) collect("");
  if (found.empty()) collect("socks");
  return found;
}

bool bypasses_proxy(std::string_view bypass_list, std::string_view url) {
  const auto parsed = navigation::parse_url(url);
  if (!parsed || !parsed->has_host()) return false;
  const auto port = parsed->port ? parsed->port : default_port(parsed->scheme);
  for (const auto entry : split_list(bypass_list))
    if (bypass_entry_matches(entry, *parsed, port)) return true;
  return false;
}

bool is_loopback_address(std::string_view url) {
  const auto parsed = navigation::parse_url(url);
  return parsed && parsed->has_host() && is_loopback_host(parsed->host);
}

std::vector<std::string> proxies_from_lists(std::string_view url, std::string_view proxy_list,
                                            std::string_view bypass_list) {
  const auto parsed = navigation::parse_url(url);
  // The order matters: the parse result is tested before it is dereferenced, and loopback goes
  // direct whatever the bypass list holds.
  if (!parsed || !parsed->has_host() || is_loopback_host(parsed->host) || bypasses_proxy(bypass_list, url))
    return direct();
  auto proxies = proxies_for_scheme(parse_proxy_list(proxy_list), parsed->scheme);
  // The result is never empty, so a caller can always take the first element.
  return proxies.empty() ? direct() : proxies;
}

}  // namespace tw::platform::windows
