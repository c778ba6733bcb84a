#include "connectivity/probe.h"

#include <algorithm>
#include <thread>

#include "build_settings.h"
#include "diagnostics/log.h"

namespace tw::connectivity {
namespace {

bool site_reachable(const ProbeContext& context) {
  auto addresses = context.seams.resolve(context.settings.site_host, context.settings.site_port);
  if (!addresses) return false;
  const std::size_t tried = std::min(addresses->size(), max_probe_addresses);
  for (std::size_t i = 0; i < tried; ++i) {
    const auto& address = (*addresses)[i];
    // Only IPv4 and IPv6 take part; anything else fails its attempt unseen.
    if (address.family != platform::AddressFamily::ipv4 && address.family != platform::AddressFamily::ipv6) continue;
    if (context.seams.connect(address, probe_connect_timeout)) return true;
  }
  return false;
}

// The probe's target: the site host and its "www." form (a plain suffix test).
bool on_site(const navigation::Url& url, const ProbeSettings& settings) {
  return url.has_host() && url.host.ends_with(settings.site_host);
}

// Starts one probe unless probes are off or one is running.
void start_probe(const platform::AppHandle& app, const ProbeContext& context, std::string_view why) {
  ConnectivityState& state = *context.state;
  if (state.probe_disabled.load()) return;
  if (state.probe_in_flight.exchange(true)) return;

  const bool started =
      context.seams.start_thread && context.seams.start_thread([app, context] { probe_connectivity(app, context); });
  if (started) {
    if constexpr (build::test_event_log) diagnostics::log_line("probe: started (" + std::string(why) + ")");
    return;
  }
  // No thread, no probe: release the guard so that a later navigation can try again.
  state.probe_in_flight.exchange(false);
  diagnostics::log_line("connectivity probe not started: no thread could be created");
}

void show_offline_page(const platform::AppHandle& app, const ProbeContext& context, bool record_fallback) {
  auto window = app.get_window(platform::main_window_label);
  if (!window) return;
  if (record_fallback) context.state->offline_shown_at.exchange(unix_seconds(context.seams.now()));
  window->navigate(context.settings.offline_url);
}

}  // namespace

Result<ProbeSettings> probe_settings(std::string_view local_origin) {
  ProbeSettings settings{
      .site_host = std::string(build::site_host),
      .site_port = build::site_port,
      .offline_url = std::string(local_origin) + std::string(offline_page_path),
  };
  auto parsed = navigation::parse_url(settings.offline_url);
  if (!parsed || !parsed->has_host() || parsed->rest != offline_page_path)
    return fail(ErrorKind::invalid_argument, "offline url: \"" + settings.offline_url +
                                                 "\" is not an absolute address ending in " +
                                                 std::string(offline_page_path));
  return settings;
}

void note_local_navigation(ConnectivityState& state) { state.on_local_page.exchange(true); }

void note_remote_navigation(const navigation::Url& url, const platform::AppHandle& app, const ProbeContext& context) {
  ConnectivityState& state = *context.state;
  // Both swaps happen on every call, before anything is decided.
  const bool was_on_local_page = state.on_local_page.exchange(false);
  const std::uint64_t fallback_at = state.offline_shown_at.exchange(0);

  if (was_on_local_page) {
    // Leaving a local page never starts a probe. Leaving the offline page
    // soon after a fallback means the web view reaches the site where the
    // probe does not: probing would only bounce the window back and forth.
    if (fallback_at != 0) {
      const std::uint64_t now = unix_seconds(context.seams.now());
      const std::uint64_t elapsed = now > fallback_at ? now - fallback_at : 0;  // clock gone back: 0
      if (elapsed <= reentry_window_seconds) state.probe_disabled.exchange(true);
    }
    return;
  }

  if (!on_site(url, context.settings)) return;
  start_probe(app, context, "a move within the site");
}

void note_stalled_navigation(const navigation::Url& url, const platform::AppHandle& app, const ProbeContext& context) {
  if (!on_site(url, context.settings)) return;
  start_probe(app, context, "no response from the site");
}

bool note_unreachable_navigation(const navigation::Url& url, const platform::AppHandle& app,
                                 const ProbeContext& context) {
  if (!on_site(url, context.settings)) return false;
  diagnostics::log_line("the site did not answer (" + navigation::loggable_origin(url) + "): showing the offline page");
  try {
    // The engine's failure is no probe's: the fallback time is not recorded,
    // so a quick return from the offline page keeps probes on.
    show_offline_page(app, context, false);
  } catch (...) {
    // A navigation that cannot be asked for leaves the engine's error page.
    return false;
  }
  return true;
}

void probe_connectivity(const platform::AppHandle& app, const ProbeContext& context) noexcept {
  ConnectivityState& state = *context.state;
  bool reachable = false;
  try {
    reachable = site_reachable(context);
  } catch (...) {
    // A seam that throws (out of memory) counts as a failed probe; nothing
    // may escape the thread.
  }
  state.probe_in_flight.exchange(false);
  try {
    if (reachable) {
      if constexpr (build::test_event_log) diagnostics::log_line("probe: the site is reachable");
      return;
    }
    diagnostics::log_line("connectivity probe: " + context.settings.site_host + " port " +
                          std::to_string(context.settings.site_port) + " cannot be reached; showing the offline page");
    show_offline_page(app, context, true);
  } catch (...) {
    // Nothing may escape the thread.
  }
}

bool start_detached_thread(std::function<void()> body) noexcept {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tw::connectivity
