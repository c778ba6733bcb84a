// The real seams of the connectivity probe: the system clock, the platform's
// resolver and sockets, and a detached thread per probe.
#pragma once

#include "connectivity/probe.h"
#include "platform/probe.h"

namespace tw::connectivity {

[[nodiscard]] inline ProbeSeams system_probe_seams() {
  return ProbeSeams{
      .now = [] { return std::chrono::system_clock::now(); },
      .resolve = [](std::string_view host, std::uint16_t port) { return platform::resolve_tcp(host, port); },
      .connect = [](const platform::SocketAddress& address,
                    std::chrono::milliseconds timeout) { return platform::connect_tcp(address, timeout); },
      .start_thread = [](std::function<void()> body) { return start_detached_thread(std::move(body)); },
  };
}

}  // namespace tw::connectivity
