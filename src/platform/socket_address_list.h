// What the BSD-socket and the Winsock probes share: turning the resolver's
// addrinfo list into the core's socket addresses, and checking an address the
// core hands back before it is connected to. Include it after the platform's
// socket headers (it uses their AF_INET and AF_INET6).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "error.h"
#include "platform/probe.h"

namespace tw::platform {

// The addresses of an addrinfo-shaped list, in the resolver's order.
template <typename AddrInfo>
[[nodiscard]] std::vector<SocketAddress> socket_addresses(const AddrInfo* first) {
  std::vector<SocketAddress> addresses;
  for (const AddrInfo* entry = first; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr || entry->ai_addrlen == 0) continue;
    SocketAddress address;
    address.family = entry->ai_family == AF_INET    ? AddressFamily::ipv4
                     : entry->ai_family == AF_INET6 ? AddressFamily::ipv6
                                                    : AddressFamily::other;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry->ai_addr);
    address.bytes.assign(bytes, bytes + entry->ai_addrlen);
    addresses.push_back(std::move(address));
  }
  return addresses;
}

// Copies `address` into `storage` and returns its family, when it is a plain
// IPv4 or IPv6 socket address of exactly its own size; anything else (a local
// socket path, say) is never connected to.
template <typename SockaddrIn, typename SockaddrIn6, typename Storage>
[[nodiscard]] Result<int> checked_socket_address(const SocketAddress& address, Storage& storage) {
  int family = 0;
  if (address.family == AddressFamily::ipv4 && address.bytes.size() == sizeof(SockaddrIn)) {
    family = AF_INET;
  } else if (address.family == AddressFamily::ipv6 && address.bytes.size() == sizeof(SockaddrIn6)) {
    family = AF_INET6;
  } else {
    return fail(ErrorKind::unsupported, "not an IPv4 or IPv6 socket address");
  }
  static_assert(sizeof(Storage) >= sizeof(SockaddrIn6));
  std::memset(&storage, 0, sizeof storage);
  std::memcpy(&storage, address.bytes.data(), address.bytes.size());
  if (storage.ss_family != family) return fail(ErrorKind::invalid_argument, "socket address of another family");
  return family;
}

}  // namespace tw::platform
