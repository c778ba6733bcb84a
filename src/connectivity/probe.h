// The connectivity probe and its bookkeeping. The navigation policy reports
// every navigation it allows; a navigation to the service site that does not
// leave a local page starts one background TCP probe of the site, and when
// the site cannot be reached the main window is sent to the offline page.
//
// On a network whose web traffic goes through a proxy (the web view's own
// configuration, asked through the proxy lookup), the probe asks that proxy
// for a tunnel to the site instead of connecting directly, and the offline
// page is told so in its address: there the browser's own "no network" flag
// does not tell whether the service can be reached.
//
// Whenever the window arrives at the offline page, the native side also asks
// the network, off the main thread, whether it wants the person to sign in
// first (a crew-internet sign-in page), and tells the offline page that too.
//
// The resolver, the connect, the proxy lookup and tunnel, the sign-in check,
// the clock and the thread start come in as seams (ProbeSeams), so the whole
// algorithm runs against fakes in tests; system_probe.h gives the real ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectivity/state.h"
#include "error.h"
#include "navigation/policy.h"
#include "navigation/url.h"
#include "net/proxy.h"
#include "platform/probe.h"
#include "webview/window_handle.h"

namespace tw::connectivity {

inline constexpr std::size_t max_probe_addresses = 4;
inline constexpr std::chrono::milliseconds probe_connect_timeout = std::chrono::seconds(6);
// A return from the offline page to the site within this many seconds
// (inclusive) of the fallback turns probes off for the run.
inline constexpr std::uint64_t reentry_window_seconds = 14;
inline constexpr std::string_view offline_page_path = "/offline/index.html";
// A top-frame load of the site that has had no response for this long is
// probed: a link that is lost rather than refused makes connects hang, and
// the web engine would wait minutes before it gives up.
inline constexpr std::chrono::milliseconds stall_probe_delay = std::chrono::seconds(3);

struct ProbeSeams {
  // The wall clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Blocking name resolution (platform::resolve_tcp).
  std::function<Result<std::vector<platform::SocketAddress>>(std::string_view host, std::uint16_t port)> resolve;
  // One TCP connect with a time-out (platform::connect_tcp).
  std::function<Result<void>(const platform::SocketAddress& address, std::chrono::milliseconds timeout)> connect;
  // Runs the body on a new thread that nobody waits for. Returns false, without
  // running the body, when no thread can be started. Must not throw.
  std::function<bool(std::function<void()> body)> start_thread;
  // Which proxies the web view uses for an address (platform::lookup_proxies);
  // none: every check goes directly.
  net::ProxyLookup proxies{};
  // Whether a proxy opens a tunnel to host and port within the time-out (net::open_tunnel).
  std::function<Result<void>(std::string_view proxy, std::string_view host, std::uint16_t port,
                             std::chrono::milliseconds timeout)>
      tunnel{};
  // Whether the network asks the person to sign in first: the sign-in page's
  // address, nothing, or an error when it could not be told (net::find_sign_in_page).
  std::function<Result<std::optional<std::string>>()> find_sign_in{};
};

// What the offline page is told in its address, besides where it is.
struct OfflineNotes {
  bool via_proxy = false;  // "net=proxy": the web view reaches the network through a proxy
  std::string sign_in{};   // "signin=…": the network's sign-in page, empty when none is known
  // "trip=answered": a page was answered since the window last left a local
  // page; the page does not read its return as a trip that came straight back.
  bool trip_answered = false;

  bool operator==(const OfflineNotes&) const = default;
};

struct ProbeSettings {
  std::string site_host;    // the bare site host, without "www."
  std::uint16_t site_port;  // 443 in production
  std::string offline_url;  // the local origin followed by offline_page_path
};

// Everything a probe needs besides the application handle. Cheap enough to
// copy into each probe thread; `state` must outlive every probe.
struct ProbeContext {
  ConnectivityState* state = nullptr;
  ProbeSettings settings;
  ProbeSeams seams;
};

// The offline page's address with these notes.
[[nodiscard]] std::string offline_address(const ProbeSettings& settings, const OfflineNotes& notes);

// The notes an address of the offline page carries; none for any other address.
[[nodiscard]] OfflineNotes read_offline_notes(const navigation::Url& url);

// Whether `url` is the offline page, with or without notes.
[[nodiscard]] bool is_offline_page(const navigation::Url& url, const ProbeSettings& settings);

// The settings of this build for a local origin ("scheme://host", no slash).
// Fails with a message that begins "offline url" and names the address when
// the offline page's address cannot be formed from it, a defect of the build.
[[nodiscard]] Result<ProbeSettings> probe_settings(std::string_view local_origin);

// The policy allowed a navigation to the local origin. It becomes the
// window's current navigation.
void note_local_navigation(ConnectivityState& state);

// The policy allowed a navigation to a non-local address. Clears
// on_local_page and offline_shown_at, and trip_answered_by when it leaves a
// local page; when the window leaves a local page within 14 seconds of a
// fallback, turns probes off; otherwise, for an address of the site
// (navigation::is_site_address), starts a probe
// thread with its own copy of `app` unless probes are off or one is running.
// When the thread cannot be started the probe is dropped and the next site
// navigation may try again. It becomes the window's current navigation, with
// no answer yet. Returns at once; never waits for the network.
void note_remote_navigation(const navigation::Url& url, const webview::AppHandle& app, const ProbeContext& context);

// Whether an HTTP status is a gateway's (such as a ship's proxy) that could
// not reach the service behind it: 502 and 504. Every other status,
// 503 included, is the service's own answer.
[[nodiscard]] bool gateway_could_not_reach(int http_status);

// The window's current top-frame navigation to `url`, allowed by the policy,
// was answered: its page is committed in the window, from the network, a
// proxy, the engine's cache or the site's own service worker. `http_status`
// is the main resource's status, 0 where there is none. A failed probe leaves
// an answered page on screen, and one that failed while the page was still
// on its way is forgotten. A page of the site answered with a gateway's 502
// or 504 counts as no answer: it is probed like a stalled load. A local page
// stays what it is. Any other answer makes the trip answered (trip_answered_by),
// and a gateway's status reported after an earlier answer of the same
// navigation takes that back.
void note_answered_navigation(const navigation::Url& url, int http_status, const webview::AppHandle& app,
                              const ProbeContext& context);

// A top-frame navigation to `url`, allowed by the policy, has had no response
// for stall_probe_delay. For an address on the site host: when a probe has
// already failed during this navigation, sends the window "main" to the
// offline page now; otherwise starts a probe (unless probes are off or one is
// running), whether or not the window came from a local page, whose failure
// then shows the offline page. Leaves on_local_page alone.
void note_stalled_navigation(const navigation::Url& url, const webview::AppHandle& app, const ProbeContext& context);

// A top-frame load of `url`, allowed by the policy, failed before any response
// (refused, reset, timed out, no such host). For an address on the site host,
// sends the window "main" to the offline page and returns true: the engine's
// own error page is not to be shown. Returns false for any other address.
// When a probe had already failed during this navigation, the fallback time
// is recorded as a probe's would be.
bool note_unreachable_navigation(const navigation::Url& url, const webview::AppHandle& app,
                                 const ProbeContext& context);

// The window arrived at the offline page `url` (the policy allowed it). Off
// the main thread, one check at a time: asks the proxy lookup whether the
// site is reached through a proxy and, unless the address already names a
// sign-in page, whether the network asks for a sign-in. When that adds to or
// changes what the address says, and the window is still on that page, shows
// the offline page again with the notes. Returns at once.
void note_offline_page_shown(const navigation::Url& url, const webview::AppHandle& app, const ProbeContext& context);

// The body of a probe thread: when the lookup gives a proxy for the site, asks
// it for a tunnel to the site with a 6-second limit; otherwise resolves the
// site, tries its first four
// addresses in resolver order with a 6-second connect each, and clears
// probe_in_flight. When none connects, what happens depends on the window's
// current navigation: a page that was answered stays; one still waiting for
// its answer is decided when that answer comes (it stays) or does not
// (note_stalled_navigation, note_unreachable_navigation); otherwise (a local
// page, or a load that is overdue), when the window "main" exists, stores the
// time in offline_shown_at and navigates that window to the offline page,
// noting a proxy when the check went through one, and an answered trip.
void probe_connectivity(const webview::AppHandle& app, const ProbeContext& context) noexcept;

// The portable thread start: a detached std::thread, false when it cannot be made.
[[nodiscard]] bool start_detached_thread(std::function<void()> body) noexcept;

}  // namespace tw::connectivity
