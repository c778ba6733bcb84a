// A small view of an absolute address: enough to decide where a navigation
// goes (scheme, host, port), not a full URL library. The web engine hands us
// addresses it has already normalised; this parser is strict about anything
// that could make it disagree with the engine about the host, and refuses
// such text instead of guessing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace tw::navigation {

struct Url {
  std::string text;            // the address exactly as given, for hand-off to the system
  std::string scheme;          // ASCII lower case, without the ':'
  bool has_authority = false;  // "scheme://" followed by an authority
  std::string user_info;       // raw text before the last '@' of the authority, if any
  bool has_user_info = false;
  // ASCII lower case with percent-escapes decoded; an IPv6 literal keeps its
  // brackets. A trailing dot stays part of the host: "example." and "example"
  // are different hosts to the web engine, and so they are here.
  std::string host;
  std::optional<std::uint16_t> port;  // absent when the authority names none (or an empty one)
  std::string rest;                   // path, query and fragment (for addresses without authority: all after ':')

  // True when the address names a host (an authority with a non-empty host).
  [[nodiscard]] bool has_host() const { return has_authority && !host.empty(); }
};

// Parses an absolute address ("scheme:..."). Refused with ErrorKind::malformed:
// no scheme, control characters or spaces where they cannot be, a bad port,
// a bad percent-escape, a host with characters no host may hold, an empty host
// for http, https, ws, wss or ftp, and "http:" or "https:" without "//".
// Refused with ErrorKind::unsupported: a host with non-ASCII characters (the
// engine always hands over the ASCII form of international names).
[[nodiscard]] Result<Url> parse_url(std::string_view text);

// What a server is asked for: the path with its query and fragment, always
// starting with "/" ("/" alone when the address names no path).
[[nodiscard]] std::string request_path(const Url& url);

// The address as it may be logged: scheme, host and port ("https://host:8443",
// "about:"), never user info, path, query or fragment, which may carry secrets.
[[nodiscard]] std::string loggable_origin(const Url& url);

}  // namespace tw::navigation
