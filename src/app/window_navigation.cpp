#include "app/window_navigation.h"

#include <optional>
#include <string>

#include "build_settings.h"
#include "diagnostics/log.h"
#if !defined(_WIN32)
#include "navigation/content_rules.h"
#endif

namespace tw::app {
namespace {

// Test builds only: every applied decision, with the address's origin.
void log_event(std::string_view what, const navigation::NavigationDecision& decision) {
  if constexpr (build::test_event_log) {
    std::string_view action_name = "refuse";
    switch (decision.action) {
      case navigation::NavigationAction::load_local:
        action_name = "load local";
        break;
      case navigation::NavigationAction::load_remote:
        action_name = "load remote";
        break;
      case navigation::NavigationAction::hand_off:
        action_name = "hand off";
        break;
      case navigation::NavigationAction::refuse:
        break;
    }
    diagnostics::log_line(std::string("navigation: ") + std::string(what) + " " + std::string(action_name) + " " +
                          navigation::loggable_origin(decision.url) +
                          decision.url.rest.substr(0, decision.url.rest.find_first_of("?#")));
  }
}

}  // namespace

Result<webview::NavigationHooks> window_navigation_hooks(const navigation::NavigationPolicy& policy,
                                                         const connectivity::ProbeContext& probe,
                                                         const webview::AppHandle& app,
                                                         std::function<void(std::string_view url)> open_externally) {
  navigation::NavigationEffects effects;
  effects.note_local_navigation = [state = probe.state] { connectivity::note_local_navigation(*state); };
  effects.note_remote_navigation = [app, probe](const navigation::Url& url) {
    connectivity::note_remote_navigation(url, app, probe);
  };
  effects.open_externally = std::move(open_externally);

  webview::NavigationHooks hooks;
  hooks.decide = [policy](std::string_view url) { return navigation::decide_navigation(url, policy); };
  hooks.apply = [effects, app, probe](const navigation::NavigationDecision& decision) {
    log_event("apply", decision);
    const bool loads = navigation::apply_navigation(decision, effects);
    // Arriving at the offline page: the network is asked, off this thread,
    // whether it goes through a proxy or wants a sign-in, for the page to know.
    if (decision.action == navigation::NavigationAction::load_local)
      connectivity::note_offline_page_shown(decision.url, app, probe);
    return loads;
  };
  hooks.answered = [app, probe](const navigation::NavigationDecision& decision, int http_status) {
    if constexpr (build::test_event_log)
      diagnostics::log_line("navigation: answered (" + std::to_string(http_status) + ") " +
                            navigation::loggable_origin(decision.url) +
                            decision.url.rest.substr(0, decision.url.rest.find_first_of("?#")));
    if (decision.loads()) connectivity::note_answered_navigation(decision.url, http_status, app, probe);
  };
  hooks.stall_after = connectivity::stall_probe_delay;
  // The window's load tracker reports these for the site's loads alone.
  hooks.stalled = [app, probe](const navigation::NavigationDecision& decision) {
    log_event("stalled", decision);
    connectivity::note_stalled_navigation(decision.url, app, probe);
  };
  hooks.unreachable = [app, probe](const navigation::NavigationDecision& decision) {
    log_event("unreachable", decision);
    return connectivity::note_unreachable_navigation(decision.url, app, probe);
  };
  hooks.offline_url = probe.settings.offline_url;
  // The program keeps one window: a new-window request is a navigation of it.
  hooks.new_window = [policy, effects](std::string_view url) -> std::optional<std::string> {
    navigation::NavigationDecision decision = navigation::decide_navigation(url, policy);
    // A new window without an address of its own (window.open() gives
    // "about:blank", for the opener to fill) would only blank the page shown.
    if (decision.url.scheme == "about") return std::nullopt;
    if (decision.loads()) return std::string(url);  // decided again as it starts, like any navigation
    log_event("new window", decision);
    (void)navigation::apply_navigation(decision, effects);
    return std::nullopt;
  };
  // A download is a request of the window like a page: only from where pages load.
  hooks.download_allowed = [policy](std::string_view url) {
    const navigation::NavigationDecision decision = navigation::decide_navigation(url, policy);
    if (!decision.loads()) log_event("download refused", decision);
    return decision.loads();
  };
#if !defined(_WIN32)
  // WebKitGTK keeps the top frame off refused addresses by these rules;
  // WebView2 decides each navigation before its request instead.
  auto rules = navigation::top_frame_content_rules(policy);
  if (!rules) return std::unexpected(rules.error());
  hooks.content_rules = std::move(*rules);
#endif
  return hooks;
}

}  // namespace tw::app
