#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "connectivity/probe.h"
#include "connectivity/state.h"
#include "navigation/policy.h"

namespace tw::connectivity {
namespace {

using namespace std::chrono_literals;
using platform::AddressFamily;
using platform::SocketAddress;
using Clock = std::chrono::system_clock;

constexpr std::string_view local_origin = "tidewise://tidewise.localhost";
constexpr std::string_view offline_url = "tidewise://tidewise.localhost/offline/index.html";
constexpr std::uint64_t start_seconds = 1'700'000'000;

// Address number n, as the fake resolver hands it out and the fake connect reads it back.
SocketAddress address(int n, AddressFamily family = AddressFamily::ipv4) {
  return {family, {static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)}};
}
int number_of(const SocketAddress& a) { return a.bytes[0] | (a.bytes[1] << 8); }

std::vector<SocketAddress> addresses(int count) {
  std::vector<SocketAddress> list;
  for (int i = 0; i < count; ++i) list.push_back(address(i));
  return list;
}

// The world around one probe: a clock, a resolver, a network, threads that
// run only when the test says so, and a main window that records navigations.
// Navigations go through the real navigation policy, as in the program.
class World {
 public:
  World() {
    context_.state = &state;
    context_.settings = {.site_host = "tidewise.example", .site_port = 443, .offline_url = std::string(offline_url)};
    context_.seams = {
        .now = [this] { return clock; },
        .resolve = [this](std::string_view host, std::uint16_t port) -> Result<std::vector<SocketAddress>> {
          resolved_with.emplace_back(std::string(host), port);
          return resolver_answer;
        },
        .connect = [this](const SocketAddress& a, std::chrono::milliseconds timeout) -> Result<void> {
          tried.push_back(number_of(a));
          waits.push_back(timeout);
          if (reachable.contains(number_of(a))) return {};
          return fail(connect_error, "unreachable");
        },
        .start_thread =
            [this](std::function<void()> body) {
              ++thread_starts;
              if (!threads_available) return false;
              pending.push_back(std::move(body));
              return true;
            },
        .proxies = [this](std::string_view url) -> Result<std::vector<std::string>> {
          looked_up.emplace_back(url);
          return proxy_answer;
        },
        .tunnel = [this](std::string_view proxy, std::string_view host, std::uint16_t port,
                         std::chrono::milliseconds timeout) -> Result<void> {
          tunnels.push_back(std::string(proxy) + " " + std::string(host) + ":" + std::to_string(port));
          waits.push_back(timeout);
          if (tunnel_opens) return {};
          return fail(ErrorKind::network, "the proxy answered 503");
        },
        .find_sign_in = [this]() -> Result<std::optional<std::string>> {
          ++sign_in_checks;
          return sign_in_answer;
        },
    };
    app_ = webview::AppHandle([this](std::string_view label) -> std::optional<webview::WindowHandle> {
      if (!window_open || label != "main") return std::nullopt;
      return webview::WindowHandle([this](std::string url) { window_navigations.push_back(std::move(url)); });
    });
    policy_ = navigation::build_navigation_policy("tidewise", "tidewise.localhost");
    policy_.allowed_hosts = {"tidewise.example", "www.tidewise.example", "tidewise-backend.example",
                             "checkout.payments.example", "api.payments.example"};
  }

  // One navigation of the main window, as the engine reports it to the policy.
  bool go(std::string_view url) {
    const navigation::NavigationEffects effects{
        .note_local_navigation = [this] { note_local_navigation(state); },
        .note_remote_navigation = [this](const navigation::Url& u) { note_remote_navigation(u, app_, context_); },
        .open_externally = [](std::string_view) {},
    };
    return navigation::apply_navigation(navigation::decide_navigation(url, policy_), effects);
  }

  // What the window's engine reports of its current top-frame load.
  void answered(std::string_view url, int http_status = 200) {
    note_answered_navigation(parsed(url), http_status, app_, context_);
  }
  void no_answer_yet(std::string_view url) { note_stalled_navigation(parsed(url), app_, context_); }
  bool load_failed(std::string_view url) { return note_unreachable_navigation(parsed(url), app_, context_); }
  // The window arrives at a page, and the wiring tells the offline page's check.
  void arrive(std::string_view url) {
    ASSERT_TRUE(go(url));
    note_offline_page_shown(parsed(url), app_, context_);
  }

  static navigation::Url parsed(std::string_view url) {
    auto u = navigation::parse_url(url);
    EXPECT_TRUE(u) << url;
    return u ? *u : navigation::Url{};
  }

  // Runs the oldest probe thread to its end.
  void run_probe() {
    ASSERT_FALSE(pending.empty()) << "no probe was started";
    auto body = std::move(pending.front());
    pending.erase(pending.begin());
    body();
  }

  void at(std::uint64_t seconds) { clock = Clock::time_point(std::chrono::seconds(seconds)); }
  void at(Clock::time_point t) { clock = t; }

  ConnectivityState state;
  Clock::time_point clock = Clock::time_point(std::chrono::seconds(start_seconds));
  Result<std::vector<SocketAddress>> resolver_answer = addresses(2);
  std::set<int> reachable = {0};
  ErrorKind connect_error = ErrorKind::network;
  bool threads_available = true;
  bool window_open = true;

  // The web view's proxies for every address, the proxy's tunnels, the network's sign-in page.
  Result<std::vector<std::string>> proxy_answer = std::vector<std::string>{"direct://"};
  bool tunnel_opens = true;
  Result<std::optional<std::string>> sign_in_answer = std::optional<std::string>{};

  std::vector<std::pair<std::string, std::uint16_t>> resolved_with;
  std::vector<std::string> looked_up;
  std::vector<std::string> tunnels;
  int sign_in_checks = 0;
  std::vector<int> tried;
  std::vector<std::chrono::milliseconds> waits;
  int thread_starts = 0;
  std::vector<std::function<void()>> pending;
  std::vector<std::string> window_navigations;

  ProbeContext& context() { return context_; }
  webview::AppHandle& app() { return app_; }

 private:
  ProbeContext context_;
  webview::AppHandle app_;
  navigation::NavigationPolicy policy_;
};

constexpr std::string_view boot_page = "tidewise://tidewise.localhost/index.html";
constexpr std::string_view site = "https://tidewise.example/app/";
constexpr std::string_view site_other = "https://tidewise.example/app/exams";

// The window is on the site, having left the boot page.
void settle_on_site(World& w) {
  ASSERT_TRUE(w.go(boot_page));
  ASSERT_TRUE(w.go(site));
}

// A probe fails and the window is sent to the offline page, which loads.
void fall_back(World& w) {
  w.reachable.clear();
  ASSERT_TRUE(w.go(site_other));
  w.no_answer_yet(site_other);
  w.run_probe();
  ASSERT_EQ(w.window_navigations.size(), 1u);
  ASSERT_TRUE(w.go(w.window_navigations.back()));
}

TEST(Connectivity, LeavingTheBootPageStartsNoProbeTheNextSiteNavigationDoes) {
  World w;
  ASSERT_TRUE(w.go(boot_page));
  EXPECT_TRUE(w.state.on_local_page.load());
  ASSERT_TRUE(w.go(site));
  EXPECT_EQ(w.thread_starts, 0);
  EXPECT_FALSE(w.state.on_local_page.load());
  EXPECT_FALSE(w.state.probe_in_flight.load());

  ASSERT_TRUE(w.go(site_other));
  EXPECT_EQ(w.thread_starts, 1);
  EXPECT_TRUE(w.state.probe_in_flight.load());
  w.run_probe();
  EXPECT_FALSE(w.state.probe_in_flight.load());
  // The bare host and the build's port, whatever the navigation named.
  ASSERT_EQ(w.resolved_with.size(), 1u);
  EXPECT_EQ(w.resolved_with[0], std::make_pair(std::string("tidewise.example"), std::uint16_t{443}));
  EXPECT_TRUE(w.window_navigations.empty());
}

TEST(Connectivity, OneProbeAtATime) {
  World w;
  settle_on_site(w);
  ASSERT_TRUE(w.go(site_other));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.go(i % 2 ? site : "https://www.tidewise.example/app/"));
  EXPECT_EQ(w.thread_starts, 1);
  w.run_probe();
  ASSERT_TRUE(w.go(site));
  EXPECT_EQ(w.thread_starts, 2);
  w.run_probe();
  EXPECT_TRUE(w.pending.empty());
}

TEST(Connectivity, SiteHostsStartProbesOtherAllowedAddressesDoNot) {
  const std::pair<std::string_view, bool> rows[] = {
      {"https://tidewise.example/app/", true},
      {"https://www.tidewise.example/app/", true},
      {"https://TIDEWISE.EXAMPLE:8443/app/", true},
      {"https://tidewise-backend.example/rest/v1/", false},
      {"https://checkout.payments.example/pay/1", false},
      {"https://api.payments.example/v1/", false},
      {"about:blank", false},
      {"blob:https://tidewise.example/1f2e", false},
      {"data:text/html,<p>x</p>", false},
  };
  for (const auto& [url, probes] : rows) {
    SCOPED_TRACE(url);
    World w;
    settle_on_site(w);
    ASSERT_TRUE(w.go(url));
    EXPECT_EQ(w.thread_starts, probes ? 1 : 0);
  }
}

TEST(Connectivity, NonSiteNavigationsClearBothValues) {
  for (std::string_view url :
       {"https://tidewise-backend.example/rest/v1/", "https://checkout.payments.example/pay/1",
        "https://api.payments.example/v1/", "about:blank", "blob:https://tidewise.example/1f", "data:,x"}) {
    SCOPED_TRACE(url);
    // Leaving the offline page long after the fallback.
    World w;
    settle_on_site(w);
    fall_back(w);
    ASSERT_TRUE(w.state.on_local_page.load());
    ASSERT_NE(w.state.offline_shown_at.load(), 0u);
    w.at(start_seconds + 100);
    ASSERT_TRUE(w.go(url));
    EXPECT_FALSE(w.state.on_local_page.load());
    EXPECT_EQ(w.state.offline_shown_at.load(), 0u);
    EXPECT_FALSE(w.state.probe_disabled.load());
    EXPECT_EQ(w.thread_starts, 1);  // only the one that failed

    // And from a page that is not local.
    w.state.offline_shown_at.exchange(start_seconds);
    ASSERT_TRUE(w.go(url));
    EXPECT_EQ(w.state.offline_shown_at.load(), 0u);
    EXPECT_EQ(w.thread_starts, 1);
  }
}

TEST(Connectivity, ResolutionFailureFallsBackAtOnce) {
  World w;
  settle_on_site(w);
  w.resolver_answer = fail(ErrorKind::network, "no such host");
  ASSERT_TRUE(w.go(site_other));
  w.no_answer_yet(site_other);
  w.at(start_seconds + 7);
  w.run_probe();
  EXPECT_TRUE(w.tried.empty());
  EXPECT_EQ(w.window_navigations, std::vector<std::string>{std::string(offline_url)});
  EXPECT_EQ(w.state.offline_shown_at.load(), start_seconds + 7);
  EXPECT_FALSE(w.state.probe_in_flight.load());
  // The offline page itself passes the policy as a local page.
  EXPECT_TRUE(w.go(w.window_navigations[0]));
  EXPECT_TRUE(w.state.on_local_page.load());
}

TEST(Connectivity, AddressListsOfAnySize) {
  struct Row {
    const char* what;
    std::vector<SocketAddress> list;
    std::set<int> reachable;
    std::vector<int> tried;
    bool falls_back;
  };
  std::vector<SocketAddress> mixed = {address(0, AddressFamily::other), address(1, AddressFamily::other),
                                      address(2, AddressFamily::ipv6)};
  std::vector<SocketAddress> late = {address(0, AddressFamily::other), address(1, AddressFamily::other),
                                     address(2, AddressFamily::other), address(3, AddressFamily::other), address(4)};
  const Row rows[] = {
      {"empty list", {}, {}, {}, true},
      {"six unreachable: four tried", addresses(6), {}, {0, 1, 2, 3}, true},
      {"hundreds unreachable: four tried", addresses(700), {}, {0, 1, 2, 3}, true},
      {"first fails, second connects", addresses(6), {1}, {0, 1}, false},
      {"fourth connects", addresses(6), {3}, {0, 1, 2, 3}, false},
      {"only the fifth would connect", addresses(6), {4}, {0, 1, 2, 3}, true},
      {"first connects", addresses(300), {0, 1}, {0}, false},
      {"unexpected families are skipped", mixed, {2}, {2}, false},
      {"unexpected families count among the four", late, {4}, {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    World w;
    settle_on_site(w);
    w.resolver_answer = row.list;
    w.reachable = row.reachable;
    ASSERT_TRUE(w.go(site_other));
    w.no_answer_yet(site_other);
    w.run_probe();
    EXPECT_EQ(w.tried, row.tried);
    for (auto wait : w.waits) EXPECT_EQ(wait, 6000ms);
    EXPECT_EQ(w.window_navigations.size(), row.falls_back ? 1u : 0u);
    EXPECT_EQ(w.state.offline_shown_at.load(), row.falls_back ? start_seconds : 0u);
    EXPECT_FALSE(w.state.probe_in_flight.load());
  }
}

TEST(Connectivity, SocketsThatCannotBeCreatedFailTheirAttempt) {
  World w;
  settle_on_site(w);
  w.resolver_answer = addresses(3);
  w.reachable.clear();
  w.connect_error = ErrorKind::io;
  ASSERT_TRUE(w.go(site_other));
  w.no_answer_yet(site_other);
  w.run_probe();
  EXPECT_EQ(w.tried, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(w.window_navigations.size(), 1u);
}

TEST(Connectivity, ReturningToTheSiteSoonAfterAFallbackTurnsProbesOff) {
  struct Row {
    std::int64_t seconds_after_fallback;
    bool disables;
  };
  const Row rows[] = {{0, true}, {10, true}, {14, true}, {15, false}, {3600, false}, {-50, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seconds_after_fallback);
    World w;
    settle_on_site(w);
    fall_back(w);
    w.at(static_cast<std::uint64_t>(static_cast<std::int64_t>(start_seconds) + row.seconds_after_fallback));
    w.reachable = {0};  // the connection is back
    ASSERT_TRUE(w.go(site));
    EXPECT_EQ(w.state.probe_disabled.load(), row.disables);
    EXPECT_EQ(w.state.offline_shown_at.load(), 0u);
    EXPECT_EQ(w.thread_starts, 1) << "leaving the offline page starts no probe";

    ASSERT_TRUE(w.go(site_other));
    ASSERT_TRUE(w.go(site));
    EXPECT_EQ(w.thread_starts, row.disables ? 1 : 2);
  }
}

TEST(Connectivity, ProbesStayOffForTheRun) {
  World w;
  settle_on_site(w);
  fall_back(w);
  ASSERT_TRUE(w.go(site));
  ASSERT_TRUE(w.state.probe_disabled.load());
  for (std::string_view url : {boot_page, site, site_other, offline_url, site, site_other}) ASSERT_TRUE(w.go(url));
  EXPECT_TRUE(w.state.probe_disabled.load());
  EXPECT_EQ(w.thread_starts, 1);
}

TEST(Connectivity, NoWindowNoNavigationNoTimestamp) {
  World w;
  settle_on_site(w);
  w.reachable.clear();
  ASSERT_TRUE(w.go(site_other));
  w.no_answer_yet(site_other);
  w.window_open = false;
  w.run_probe();
  EXPECT_TRUE(w.window_navigations.empty());
  EXPECT_EQ(w.state.offline_shown_at.load(), 0u);
  EXPECT_FALSE(w.state.probe_in_flight.load());
}

TEST(Connectivity, AClockBefore1970StoresZeroWhichIsNoFallback) {
  World w;
  settle_on_site(w);
  w.at(Clock::time_point(-86400s));
  fall_back(w);
  EXPECT_EQ(w.state.offline_shown_at.load(), 0u);
  ASSERT_TRUE(w.go(site));
  EXPECT_FALSE(w.state.probe_disabled.load());
}

TEST(Connectivity, AThreadThatCannotStartLeavesNoProbeBehind) {
  World w;
  settle_on_site(w);
  w.threads_available = false;
  ASSERT_TRUE(w.go(site_other));
  EXPECT_EQ(w.thread_starts, 1);
  EXPECT_FALSE(w.state.probe_in_flight.load());
  EXPECT_TRUE(w.resolved_with.empty());
  EXPECT_TRUE(w.window_navigations.empty());

  w.threads_available = true;
  ASSERT_TRUE(w.go(site));
  EXPECT_EQ(w.thread_starts, 2);
  EXPECT_TRUE(w.state.probe_in_flight.load());

  // An empty thread seam counts as no thread.
  World bare;
  settle_on_site(bare);
  bare.context().seams.start_thread = nullptr;
  ASSERT_TRUE(bare.go(site_other));
  EXPECT_FALSE(bare.state.probe_in_flight.load());
}

TEST(Connectivity, ASeamThatThrowsCountsAsAFailedProbe) {
  World w;
  settle_on_site(w);
  w.context().seams.resolve = [](std::string_view, std::uint16_t) -> Result<std::vector<SocketAddress>> {
    throw std::bad_alloc();
  };
  ASSERT_TRUE(w.go(site_other));
  w.no_answer_yet(site_other);
  w.run_probe();
  EXPECT_FALSE(w.state.probe_in_flight.load());
  EXPECT_EQ(w.window_navigations.size(), 1u);
}

TEST(Connectivity, ARealThreadRunsTheProbe) {
  World w;
  settle_on_site(w);
  w.reachable.clear();
  // Shared with the probe thread, which may still hold its copies after the test has its answer.
  struct Seen {
    std::promise<std::string> navigation;
  };
  auto seen = std::make_shared<Seen>();
  auto done = seen->navigation.get_future();
  auto app = webview::AppHandle([seen](std::string_view) -> std::optional<webview::WindowHandle> {
    return webview::WindowHandle([seen](std::string url) { seen->navigation.set_value(std::move(url)); });
  });
  auto context = w.context();
  context.seams.start_thread = [](std::function<void()> body) { return start_detached_thread(std::move(body)); };
  auto url = navigation::parse_url(site_other);
  ASSERT_TRUE(url);
  // The site load the window is on has had no answer for a while.
  note_stalled_navigation(*url, app, context);
  EXPECT_EQ(done.get(), offline_url);
  EXPECT_EQ(w.state.offline_shown_at.load(), start_seconds);
  EXPECT_FALSE(w.state.probe_in_flight.load());
}

TEST(Connectivity, ConcurrentNavigationsStartOneProbe) {
  ConnectivityState state;
  std::atomic<int> starts{0};
  ProbeContext context{.state = &state,
                       .settings = {.site_host = "tidewise.example", .site_port = 443, .offline_url = ""},
                       .seams = {.now = [] { return Clock::now(); },
                                 .resolve = nullptr,
                                 .connect = nullptr,
                                 .start_thread =
                                     [&starts](std::function<void()>) {
                                       ++starts;
                                       return true;  // a probe that never ends
                                     }}};
  auto url = navigation::parse_url(site);
  ASSERT_TRUE(url);
  const webview::AppHandle app;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) note_remote_navigation(*url, app, context);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(starts.load(), 1);
}

TEST(UnixSeconds, WholeSecondsSince1970) {
  const std::pair<Clock::time_point, std::uint64_t> rows[] = {
      {Clock::time_point{}, 0},
      {Clock::time_point(999ms), 0},
      {Clock::time_point(1999ms), 1},
      {Clock::time_point(1'700'000'000'500ms), 1'700'000'000},
      {Clock::time_point(-1ms), 0},
      {Clock::time_point(-1s), 0},
      {Clock::time_point(-86400s * 365 * 100), 0},
      {Clock::time_point::min(), 0},
  };
  for (const auto& [t, seconds] : rows) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(unix_seconds(t), seconds);
  }
  EXPECT_GT(unix_seconds(std::chrono::system_clock::now()), 1'600'000'000u);
}

TEST(ProbeSettings, OfflinePageOnTheLocalOrigin) {
  auto settings = probe_settings(local_origin);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->offline_url, offline_url);
  EXPECT_EQ(settings->site_host, build::site_host);
  EXPECT_EQ(settings->site_port, build::site_port);
  auto windows = probe_settings("http://tidewise.localhost");
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->offline_url, "http://tidewise.localhost/offline/index.html");
  for (std::string_view bad : {"", "tidewise.localhost", "tidewise://tidewise.localhost/", "http://", "http://a b"}) {
    SCOPED_TRACE(bad);
    auto refused = probe_settings(bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("offline url: \"")) << refused.error().message;
  }
}

TEST(ConnectivityState, StartsClearedAndIsOnePerProcess) {
  ConnectivityState fresh;
  EXPECT_FALSE(fresh.on_local_page.load());
  EXPECT_EQ(fresh.offline_shown_at.load(), 0u);
  EXPECT_FALSE(fresh.probe_in_flight.load());
  EXPECT_FALSE(fresh.probe_disabled.load());
  EXPECT_EQ(&process_state(), &process_state());
  note_local_navigation(process_state());
  EXPECT_TRUE(process_state().on_local_page.load());
}

}  // namespace
}  // namespace tw::connectivity

namespace tw::connectivity {
namespace {

navigation::Url parsed(std::string_view text) { return *navigation::parse_url(text); }

TEST(ConnectivityStall, AStalledSiteLoadIsProbedEvenWhenItLeftALocalPage) {
  World w;
  w.reachable.clear();
  ASSERT_TRUE(w.go(boot_page));
  ASSERT_TRUE(w.go(site));  // leaving the boot page: no probe of its own
  EXPECT_EQ(w.thread_starts, 0);
  note_stalled_navigation(parsed(site), w.app(), w.context());
  ASSERT_EQ(w.thread_starts, 1);
  // A second stall while that probe runs starts nothing.
  note_stalled_navigation(parsed(site_other), w.app(), w.context());
  EXPECT_EQ(w.thread_starts, 1);
  w.run_probe();
  EXPECT_EQ(w.window_navigations, std::vector<std::string>{std::string(offline_url)});
  EXPECT_EQ(w.state.offline_shown_at.load(), start_seconds);
  // The stall changed none of the navigation bookkeeping.
  EXPECT_FALSE(w.state.on_local_page.load());
}

TEST(ConnectivityStall, OnlySiteLoadsAreProbedAndNeverWhenProbesAreOff) {
  struct Case {
    std::string_view url;
    bool disabled;
    int probes;
  };
  const Case cases[] = {
      {"https://tidewise.example/app/", false, 1},
      {"https://www.tidewise.example/app/", false, 1},
      {"https://tidewise-backend.example/x", false, 0},
      {"https://checkout.payments.example/pay", false, 0},
      {"about:blank", false, 0},
      {"https://tidewise.example/app/", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    World w;
    w.state.probe_disabled = c.disabled;
    note_stalled_navigation(parsed(c.url), w.app(), w.context());
    EXPECT_EQ(w.thread_starts, c.probes);
    EXPECT_EQ(w.state.probe_in_flight.load(), c.probes == 1);
  }
}

TEST(ConnectivityUnreachable, AFailedSiteLoadShowsTheOfflinePageWithoutAProbe) {
  struct Case {
    std::string_view url;
    bool window_open;
    bool handled;  // the engine's error page is not to be shown
    bool shown;    // the window was sent to the offline page
  };
  const Case cases[] = {
      {"https://tidewise.example/app/", true, true, true},
      {"https://www.tidewise.example:8443/app/start", true, true, true},
      {"https://tidewise-backend.example/x", true, false, false},
      {"https://api.payments.example/v1", true, false, false},
      {"data:,", true, false, false},
      {"https://tidewise.example/app/", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    World w;
    w.window_open = c.window_open;
    const bool handled = note_unreachable_navigation(parsed(c.url), w.app(), w.context());
    EXPECT_EQ(handled, c.handled);
    EXPECT_EQ(w.window_navigations,
              c.shown ? std::vector<std::string>{std::string(offline_url)} : std::vector<std::string>{});
    EXPECT_EQ(w.thread_starts, 0);
    // The engine's failure is not a probe's fallback: a quick return from the
    // offline page keeps probes on.
    EXPECT_EQ(w.state.offline_shown_at.load(), 0u);
  }
}

// One report of the engine or the probe, or a move of the window, in the
// order the window meets them.
enum class Step {
  answer_0,  // the first bytes, before the status is known (WebView2)
  answer_200,
  answer_502,
  answer_503,
  answer_504,
  no_answer,
  load_fails,
  probe_fails,
  go_site,
  go_other,
  go_offline,
};

// Plays `steps` on a window whose current navigation is `current`: answers,
// stalls and failures are reported for the current navigation.
void play(World& w, std::string current, const std::vector<Step>& steps) {
  for (Step step : steps) {
    switch (step) {
      case Step::answer_0:
        w.answered(current, 0);
        break;
      case Step::answer_200:
        w.answered(current, 200);
        break;
      case Step::answer_502:
        w.answered(current, 502);
        break;
      case Step::answer_503:
        w.answered(current, 503);
        break;
      case Step::answer_504:
        w.answered(current, 504);
        break;
      case Step::no_answer:
        w.no_answer_yet(current);
        break;
      case Step::load_fails:
        EXPECT_TRUE(w.load_failed(current));
        break;
      case Step::probe_fails:
        w.run_probe();
        break;
      case Step::go_site:
        ASSERT_TRUE(w.go(current = site));
        break;
      case Step::go_other:
        ASSERT_TRUE(w.go(current = site_other));
        break;
      case Step::go_offline:
        ASSERT_TRUE(w.go(current = offline_url));
        break;
    }
  }
}

// What a failed probe does depends on the window's current navigation: a page
// that was answered (network, proxy, engine cache, the site's own service
// worker) stays; one that has no answer goes to the offline page.
TEST(ConnectivityAnswered, AFailedProbeMovesTheWindowOnlyWhileItsNavigationHasNoAnswer) {
  using enum Step;
  struct Row {
    const char* what;
    std::vector<Step> steps;  // after a move within the site (a probe starts)
    std::size_t offline_pages;
    bool fallback_recorded;
  };
  const Row rows[] = {
      {"answered, then the probe fails: the page stays", {answer_200, probe_fails}, 0, false},
      {"the probe fails first, then the service worker answers", {probe_fails, answer_200}, 0, false},
      {"...and a late stall report changes nothing", {probe_fails, answer_200, no_answer}, 0, false},
      {"503 is the service's own answer", {answer_503, probe_fails}, 0, false},
      {"no answer after the probe failed", {probe_fails, no_answer}, 1, true},
      {"no answer before the probe failed", {no_answer, probe_fails}, 1, true},
      {"the probe fails, then the load fails", {probe_fails, load_fails}, 1, true},
      {"the load fails, then the probe", {load_fails, probe_fails}, 2, true},
      {"a gateway's 502, then the probe fails", {answer_502, probe_fails}, 1, true},
      {"the probe fails, then a gateway's 504", {probe_fails, answer_504}, 1, true},
      {"a gateway's 502 after the page began to load", {answer_200, answer_502, probe_fails}, 1, true},
      {"a newer move, answered", {go_site, answer_200, probe_fails}, 0, false},
      {"a newer move, waiting: decided on its own", {answer_200, go_site, probe_fails}, 0, false},
      {"...which then has no answer", {answer_200, go_site, probe_fails, no_answer}, 1, true},
      {"on a local page: the offline page as ever", {go_offline, probe_fails}, 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    World w;
    settle_on_site(w);
    w.reachable.clear();
    ASSERT_TRUE(w.go(site_other));
    play(w, std::string(site_other), row.steps);
    EXPECT_EQ(w.window_navigations.size(), row.offline_pages);
    // The offline page, with or without its note of an answered trip.
    for (const auto& url : w.window_navigations) EXPECT_EQ(url.substr(0, url.find('?')), offline_url);
    EXPECT_EQ(w.state.offline_shown_at.load(), row.fallback_recorded ? start_seconds : 0u);
    EXPECT_EQ(w.thread_starts, 1) << "one probe in every row";
  }
}

// The offline page is told when the trip that left it was answered (the
// saved copy opened, then a later page failed), so that it does not read the
// return as a hand-over that came straight back; a trip whose own load got
// no answer carries no note, and every trip from a local page starts afresh.
TEST(ConnectivityAnswered, TheOfflinePageLearnsWhetherTheTripFromItWasAnswered) {
  using enum Step;
  struct Row {
    const char* what;
    std::vector<Step> steps;  // from the offline page
    std::vector<std::string> shown;
  };
  const std::string o(offline_url);
  const std::string answered = o + "?trip=answered";
  const Row rows[] = {
      {"the hand-over fails", {go_site, load_fails}, {o}},
      {"the hand-over hangs and the probe fails", {go_site, go_other, no_answer, probe_fails}, {o}},
      {"answered, then a later page fails", {go_site, answer_200, go_other, load_fails}, {answered}},
      {"answered, then a later page hangs", {go_site, answer_200, go_other, no_answer, probe_fails}, {answered}},
      {"a gateway's 502 is no answer", {go_site, answer_502, go_other, load_fails}, {o}},
      // WebView2 reports the first bytes (no status yet), then the status.
      {"first bytes, then a gateway's 502", {go_site, answer_0, answer_502, go_other, load_fails}, {o}},
      {"first bytes, then 200", {go_site, answer_0, answer_200, go_other, load_fails}, {answered}},
      {"answered, then a later page's first bytes and 502",
       {go_site, answer_200, go_other, answer_0, answer_502, load_fails},
       {answered}},
      {"the next trip starts afresh",
       {go_site, answer_200, go_other, load_fails, go_offline, go_site, load_fails},
       {answered, o}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    World w;
    settle_on_site(w);
    w.reachable.clear();
    ASSERT_TRUE(w.go(offline_url));
    play(w, std::string(offline_url), row.steps);
    EXPECT_EQ(w.window_navigations, row.shown);
  }
}

TEST(ConnectivityAnswered, GatewayStatusesAreNoAnswerOfTheServiceOthersAre) {
  for (int status : {0, 200, 204, 301, 404, 500, 501, 503, 505, 599}) EXPECT_FALSE(gateway_could_not_reach(status));
  for (int status : {502, 504}) EXPECT_TRUE(gateway_could_not_reach(status));
  // Only the site's pages: another host's gateway error is that host's page.
  World w;
  settle_on_site(w);
  ASSERT_TRUE(w.go("https://checkout.payments.example/pay/1"));
  w.answered("https://checkout.payments.example/pay/1", 502);
  EXPECT_EQ(w.thread_starts, 0);
  // A gateway's answer to a load that left a local page is probed like a stall.
  ASSERT_TRUE(w.go(boot_page));
  ASSERT_TRUE(w.go(site));
  w.answered(site, 504);
  EXPECT_EQ(w.thread_starts, 1);
}

}  // namespace
}  // namespace tw::connectivity

namespace tw::connectivity {
namespace {

// Behind a ship's proxy: the probe asks the proxy the web view uses for a
// tunnel to the site, and never connects directly; direct keeps the sockets.
TEST(ConnectivityProxy, TheProbeGoesWhereTheWebViewGoes) {
  struct Row {
    const char* what;
    Result<std::vector<std::string>> proxies;
    bool tunnel_opens;
    std::vector<std::string> tunnels;
    bool resolves;
    std::string fallback;  // the window's navigation, empty for none
  };
  const std::string noted = std::string(offline_url) + "?net=proxy";
  const Row rows[] = {
      {"a proxy that opens the tunnel",
       std::vector<std::string>{"http://10.0.0.1:3128", "direct://"},
       true,
       {"http://10.0.0.1:3128 tidewise.example:443"},
       false,
       ""},
      {"a proxy that refuses it",
       std::vector<std::string>{"http://10.0.0.1:3128"},
       false,
       {"http://10.0.0.1:3128 tidewise.example:443"},
       false,
       noted},
      {"credentials stay in the address libcurl gets",
       std::vector<std::string>{"http://crew:s3cret@10.0.0.1:3128"},
       true,
       {"http://crew:s3cret@10.0.0.1:3128 tidewise.example:443"},
       false,
       ""},
      {"an FTP proxy is no use: the next entry",
       std::vector<std::string>{"ftp://10.0.0.1:21", "socks5://10.0.0.2:1080"},
       true,
       {"socks5://10.0.0.2:1080 tidewise.example:443"},
       false,
       ""},
      {"direct", std::vector<std::string>{"direct://"}, true, {}, true, std::string(offline_url)},
      {"nothing usable: direct",
       std::vector<std::string>{"ftp://10.0.0.1:21", "not an address"},
       true,
       {},
       true,
       std::string(offline_url)},
      {"a lookup that fails: direct",
       fail(ErrorKind::network, "no configuration"),
       true,
       {},
       true,
       std::string(offline_url)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    World w;
    w.proxy_answer = row.proxies;
    w.tunnel_opens = row.tunnel_opens;
    w.reachable.clear();  // a direct connect never gets through
    settle_on_site(w);
    ASSERT_TRUE(w.go(site_other));
    w.no_answer_yet(site_other);
    w.run_probe();
    EXPECT_EQ(w.looked_up, std::vector<std::string>{"https://tidewise.example/"});
    EXPECT_EQ(w.tunnels, row.tunnels);
    EXPECT_EQ(!w.resolved_with.empty(), row.resolves);
    if (!row.tunnels.empty()) {
      EXPECT_EQ(w.waits, std::vector<std::chrono::milliseconds>{6s});
    }
    EXPECT_EQ(w.window_navigations,
              row.fallback.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.fallback});
    EXPECT_FALSE(w.state.probe_in_flight.load());
  }
}

// The notes the offline page gets in its address read back as they were
// written, whatever the sign-in page's address holds.
TEST(OfflineNotes, WrittenAndReadBack) {
  const ProbeSettings settings{
      .site_host = "tidewise.example", .site_port = 443, .offline_url = std::string(offline_url)};
  const std::pair<OfflineNotes, std::string> rows[] = {
      {{}, std::string(offline_url)},
      {{.via_proxy = true}, std::string(offline_url) + "?net=proxy"},
      {{.sign_in = "http://10.1.1.1/login?next=a&b=c d#x"},
       std::string(offline_url) + "?signin=http%3A%2F%2F10.1.1.1%2Flogin%3Fnext%3Da%26b%3Dc%20d%23x"},
      {{.via_proxy = true, .sign_in = "https://portal.ship/ü"},
       std::string(offline_url) + "?net=proxy&signin=https%3A%2F%2Fportal.ship%2F%C3%BC"},
      {{.trip_answered = true}, std::string(offline_url) + "?trip=answered"},
      {{.via_proxy = true, .sign_in = "http://10.1.1.1/", .trip_answered = true},
       std::string(offline_url) + "?net=proxy&signin=http%3A%2F%2F10.1.1.1%2F&trip=answered"},
  };
  for (const auto& [notes, address] : rows) {
    SCOPED_TRACE(address);
    EXPECT_EQ(offline_address(settings, notes), address);
    auto url = navigation::parse_url(address);
    ASSERT_TRUE(url);
    EXPECT_TRUE(is_offline_page(*url, settings));
    EXPECT_EQ(read_offline_notes(*url), notes);
  }
  for (std::string_view other :
       {"tidewise://tidewise.localhost/index.html", "tidewise://tidewise.localhost/offline/",
        "https://tidewise.example/offline/index.html", "tidewise://other/offline/index.html"}) {
    SCOPED_TRACE(other);
    auto url = navigation::parse_url(other);
    ASSERT_TRUE(url);
    EXPECT_FALSE(is_offline_page(*url, settings));
  }
}

// Arriving at the offline page, the network is asked whether it goes through
// a proxy and whether it wants a sign-in; the page is shown again only when
// that tells it something new, and only if the window is still there.
TEST(OfflinePageCheck, ThePageLearnsWhatTheNetworkIs) {
  struct Row {
    const char* what;
    std::string arrived;  // the offline page's address as the window arrives
    Result<std::vector<std::string>> proxies;
    Result<std::optional<std::string>> sign_in;
    int sign_in_checks;
    std::vector<std::string> navigations;
  };
  const std::string o(offline_url);
  const Row rows[] = {
      {"a direct network, nothing to tell",
       o,
       std::vector<std::string>{"direct://"},
       std::optional<std::string>{},
       1,
       {}},
      {"a proxy the address did not name",
       o,
       std::vector<std::string>{"http://10.0.0.1:3128"},
       std::optional<std::string>{},
       1,
       {o + "?net=proxy"}},
      {"a proxy the address named already",
       o + "?net=proxy",
       std::vector<std::string>{"http://10.0.0.1:3128"},
       std::optional<std::string>{},
       1,
       {}},
      {"the proxy is gone",
       o + "?net=proxy",
       std::vector<std::string>{"direct://"},
       std::optional<std::string>{},
       1,
       {o}},
      {"a sign-in page",
       o,
       std::vector<std::string>{"direct://"},
       std::optional<std::string>{"http://10.9.9.9/login"},
       1,
       {o + "?signin=http%3A%2F%2F10.9.9.9%2Flogin"}},
      {"a sign-in page behind a proxy",
       o,
       std::vector<std::string>{"http://10.0.0.1:3128"},
       std::optional<std::string>{"http://10.9.9.9/login"},
       1,
       {o + "?net=proxy&signin=http%3A%2F%2F10.9.9.9%2Flogin"}},
      {"a sign-in already named is not asked again",
       o + "?signin=http%3A%2F%2F10.9.9.9%2F",
       std::vector<std::string>{"direct://"},
       std::optional<std::string>{"http://10.8.8.8/"},
       0,
       {}},
      {"a check that gets no answer tells nothing",
       o,
       std::vector<std::string>{"direct://"},
       fail(ErrorKind::network, "refused"),
       1,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    World w;
    w.proxy_answer = row.proxies;
    w.sign_in_answer = row.sign_in;
    w.arrive(row.arrived);
    ASSERT_EQ(w.pending.size(), 1u);
    EXPECT_TRUE(w.state.network_check_in_flight.load());
    w.run_probe();
    EXPECT_FALSE(w.state.network_check_in_flight.load());
    EXPECT_EQ(w.sign_in_checks, row.sign_in_checks);
    EXPECT_EQ(w.window_navigations, row.navigations);
    // Showing the page again with its notes asks again, and finds nothing new.
    if (!row.navigations.empty()) {
      w.arrive(row.navigations[0]);
      w.run_probe();
      EXPECT_EQ(w.window_navigations.size(), 1u);
    }
  }
}

TEST(OfflinePageCheck, OneAtATimeOnlyForTheOfflinePageAndNeverOverANewerPage) {
  World w;
  w.proxy_answer = std::vector<std::string>{"http://10.0.0.1:3128"};
  // Other pages are not asked about.
  w.arrive(boot_page);
  w.arrive(site);
  EXPECT_TRUE(w.pending.empty());

  // Two arrivals in a row: one check.
  w.arrive(offline_url);
  w.arrive(offline_url);
  ASSERT_EQ(w.pending.size(), 1u);

  // The window left for the service while the network was asked: it stays there.
  ASSERT_TRUE(w.go(site));
  w.run_probe();
  EXPECT_TRUE(w.window_navigations.empty());

  // No thread: nothing is left in flight, the next arrival may ask.
  w.threads_available = false;
  w.arrive(offline_url);
  EXPECT_FALSE(w.state.network_check_in_flight.load());
  w.threads_available = true;
  w.arrive(offline_url);
  EXPECT_EQ(w.pending.size(), 1u);
}

}  // namespace
}  // namespace tw::connectivity
