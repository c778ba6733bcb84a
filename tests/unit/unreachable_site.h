// The main window's hooks as the program makes them, over a fake world in
// which the site cannot be reached: probe threads are kept for the test to
// run (each fails), the window's navigations and the hand-offs are recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/window_navigation.h"
#include "connectivity/probe.h"
#include "navigation/policy.h"
#include "webview/web_view.h"
#include "webview/window_handle.h"

namespace tw::testing {

struct UnreachableSite {
  connectivity::ConnectivityState state;
  connectivity::ProbeContext probe;
  navigation::NavigationPolicy policy;
  std::vector<std::string> window_navigations;
  std::vector<std::string> handed_off;
  int probes = 0;
  std::vector<std::function<void()>> probe_threads;  // started, not yet run
  webview::NavigationHooks hooks;

  UnreachableSite() {
    using namespace std::chrono_literals;
    probe.state = &state;
    probe.settings = {.site_host = "tidewise.example",
                      .site_port = 443,
                      .offline_url = "tidewise://tidewise.localhost/offline/index.html"};
    probe.seams.now = [] { return std::chrono::system_clock::time_point(1'700'000'000s); };
    probe.seams.start_thread = [this](std::function<void()> body) {
      probe_threads.push_back(std::move(body));
      return ++probes, true;
    };
    // Every probe that runs fails.
    probe.seams.resolve = [](std::string_view, std::uint16_t) -> Result<std::vector<platform::SocketAddress>> {
      return fail(ErrorKind::network, "no such host");
    };
    policy = navigation::build_navigation_policy("tidewise", "tidewise.localhost");
    policy.allowed_hosts = {"tidewise.example", "www.tidewise.example", "tidewise-backend.example",
                            "checkout.payments.example", "api.payments.example"};
    webview::AppHandle app([this](std::string_view) -> std::optional<webview::WindowHandle> {
      return webview::WindowHandle([this](std::string url) { window_navigations.push_back(std::move(url)); });
    });
    auto made = app::window_navigation_hooks(policy, probe, app,
                                             [this](std::string_view url) { handed_off.emplace_back(url); });
    EXPECT_TRUE(made);
    if (made) hooks = std::move(*made);
  }
  UnreachableSite(const UnreachableSite&) = delete;
  UnreachableSite& operator=(const UnreachableSite&) = delete;
};

}  // namespace tw::testing
