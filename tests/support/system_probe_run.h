// A whole connectivity probe with the system's resolver and sockets, for the
// platform tests of each socket layer; only the state and the window are the
// test's own.
#pragma once

#include <string>
#include <vector>

#include "connectivity/probe.h"
#include "connectivity/system_probe.h"

namespace tw::test {

struct ProbeOutcome {
  std::vector<std::string> navigations;  // what the window "main" was asked to load
  bool in_flight_after = true;
};

inline ProbeOutcome run_system_probe(const std::string& host, std::uint16_t port, const std::string& offline_url) {
  connectivity::ConnectivityState state;
  state.probe_in_flight.exchange(true);
  ProbeOutcome outcome;
  connectivity::ProbeContext context{
      .state = &state,
      .settings = {.site_host = host, .site_port = port, .offline_url = offline_url},
      .seams = connectivity::system_probe_seams(),
  };
  const webview::AppHandle app([&outcome](std::string_view) -> std::optional<webview::WindowHandle> {
    return webview::WindowHandle([&outcome](std::string url) { outcome.navigations.push_back(std::move(url)); });
  });
  connectivity::probe_connectivity(app, context);
  outcome.in_flight_after = state.probe_in_flight.load();
  return outcome;
}

}  // namespace tw::test
