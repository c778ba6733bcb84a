#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/window_navigation.h"
#include "unreachable_site.h"

namespace tw::app {
namespace {

using namespace std::chrono_literals;

// The hooks of the main window against a fake world: probes are recorded
// instead of run, navigations of the window and hand-offs are recorded.
using Fixture = testing::UnreachableSite;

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

}  // namespace
}  // namespace tw::app
