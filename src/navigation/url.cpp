/*
 * Splits address text into scheme, user info, host, port and the rest, or fails with an error.
 * parse_url rejects control characters, cuts off the scheme and finds where the authority ends;
 * parse_authority splits that piece and passes the port to parse_port and the host to
 * parse_ipv6_literal or parse_domain. Scheme and host come out in lower case, ready for exact
 * comparison, while url.text keeps the input unchanged. request_path and loggable_origin build
 * strings from an address already parsed.
 */
#include "navigation/url.h"

#include <array>

#include "text/percent.h"

namespace tw::navigation {
namespace {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Takes an unsigned char because plain char may be signed: a byte such as 0xC3 would then be
// negative and count as a control character.
constexpr bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Schemes whose addresses always carry a host in the engine's eyes. For these
// a backslash ends the authority just as a slash does, as browsers treat it.
constexpr std::array<std::string_view, 6> special_schemes = {"http", "https", "ws", "wss", "ftp", "file"};

// Compares exactly, so the scheme must already be in lower case.
bool is_special(std::string_view scheme) {
  for (auto s : special_schemes)
    if (s == scheme) return true;
  return false;
}

// Code points that no domain may contain, even percent-encoded. Anything that
// could end the host early or start a port, user info or path is among them.
constexpr bool is_forbidden_in_domain(unsigned char c) {
  if (is_control(c)) return true;
  switch (c) {
    case ' ':
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// The caller passes the text from "[" through "]", so there are at least two characters to cut.
// "[]" fails for want of a colon; "[::1]" is returned with its brackets.
Result<std::string> parse_ipv6_literal(std::string_view bracketed) {
  // "[...]" with hex digits, colons and (for an embedded IPv4 tail) dots.
  std::string_view inner = bracketed.substr(1, bracketed.size() - 2);
  bool has_colon = false;
  for (char c : inner) {
    if (c == ':')
      has_colon = true;
    else if (!is_hex(c) && c != '.')
      return fail(ErrorKind::malformed, "bad IPv6 address in host");
  }
  if (!has_colon) return fail(ErrorKind::malformed, "bad IPv6 address in host");
  std::string host;
  host.reserve(bracketed.size());
  for (char c : bracketed) host.push_back(to_lower(c));
  return host;
}

// Decodes each percent-escape before checking the character, so an escape is held to the same rule
// as the plain form: "a%2Eb" becomes "a.b", while "a%2Fb" is refused because it decodes to "/".
Result<std::string> parse_domain(std::string_view raw) {
  std::string host;
  host.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // Both digits must lie inside raw: for "a%4", i is 1 and i + 2 equals the size 3, so the
      // text is refused before reading past the end.
      if (i + 2 >= raw.size() || !is_hex(raw[i + 1]) || !is_hex(raw[i + 2]))
        return fail(ErrorKind::malformed, "bad percent-escape in host");
      c = static_cast<char>(text::hex_digit_value(raw[i + 1]) * 16 + text::hex_digit_value(raw[i + 2]));
      i += 2;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return fail(ErrorKind::unsupported, "host is not in ASCII form");
    if (is_forbidden_in_domain(byte)) return fail(ErrorKind::malformed, "host holds a character no host may hold");
    host.push_back(to_lower(c));
  }
  return host;
}

Result<std::optional<std::uint16_t>> parse_port(std::string_view digits) {
  // A colon with nothing after it, as in "host:", counts as no port.
  if (digits.empty()) return std::optional<std::uint16_t>{};
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return fail(ErrorKind::malformed, "port is not a number");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 655359 here and cannot wrap, however many
    // digits follow.
    if (value > 65535) return fail(ErrorKind::malformed, "port is above 65535");
  }
  return std::optional<std::uint16_t>{static_cast<std::uint16_t>(value)};
}

Result<void> parse_authority(std::string_view authority, Url& url) {
  for (char c : authority)
    if (c == ' ') return fail(ErrorKind::malformed, "space in the authority");

  std::string_view host_port = authority;
  // The last "@" divides: "a@b@c" has the user info "a@b" and the host "c". Cutting it off first
  // keeps a colon in the user info from being read as the start of a port.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_user_info = true;
    url.user_info = std::string(authority.substr(0, at));
    host_port = authority.substr(at + 1);
  }

  std::string_view host_text = host_port;
  std::string_view port_text;
  bool has_port = false;
  // An IPv6 host holds colons itself, so its port is looked for only after the "]".
  if (!host_port.empty() && host_port.front() == '[') {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return fail(ErrorKind::malformed, "unclosed '[' in host");
    host_text = host_port.substr(0, close + 1);
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(ErrorKind::malformed, "text after an IPv6 host");
      has_port = true;
      port_text = after.substr(1);
    }
  } else if (auto colon = host_port.find(':'); colon != std::string_view::npos) {
    host_text = host_port.substr(0, colon);
    has_port = true;
    port_text = host_port.substr(colon + 1);
  }

  if (has_port) {
    auto port = parse_port(port_text);
    if (!port) return std::unexpected(port.error());
    url.port = *port;
  }

  if (!host_text.empty()) {
    auto host = host_text.front() == '[' ? parse_ipv6_literal(host_text) : parse_domain(host_text);
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
  }
  return {};
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  for (char c : text)
    if (is_control(static_cast<unsigned char>(c))) return fail(ErrorKind::malformed, "control character in address");

  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail(ErrorKind::malformed, "address has no scheme");
  const std::string_view scheme = text.substr(0, colon);
  if (!is_alpha(scheme.front())) return fail(ErrorKind::malformed, "scheme does not start with a letter");
  for (char c : scheme)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return fail(ErrorKind::malformed, "bad character in scheme");

  Url url;
  url.text = std::string(text);
  url.scheme.reserve(scheme.size());
  for (char c : scheme) url.scheme.push_back(to_lower(c));

  const bool special = is_special(url.scheme);
  std::string_view after = text.substr(colon + 1);
  const bool slashes = after.starts_with("//");
  if (!slashes) {
    // Browsers read "https:host" and "https:/host" as "https://host"; rather
    // than follow them there, such text is refused.
    if (special && url.scheme != "file") return fail(ErrorKind::malformed, "web address without '//'");
    url.rest = std::string(after);
    return url;
  }

  after.remove_prefix(2);
  const std::string_view terminators = special ? std::string_view("/?#\\") : std::string_view("/?#");
  const auto end = after.find_first_of(terminators);
  const std::string_view authority = after.substr(0, end);
  url.has_authority = true;
  if (auto parsed = parse_authority(authority, url); !parsed) return std::unexpected(parsed.error());
  if (special && url.scheme != "file" && url.host.empty())
    return fail(ErrorKind::malformed, "web address without a host");
  // Without a terminator end is npos, and substr(npos) would throw; rest keeps the terminator
  // itself.
  if (end != std::string_view::npos) url.rest = std::string(after.substr(end));
  return url;
}

std::string request_path(const Url& url) {
  // The rest may be empty or start with "?", so "?q=1" becomes "/?q=1" and an empty rest becomes
  // "/".
  if (url.rest.starts_with('/')) return url.rest;
  return "/" + url.rest;
}

std::string loggable_origin(const Url& url) {
  if (!url.has_authority) return url.scheme + ":";
  std::string text = url.scheme + "://" + url.host;
  if (url.port) text += ":" + std::to_string(*url.port);
  return text;
}

}  // namespace tw::navigation
