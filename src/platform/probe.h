// Name resolution and a bare TCP connect, for the connectivity probe. Each
// platform fills these with its own sockets (BSD sockets, Winsock); the probe
// itself (connectivity/probe.h) decides what to try and what a result means.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "error.h"

namespace tw::platform {

enum class AddressFamily { ipv4, ipv6, other };

// One socket address as the system resolver returned it: the bytes of the
// platform's sockaddr of that family, opaque to the core.
struct SocketAddress {
  AddressFamily family = AddressFamily::other;
  std::vector<std::uint8_t> bytes;
};

// Resolves `host` with `port` to TCP socket addresses of either family, in the
// order the resolver gives them (blocking). An empty list is not an error here.
[[nodiscard]] Result<std::vector<SocketAddress>> resolve_tcp(std::string_view host, std::uint16_t port);

// Opens a TCP connection to `address`, waiting at most `timeout` for it to
// complete, and closes it again at once; nothing is sent. Succeeds only when
// the connection was established. Addresses of another family than IPv4 or
// IPv6, or whose bytes do not fit their family, fail without a socket.
[[nodiscard]] Result<void> connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace tw::platform
