// The main window's navigation hooks: the policy's decisions, the notes they
// give the connectivity probe, the hand-off to the system, and what the
// window does when a load of the service stalls or fails.
#pragma once

#include <functional>
#include <string_view>

#include "connectivity/probe.h"
#include "navigation/policy.h"
#include "webview/web_view.h"

namespace tw::app {

// Hooks that decide with `policy`, note allowed navigations in the probe's
// state (a probe may start, with its own copy of `app`), hand addresses to
// `open_externally`, note which navigation was answered (a failed probe
// leaves an answered page on screen), probe a site load that stalls and show
// the offline page for a site load that fails. The hooks hold copies of everything but
// `probe.state`, which must outlive them. Fails when the policy cannot be
// written as content rules (a defect of the build's host settings).
[[nodiscard]] Result<webview::NavigationHooks> window_navigation_hooks(
    const navigation::NavigationPolicy& policy, const connectivity::ProbeContext& probe, const webview::AppHandle& app,
    std::function<void(std::string_view url)> open_externally);

}  // namespace tw::app
