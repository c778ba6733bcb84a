#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/crash_recovery.h"
#include "app/window_navigation.h"
#include "platform/windows/webview2_navigation.h"

namespace tw::app {
namespace {

using namespace std::chrono_literals;

// The hooks of the main window against a fake world: probes are recorded
// instead of run, navigations of the window and hand-offs are recorded.
struct Fixture {
  connectivity::ConnectivityState state;
  connectivity::ProbeContext probe;
  navigation::NavigationPolicy policy;
  std::vector<std::string> window_navigations;
  std::vector<std::string> handed_off;
  int probes = 0;
  std::vector<std::function<void()>> probe_threads;  // started, not yet run
  platform::NavigationHooks hooks;

  Fixture() {
    probe.state = &state;
    probe.settings = {.site_host = "tidewise.example",
                      .site_port = 443,
                      .offline_url = "tidewise://tidewise.localhost/offline/index.html"};
    probe.seams.now = [] { return std::chrono::system_clock::time_point(1'700'000'000s); };
    probe.seams.start_thread = [this](std::function<void()> body) {
      probe_threads.push_back(std::move(body));
      return ++probes, true;
    };
    // The site cannot be reached: every probe that runs fails.
    probe.seams.resolve = [](std::string_view, std::uint16_t) -> Result<std::vector<platform::SocketAddress>> {
      return fail(ErrorKind::network, "no such host");
    };
    policy = navigation::build_navigation_policy("tidewise", "tidewise.localhost");
    policy.allowed_hosts = {"tidewise.example", "www.tidewise.example", "tidewise-backend.example",
                            "checkout.payments.example", "api.payments.example"};
    platform::AppHandle app([this](std::string_view) -> std::optional<platform::WindowHandle> {
      return platform::WindowHandle([this](std::string url) { window_navigations.push_back(std::move(url)); });
    });
    auto made =
        window_navigation_hooks(policy, probe, app, [this](std::string_view url) { handed_off.emplace_back(url); });
    EXPECT_TRUE(made);
    hooks = std::move(*made);
  }
};

TEST(WindowNavigation, DecideHasNoEffectApplyHasExactlyTheDecisionsEffect) {
  Fixture f;
  const auto local = f.hooks.decide("tidewise://tidewise.localhost/index.html");
  const auto site = f.hooks.decide("https://tidewise.example/app/");
  const auto other = f.hooks.decide("https://elsewhere.example/?q=1");
  EXPECT_TRUE(f.handed_off.empty());
  EXPECT_FALSE(f.state.on_local_page.load());

  EXPECT_TRUE(f.hooks.apply(local));
  EXPECT_TRUE(f.state.on_local_page.load());
  EXPECT_TRUE(f.hooks.apply(site));  // leaving a local page: no probe
  EXPECT_FALSE(f.state.on_local_page.load());
  EXPECT_EQ(f.probes, 0);
  EXPECT_TRUE(f.hooks.apply(site));  // a move within the site: one probe
  EXPECT_EQ(f.probes, 1);
  EXPECT_FALSE(f.hooks.apply(other));
  EXPECT_EQ(f.handed_off, std::vector<std::string>{"https://elsewhere.example/?q=1"});
  EXPECT_FALSE(f.hooks.content_rules.empty());
  EXPECT_EQ(f.hooks.stall_after, connectivity::stall_probe_delay);
}

TEST(WindowNavigation, StallsAndFailuresOfTheSiteAloneLeadToTheProbeOrTheOfflinePage) {
  struct Case {
    std::string url;
    int probes_after_stall;
    bool unreachable_handled;
  };
  const Case cases[] = {
      {"https://tidewise.example/app/", 1, true},
      {"https://www.tidewise.example/app/start", 1, true},
      {"https://tidewise-backend.example/rest", 0, false},
      {"https://checkout.payments.example/pay", 0, false},
      // Decisions that do not load never stall or fail in the window.
      {"http://tidewise.example/app/", 0, false},
      {"tidewise://tidewise.localhost/offline/index.html", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Fixture f;
    const auto decision = f.hooks.decide(c.url);
    f.hooks.stalled(decision);
    EXPECT_EQ(f.probes, c.probes_after_stall);
    EXPECT_EQ(f.hooks.unreachable(decision), c.unreachable_handled);
    EXPECT_EQ(f.window_navigations.size(), c.unreachable_handled ? 1u : 0u);
    EXPECT_TRUE(f.handed_off.empty());
  }
}

// A new-window request never makes a window: what loads here loads in the one
// window (and is decided again as it starts), what the policy hands over goes
// to the system with exactly its address, and a refusal does nothing.
TEST(WindowNavigation, NewWindowRequestsAreDecidedLikeNavigationsOfTheOneWindow) {
  struct Case {
    std::string url;
    std::optional<std::string> loads_here;
    std::vector<std::string> handed_off;
  };
  const Case cases[] = {
      {"https://tidewise.example/app/lesson?id=3#part", "https://tidewise.example/app/lesson?id=3#part", {}},
      {"https://checkout.payments.example/pay", "https://checkout.payments.example/pay", {}},
      {"tidewise://tidewise.localhost/offline/index.html", "tidewise://tidewise.localhost/offline/index.html", {}},
      {"https://elsewhere.example/page?q=1", std::nullopt, {"https://elsewhere.example/page?q=1"}},
      {"http://tidewise.example/app/", std::nullopt, {"http://tidewise.example/app/"}},
      {"mailto:officer@example.invalid", std::nullopt, {"mailto:officer@example.invalid"}},
      {"file:///etc/passwd", std::nullopt, {}},
      {"javascript:alert(1)", std::nullopt, {}},
      // window.open() without an address: the page shown stays.
      {"about:blank", std::nullopt, {}},
      {"data:text/plain,notes", "data:text/plain,notes", {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Fixture f;
    ASSERT_TRUE(f.hooks.new_window);
    EXPECT_EQ(f.hooks.new_window(c.url), c.loads_here);
    EXPECT_EQ(f.handed_off, c.handed_off);
    // Nothing is noted before the load itself starts (and is applied then).
    EXPECT_FALSE(f.state.on_local_page.load());
    EXPECT_EQ(f.probes, 0);
    EXPECT_TRUE(f.window_navigations.empty());
  }
}

TEST(WindowNavigation, DownloadsOnlyFromWherePagesLoad) {
  const std::pair<std::string, bool> cases[] = {
      {"https://tidewise.example/files/notes.pdf", true},
      {"https://tidewise-backend.example/storage/v1/object/notes.pdf", true},
      {"blob:https://tidewise.example/0c7a", true},
      {"data:application/pdf;base64,JVBERi0=", true},
      {"https://elsewhere.example/notes.pdf", false},
      {"http://tidewise.example/files/notes.pdf", false},
      {"file:///etc/passwd", false},
      {"ftp://tidewise.example/notes.pdf", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    Fixture f;
    ASSERT_TRUE(f.hooks.download_allowed);
    EXPECT_EQ(f.hooks.download_allowed(url), allowed);
    EXPECT_TRUE(f.handed_off.empty());  // a refused download is not handed over either
  }
}

// The WebView2 back end's events of the current navigation, as it reports
// them to the hooks (WebKitGTK reports a committed page the same way): a page
// that was answered stays whatever a probe finds; one that has none goes to
// the offline page.
TEST(WindowNavigation, WebView2EventsAnsweredPagesStayUnansweredOnesGoOffline) {
  using platform::windows::answered_on_completion;
  using platform::windows::answered_on_content_loading;
  using platform::windows::NavigationEnd;
  struct Case {
    const char* what;
    std::vector<std::optional<int>> reports;  // what the events report, in order
    bool stall_timer_fires;                   // the back end's timer: no response for stall_after
    bool offline;
  };
  const Case cases[] = {
      {"ContentLoading", {answered_on_content_loading(false)}, false, false},
      {"a successful NavigationCompleted", {answered_on_completion({true, false, 200})}, false, false},
      {"a service worker's answer (no HTTP status known)", {answered_on_completion({true, false, 0})}, false, false},
      {"the service's 503",
       {answered_on_content_loading(false), answered_on_completion({false, false, 503})},
       false,
       false},
      {"the service's 404", {answered_on_completion({false, false, 404})}, false, false},
      {"nothing yet, then the stall timer", {}, true, true},
      {"the runtime's error page", {answered_on_content_loading(true)}, true, true},
      {"a gateway's 502 page",
       {answered_on_content_loading(false), answered_on_completion({false, false, 502})},
       false,
       true},
      {"a gateway's 504, its own error page",
       {answered_on_content_loading(true), answered_on_completion({false, false, 504})},
       false,
       true},
      {"a cancelled navigation: no answer, and no stall either",
       {answered_on_completion({false, false, 0})},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(f.hooks.apply(f.hooks.decide("tidewise://tidewise.localhost/index.html")));
    ASSERT_TRUE(f.hooks.apply(f.hooks.decide("https://tidewise.example/app/")));
    const auto move = f.hooks.decide("https://tidewise.example/app/topic");
    ASSERT_TRUE(f.hooks.apply(move));  // a move within the site: a probe starts
    ASSERT_EQ(f.probe_threads.size(), 1u);
    for (const auto& report : c.reports)
      if (report) f.hooks.answered(move, *report);
    f.probe_threads.front()();  // the probe fails
    if (c.stall_timer_fires) f.hooks.stalled(move);
    EXPECT_EQ(f.window_navigations.size(), c.offline ? 1u : 0u);
    EXPECT_EQ(f.probes, 1);
  }
}

TEST(CrashRecovery, ReloadsTheShownPageUntilThreeCrashesWithinAMinute) {
  const std::string offline = "tidewise://tidewise.localhost/offline/index.html";
  CrashRecovery recovery(offline);
  const auto t0 = std::chrono::steady_clock::time_point(1000s);
  EXPECT_EQ(recovery.address_after_crash("https://tidewise.example/app/", t0), "https://tidewise.example/app/");
  EXPECT_EQ(recovery.address_after_crash("https://tidewise.example/app/", t0 + 30s), "https://tidewise.example/app/");
  EXPECT_EQ(recovery.address_after_crash("https://tidewise.example/app/", t0 + 59s), offline);
  // A minute after the second crash, one more is no loop.
  EXPECT_EQ(recovery.address_after_crash("https://tidewise.example/app/x", t0 + 150s),
            "https://tidewise.example/app/x");
  // Nothing shown yet: the offline page.
  EXPECT_EQ(CrashRecovery(offline).address_after_crash("", t0), offline);
}

}  // namespace
}  // namespace tw::app
