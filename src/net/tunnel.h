// Whether a proxy opens a way to a host: the connectivity probe's check on a
// network whose web traffic goes through a proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "error.h"

namespace tw::net {

// Connects to `proxy` (a proxy address as net::ProxyRoute holds it) and asks
// it for a connection to `host` port `port`: for an HTTP proxy a CONNECT
// tunnel, for a SOCKS proxy its connect. Succeeds only when the proxy opened
// it (an HTTP proxy's 2xx); a refused or silent proxy, a 4xx or 5xx answer
// (407 included, when the proxy's credentials are not accepted) and running
// out of `timeout` are errors (ErrorKind::network). No byte is sent through
// the tunnel; it is closed at once.
[[nodiscard]] Result<void> open_tunnel(std::string_view proxy, std::string_view host, std::uint16_t port,
                                       std::chrono::milliseconds timeout);

}  // namespace tw::net
