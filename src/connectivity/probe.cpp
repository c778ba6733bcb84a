#include "connectivity/probe.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "build_settings.h"
#include "diagnostics/log.h"
#include "text/percent.h"

namespace tw::connectivity {
namespace {

// The site's address as the web view loads it, for the proxy lookup.
std::string site_address(const ProbeSettings& settings) {
  std::string address = "https://" + settings.site_host;
  if (settings.site_port != 443) address += ":" + std::to_string(settings.site_port);
  return address + "/";
}

// The proxy the web view uses for the site, or nothing when it goes directly.
std::optional<std::string> site_proxy(const ProbeContext& context) {
  auto route = net::route_for(context.seams.proxies, site_address(context.settings));
  if (!route || route->direct()) return std::nullopt;
  return route->proxy;
}

bool site_reachable_directly(const ProbeContext& context) {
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

// Whether the site can be reached the way the web view reaches it: through
// its proxy (a tunnel the proxy opens to the site) or directly. Notes in the
// state whether a proxy was asked.
bool site_reachable(const ProbeContext& context) {
  std::optional<std::string> proxy = site_proxy(context);
  context.state->probe_via_proxy.exchange(proxy.has_value());
  if (!proxy) return site_reachable_directly(context);
  if (!context.seams.tunnel) return false;
  auto tunnel =
      context.seams.tunnel(*proxy, context.settings.site_host, context.settings.site_port, probe_connect_timeout);
  if (!tunnel) diagnostics::log_line("connectivity probe: " + tunnel.error().message);
  return tunnel.has_value();
}

// The probe's target: the site, as the window's loads define it.
bool on_site(const navigation::Url& url, const ProbeSettings& settings) {
  return navigation::is_site_address(url, settings.site_host);
}

// Starts one probe unless probes are off or one is running.
void start_probe(const webview::AppHandle& app, const ProbeContext& context, std::string_view why) {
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

// Moves the current navigation on with `step`, which maps its progress to the
// next one (or to itself); returns the progress it had. A compare-exchange
// loop: a probe thread and the main thread may both move it.
template <typename Step>
LoadProgress advance_current_load(ConnectivityState& state, Step step) {
  std::uint64_t word = state.current_load.load();
  for (;;) {
    CurrentLoad current = CurrentLoad::unpack(word);
    const LoadProgress before = current.progress;
    current.progress = step(before);
    if (current.progress == before || state.current_load.compare_exchange_weak(word, current.pack())) return before;
  }
}

// A new current navigation, with a serial of its own.
void begin_top_frame(ConnectivityState& state, LoadProgress progress) {
  std::uint64_t word = state.current_load.load();
  for (;;) {
    const CurrentLoad next{CurrentLoad::unpack(word).serial + 1, progress};
    if (state.current_load.compare_exchange_weak(word, next.pack())) return;
  }
}

void show_offline_page(const webview::AppHandle& app, const ProbeContext& context, bool record_fallback) {
  auto window = app.get_window(webview::main_window_label);
  if (!window) return;
  if (record_fallback) context.state->offline_shown_at.exchange(unix_seconds(context.seams.now()));
  window->navigate(
      offline_address(context.settings, OfflineNotes{.via_proxy = context.state->probe_via_proxy.load(),
                                                     .trip_answered = context.state->trip_answered_by.load() != 0}));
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

namespace {

constexpr std::string_view proxy_note = "net=proxy";
constexpr std::string_view sign_in_key = "signin=";
constexpr std::string_view trip_note = "trip=answered";

std::string_view path_of(std::string_view rest) { return rest.substr(0, rest.find_first_of("?#")); }

}  // namespace

std::string offline_address(const ProbeSettings& settings, const OfflineNotes& notes) {
  std::string address = settings.offline_url;
  char separator = '?';
  if (notes.via_proxy) {
    address += separator + std::string(proxy_note);
    separator = '&';
  }
  if (!notes.sign_in.empty()) {
    address += separator + std::string(sign_in_key) + text::percent_encode(notes.sign_in);
    separator = '&';
  }
  if (notes.trip_answered) address += separator + std::string(trip_note);
  return address;
}

OfflineNotes read_offline_notes(const navigation::Url& url) {
  OfflineNotes notes;
  std::string_view rest = url.rest;
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return notes;
  std::string_view query = rest.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair == proxy_note) notes.via_proxy = true;
    if (pair.starts_with(sign_in_key)) notes.sign_in = text::percent_decode(pair.substr(sign_in_key.size()));
    if (pair == trip_note) notes.trip_answered = true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return notes;
}

bool is_offline_page(const navigation::Url& url, const ProbeSettings& settings) {
  auto offline = navigation::parse_url(settings.offline_url);
  return offline && url.scheme == offline->scheme && url.host == offline->host && url.port == offline->port &&
         path_of(url.rest) == offline_page_path;
}

void note_local_navigation(ConnectivityState& state) {
  state.on_local_page.exchange(true);
  begin_top_frame(state, LoadProgress::local);
}

void note_remote_navigation(const navigation::Url& url, const webview::AppHandle& app, const ProbeContext& context) {
  ConnectivityState& state = *context.state;
  // Both swaps happen on every call, before anything is decided.
  const bool was_on_local_page = state.on_local_page.exchange(false);
  const std::uint64_t fallback_at = state.offline_shown_at.exchange(0);
  begin_top_frame(state, LoadProgress::waiting);

  if (was_on_local_page) {
    // A new trip away from the local pages: nothing of it answered yet.
    state.trip_answered_by.exchange(0);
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

bool gateway_could_not_reach(int http_status) { return http_status == 502 || http_status == 504; }

namespace {

// The current site navigation will have no answer (it stalled, or a gateway
// answered for the service): when a probe has already failed during it, the
// offline page now; otherwise a probe, whose failure shows it.
void no_answer_from_site(const webview::AppHandle& app, const ProbeContext& context, std::string_view why) {
  const LoadProgress before = advance_current_load(
      *context.state, [](LoadProgress p) { return p == LoadProgress::local ? p : LoadProgress::overdue; });
  if (before != LoadProgress::probe_failed) {
    start_probe(app, context, why);
    return;
  }
  diagnostics::log_line("connectivity probe: " + context.settings.site_host +
                        " cannot be reached and the page has no answer; showing the offline page");
  try {
    show_offline_page(app, context, true);
  } catch (...) {
    // A navigation that cannot be asked for leaves the page as it is.
  }
}

}  // namespace

void note_answered_navigation(const navigation::Url& url, int http_status, const webview::AppHandle& app,
                              const ProbeContext& context) {
  ConnectivityState& state = *context.state;
  const std::uint64_t serial = CurrentLoad::unpack(state.current_load.load()).serial;
  if (gateway_could_not_reach(http_status) && on_site(url, context.settings)) {
    // An engine that reported this navigation answered before its status was
    // known (at the first bytes) took that back: it does not make the trip
    // answered.
    std::uint64_t by_this = serial;
    state.trip_answered_by.compare_exchange_strong(by_this, 0);
    // The gateway's error page is no answer of the service: the offline page,
    // which keeps checking by itself, replaces it when the site cannot be
    // reached.
    no_answer_from_site(app, context, "a gateway could not reach the site");
    return;
  }
  const LoadProgress before =
      advance_current_load(state, [](LoadProgress p) { return p == LoadProgress::local ? p : LoadProgress::answered; });
  if (before == LoadProgress::local) return;
  std::uint64_t none = 0;
  state.trip_answered_by.compare_exchange_strong(none, serial);
}

void note_stalled_navigation(const navigation::Url& url, const webview::AppHandle& app, const ProbeContext& context) {
  if (!on_site(url, context.settings)) return;
  // An answer that came after all (a late report) keeps its page.
  if (CurrentLoad::unpack(context.state->current_load.load()).progress == LoadProgress::answered) return;
  no_answer_from_site(app, context, "no response from the site");
}

bool note_unreachable_navigation(const navigation::Url& url, const webview::AppHandle& app,
                                 const ProbeContext& context) {
  if (!on_site(url, context.settings)) return false;
  diagnostics::log_line("the site did not answer (" + navigation::loggable_origin(url) + "): showing the offline page");
  // A probe that fails after this sees an overdue load; one that already
  // failed during it makes this fallback a probe's.
  const LoadProgress before = advance_current_load(
      *context.state, [](LoadProgress p) { return p == LoadProgress::local ? p : LoadProgress::overdue; });
  try {
    // The engine's failure alone is no probe's: the fallback time is not
    // recorded, so a quick return from the offline page keeps probes on.
    show_offline_page(app, context, before == LoadProgress::probe_failed);
  } catch (...) {
    // A navigation that cannot be asked for leaves the engine's error page.
    return false;
  }
  return true;
}

namespace {

// The body of the check made when the offline page is shown.
void check_network(const navigation::Url& shown, std::uint64_t serial, const webview::AppHandle& app,
                   const ProbeContext& context) noexcept {
  ConnectivityState& state = *context.state;
  try {
    const OfflineNotes told = read_offline_notes(shown);
    OfflineNotes found = told;
    found.via_proxy = site_proxy(context).has_value();
    if (told.sign_in.empty() && context.seams.find_sign_in) {
      auto sign_in = context.seams.find_sign_in();
      if (sign_in && *sign_in) {
        found.sign_in = **sign_in;
        diagnostics::log_line("the network asks for a sign-in first: showing the offline page with its sign-in page");
      } else if (!sign_in && build::test_event_log) {
        diagnostics::log_line("sign-in check: " + sign_in.error().message);
      }
    }
    state.network_check_in_flight.exchange(false);
    if (found == told) return;
    // Only the page it was asked for: a window that has moved on since keeps
    // what it shows.
    if (CurrentLoad::unpack(state.current_load.load()).serial != serial) return;
    auto window = app.get_window(webview::main_window_label);
    if (!window) return;
    if constexpr (build::test_event_log)
      diagnostics::log_line(std::string("offline page: shown again, noting ") +
                            (found.via_proxy ? "a proxy" : "no proxy") +
                            (found.sign_in.empty() ? "" : " and a sign-in page"));
    window->navigate(offline_address(context.settings, found));
  } catch (...) {
    // Nothing may escape the thread; the offline page stays as it was shown.
    state.network_check_in_flight.exchange(false);
  }
}

}  // namespace

void note_offline_page_shown(const navigation::Url& url, const webview::AppHandle& app, const ProbeContext& context) {
  ConnectivityState& state = *context.state;
  if (!is_offline_page(url, context.settings)) return;
  if (state.network_check_in_flight.exchange(true)) return;
  const std::uint64_t serial = CurrentLoad::unpack(state.current_load.load()).serial;
  const bool started = context.seams.start_thread && context.seams.start_thread([url, serial, app, context] {
    check_network(url, serial, app, context);
  });
  if (!started) state.network_check_in_flight.exchange(false);
}

void probe_connectivity(const webview::AppHandle& app, const ProbeContext& context) noexcept {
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
    // A page that was answered stays whatever the probe finds (a service
    // worker's copy, a proxy the probe cannot pass); one still on its way is
    // decided when its answer comes or does not.
    const LoadProgress progress = advance_current_load(
        state, [](LoadProgress p) { return p == LoadProgress::waiting ? LoadProgress::probe_failed : p; });
    const std::string what = "connectivity probe: " + context.settings.site_host + " port " +
                             std::to_string(context.settings.site_port) + " cannot be reached" +
                             (state.probe_via_proxy.load() ? " through the proxy" : "") + "; ";
    switch (progress) {
      case LoadProgress::answered:
        diagnostics::log_line(what + "the page on screen was answered and stays");
        return;
      case LoadProgress::waiting:
      case LoadProgress::probe_failed:
        diagnostics::log_line(what + "waiting for the page's answer");
        return;
      case LoadProgress::local:
      case LoadProgress::overdue:
        break;
    }
    diagnostics::log_line(what + "showing the offline page");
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
