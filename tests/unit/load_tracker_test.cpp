// The window's load tracker, driven in the order each engine reports a
// top-frame load: WebKitGTK learns the address after the start and the HTTP
// status at the commit, and ends even a failed load with FINISHED; WebView2
// knows the address at the start and the status only at the end. The window
// is a recording one; the hooks are either the test's own, which record what
// they hear, or the program's own over a fake world where the probe's outcome
// matters.
#include "loading/load_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/window_navigation.h"
#include "connectivity/probe.h"
#include "unreachable_site.h"

namespace tw::loading {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string site = "https://tidewise.example/app/";
const std::string site_topic = "https://tidewise.example/app/topic";
const std::string www_site = "https://www.tidewise.example/app/start";
const std::string backend = "https://tidewise-backend.example/rest";
const std::string checkout = "https://checkout.payments.example/pay";
const std::string boot_page = "tidewise://tidewise.localhost/index.html";
const std::string updating_page = "tidewise://tidewise.localhost/updating.html";
const std::string offline_page = "tidewise://tidewise.localhost/offline/index.html";
const std::string elsewhere = "https://elsewhere.example/?q=1";

constexpr LoadFailure every_failure[] = {LoadFailure::no_answer, LoadFailure::certificate, LoadFailure::cancelled,
                                         LoadFailure::blocked, LoadFailure::other};

const char* name_of(LoadFailure failure) {
  switch (failure) {
    case LoadFailure::no_answer:
      return "no answer";
    case LoadFailure::certificate:
      return "certificate";
    case LoadFailure::cancelled:
      return "cancelled";
    case LoadFailure::blocked:
      return "blocked";
    case LoadFailure::other:
      return "other";
  }
  return "?";
}

navigation::NavigationPolicy test_policy() {
  auto policy = navigation::build_navigation_policy("tidewise", "tidewise.localhost");
  policy.allowed_hosts = {"tidewise.example", "www.tidewise.example", "tidewise-backend.example",
                          "checkout.payments.example", "api.payments.example"};
  return policy;
}

// What was recorded so far, leaving nothing.
Lines take(Lines& lines) { return std::exchange(lines, {}); }

bool has(const Lines& lines, std::string_view line) { return std::ranges::find(lines, line) != lines.end(); }

std::ptrdiff_t count(const Lines& lines, std::string_view line) { return std::ranges::count(lines, line); }

// The window as the tracker drives it, one line a call. Its one stall timer
// is armed or not: disarming it when it is not changes nothing and is not
// recorded.
struct RecordingWindow final : LoadCalls {
  Lines lines;
  bool armed = false;

  void navigate(const std::string& url) override { lines.push_back("navigate " + url); }
  void run_script(const std::string& script) override { lines.push_back("script " + script); }
  void arm_stall_timer(std::chrono::milliseconds after) override {
    armed = true;
    lines.push_back("arm " + std::to_string(after.count()) + "ms");
  }
  void disarm_stall_timer() override {
    if (armed) lines.push_back("disarm");
    armed = false;
  }
  void heading_for(const navigation::NavigationDecision& decision) override {
    lines.push_back("heading for " + decision.url.text);
  }

  [[nodiscard]] Lines scripts() const {
    Lines scripts;
    for (const auto& line : lines)
      if (line.starts_with("script ")) scripts.push_back(line);
    return scripts;
  }
};

enum class Engine { webkitgtk, webview2 };
constexpr Engine engines[] = {Engine::webkitgtk, Engine::webview2};

const char* name_of(Engine engine) { return engine == Engine::webkitgtk ? "WebKitGTK" : "WebView2"; }

// A new top-frame load as each engine reports its start: WebView2 knows the
// address at NavigationStarting, WebKitGTK only once the main resource starts.
LoadId start(LoadTracker& tracker, Engine engine, std::string_view url) {
  if (engine == Engine::webview2) return tracker.started(url).id;
  const LoadId id = tracker.started(std::nullopt).id;
  (void)tracker.heading_for(id, url);
  return id;
}

// The first sign of a response: WebKitGTK's main-frame response decision,
// WebView2's ContentLoading (the status still unknown).
void respond(LoadTracker& tracker, Engine engine, LoadId id, std::string_view url) {
  if (engine == Engine::webkitgtk)
    tracker.responded(id);
  else
    tracker.committed(id, url, std::nullopt);
}

// The page arrives with this status and the load ends.
void answer(LoadTracker& tracker, Engine engine, LoadId id, std::string_view url, int http_status) {
  if (engine == Engine::webkitgtk) {
    tracker.responded(id);
    tracker.committed(id, url, http_status);
    tracker.finished(id, url);
  } else {
    tracker.committed(id, url, std::nullopt);
    tracker.finished(id, url, http_status);
  }
}

// The load fails without an HTTP status: WebKitGTK names the failing address
// and sends FINISHED after it, WebView2's failed NavigationCompleted is the
// end. Whether the program shows a page of its own instead.
bool fail_load(LoadTracker& tracker, Engine engine, LoadId id, LoadFailure failure, std::string_view url) {
  if (engine == Engine::webview2) return tracker.failed(id, failure, std::nullopt, 0);
  const bool own_page = tracker.failed(id, failure, url, 0);
  tracker.finished(id, url);
  return own_page;
}

// A tracker over hooks of the test's own: they decide with the program's
// policy and record what they are told, "apply <url>", "answered <url>
// <status>", "stalled <url>", "unreachable <url>". The crash-loop guard's
// clock is `now`.
struct OwnHooks {
  RecordingWindow window;
  Lines heard;
  bool unreachable_shows_page = true;  // what the unreachable hook answers
  std::chrono::steady_clock::time_point now{1000s};
  LoadTracker tracker{hooks(), window, [this] { return now; }};

  NavigationHooks hooks() {
    NavigationHooks made;
    made.decide = [policy = test_policy()](std::string_view url) { return navigation::decide_navigation(url, policy); };
    made.apply = [this](const navigation::NavigationDecision& decision) {
      heard.push_back("apply " + decision.url.text);
      return decision.loads();
    };
    made.answered = [this](const navigation::NavigationDecision& decision, int http_status) {
      heard.push_back("answered " + decision.url.text + " " + std::to_string(http_status));
    };
    made.stalled = [this](const navigation::NavigationDecision& decision) {
      heard.push_back("stalled " + decision.url.text);
    };
    made.stall_after = 3s;
    made.unreachable = [this](const navigation::NavigationDecision& decision) {
      heard.push_back("unreachable " + decision.url.text);
      return unreachable_shows_page;
    };
    made.offline_url = offline_page;
    return made;
  }

  void forget() {
    heard.clear();
    window.lines.clear();
  }
};

TEST(LoadTracker, ANewLoadReplacesTheOneBefore) {
  for (const Engine engine : engines) {
    SCOPED_TRACE(name_of(engine));
    OwnHooks f;
    f.tracker.write_to_page(site, "kept");
    const LoadId replaced = start(f.tracker, engine, site);
    const LoadId current = start(f.tracker, engine, site_topic);
    EXPECT_NE(replaced, current);
    EXPECT_EQ(f.tracker.current(), current);
    ASSERT_TRUE(f.window.armed);
    f.forget();

    // Whatever the replaced load still reports is ignored: no hand-off of
    // its hop, no answer, no unreachable site, no kept script, and the
    // current load's stall clock runs on.
    EXPECT_TRUE(f.tracker.heading_for(replaced, elsewhere));
    f.tracker.responded(replaced);
    f.tracker.committed(replaced, site, 200);
    (void)f.tracker.failed(replaced, LoadFailure::no_answer, site, 0);
    (void)f.tracker.failed(replaced, LoadFailure::other, std::nullopt, 502);
    f.tracker.finished(replaced, site, 200);
    EXPECT_EQ(f.heard, Lines{});
    EXPECT_EQ(f.window.lines, Lines{});
    EXPECT_TRUE(f.window.armed);
    EXPECT_EQ(f.tracker.shown_url(), "");
    EXPECT_FALSE(f.tracker.awaiting_response(replaced));
    EXPECT_TRUE(f.tracker.awaiting_response(current));

    answer(f.tracker, engine, current, site_topic, 200);
    EXPECT_EQ(f.heard, Lines{"answered " + site_topic + " 200"});
    EXPECT_EQ(f.tracker.shown_url(), site_topic);
  }
}

// WebKitGTK names the address of a failure, and the failure of a load that
// a newer one replaced (the probe sent the window to the offline page, the
// person clicked on) can arrive while the newer one is current.
TEST(LoadTracker, AFailureNamingAnAddressTheLoadNeverHeadedForIsAReplacedLoads) {
  for (const LoadFailure failure :
       {LoadFailure::no_answer, LoadFailure::certificate, LoadFailure::cancelled, LoadFailure::other}) {
    SCOPED_TRACE(name_of(failure));
    OwnHooks f;
    f.tracker.write_to_page(site_topic, "kept");
    (void)start(f.tracker, Engine::webkitgtk, site);
    const LoadId current = start(f.tracker, Engine::webkitgtk, site_topic);
    f.forget();

    EXPECT_TRUE(f.tracker.failed(current, failure, site, 0));  // no engine error page over the newer one
    EXPECT_EQ(f.heard, Lines{});
    EXPECT_TRUE(f.window.armed);
    EXPECT_TRUE(f.tracker.awaiting_response(current));

    answer(f.tracker, Engine::webkitgtk, current, site_topic, 200);
    EXPECT_EQ(f.heard, Lines{"answered " + site_topic + " 200"});
    EXPECT_EQ(f.window.scripts(), Lines{"script kept"});
  }
}

// A failure naming one of the load's own addresses (its first one, a hop,
// the refused hop the engine was told to stop) ends it.
TEST(LoadTracker, AFailureNamingAnyAddressOfTheLoadEndsIt) {
  struct Case {
    const char* what;
    Lines hops;  // after the first address, the site's
    LoadFailure failure;
    std::string named;
    bool own_page;
  };
  const Case cases[] = {
      {"its only address", {}, LoadFailure::no_answer, site, true},
      {"its hop", {www_site}, LoadFailure::no_answer, www_site, true},
      {"its first address after a hop", {www_site}, LoadFailure::certificate, site, true},
      {"the refused hop it was stopped at", {elsewhere}, LoadFailure::cancelled, elsewhere, true},
      {"its first address, stopped at a refused hop", {elsewhere}, LoadFailure::cancelled, site, true},
      {"its only address, another failure", {}, LoadFailure::other, site, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnHooks f;
    const LoadId id = start(f.tracker, Engine::webkitgtk, site);
    for (const auto& hop : c.hops) (void)f.tracker.heading_for(id, hop);
    f.forget();
    EXPECT_EQ(f.tracker.failed(id, c.failure, c.named, 0), c.own_page);
    EXPECT_FALSE(f.window.armed);
    EXPECT_FALSE(f.tracker.awaiting_response(id));
    f.tracker.finished(id, c.named);
    f.tracker.stall_timer_fired();
    for (const auto& line : f.heard) EXPECT_FALSE(line.starts_with("answered") || line.starts_with("stalled")) << line;
  }
}

TEST(LoadTracker, TheStallTimerRunsForTheSitesLoadsAlone) {
  struct Case {
    std::string url;
    bool armed;
  };
  const Case cases[] = {
      {site, true},
      {www_site, true},
      {backend, false},
      {checkout, false},
      {"https://api.payments.example/v1/intents", false},
      {boot_page, false},
      {offline_page, false},
      {"about:blank", false},
      {"data:text/plain,notes", false},
      // Addresses that do not load in the window.
      {"http://tidewise.example/app/", false},
      {elsewhere, false},
  };
  for (const Engine engine : engines) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name_of(engine)) + " " + c.url);
      OwnHooks f;
      (void)start(f.tracker, engine, c.url);
      EXPECT_EQ(f.window.armed, c.armed);
      EXPECT_EQ(has(f.window.lines, "arm 3000ms"), c.armed);
      // A timer event that comes anyway is the site's alone.
      f.tracker.stall_timer_fired();
      EXPECT_EQ(has(f.heard, "stalled " + c.url), c.armed);
    }
  }
}

TEST(LoadTracker, EachAddressOfTheSitesLoadGetsTheWholeDelay) {
  for (const Engine engine : engines) {
    SCOPED_TRACE(name_of(engine));
    OwnHooks f;
    const LoadId id = start(f.tracker, engine, site);
    EXPECT_EQ(count(take(f.window.lines), "arm 3000ms"), 1);
    EXPECT_EQ(take(f.heard), Lines{"apply " + site});

    EXPECT_TRUE(f.tracker.heading_for(id, www_site));  // a hop within the site: armed again
    EXPECT_EQ(count(take(f.window.lines), "arm 3000ms"), 1);
    EXPECT_TRUE(f.window.armed);
    EXPECT_TRUE(f.tracker.heading_for(id, backend));  // a hop off the site: no clock
    EXPECT_FALSE(f.window.armed);
    EXPECT_TRUE(f.tracker.heading_for(id, site_topic));  // and back to it
    EXPECT_EQ(count(take(f.window.lines), "arm 3000ms"), 1);
    EXPECT_EQ(take(f.heard), (Lines{"apply " + www_site, "apply " + backend, "apply " + site_topic}));

    // The address the load heads for already, reported again, is decided and
    // applied once (a move within the site starts a probe when applied).
    EXPECT_TRUE(f.tracker.heading_for(id, site_topic));
    EXPECT_EQ(f.heard, Lines{});
    EXPECT_EQ(f.window.lines, Lines{});
    EXPECT_TRUE(f.tracker.awaiting_response(id));  // the engine's next address change is a hop
    f.tracker.stall_timer_fired();
    EXPECT_EQ(f.heard, Lines{"stalled " + site_topic});
  }
}

TEST(LoadTracker, TheFirstSignOfTheLoadStopsTheStallClock) {
  struct Case {
    std::string what;
    std::function<void(LoadTracker&, LoadId)> sign;
  };
  std::vector<Case> cases = {
      {"the response (WebKitGTK)", [](LoadTracker& t, LoadId id) { t.responded(id); }},
      {"the commit with its status (WebKitGTK)", [](LoadTracker& t, LoadId id) { t.committed(id, site, 200); }},
      {"ContentLoading (WebView2)", [](LoadTracker& t, LoadId id) { t.committed(id, site, std::nullopt); }},
      {"a NavigationCompleted alone (WebView2)", [](LoadTracker& t, LoadId id) { t.finished(id, site, 200); }},
      {"FINISHED alone (WebKitGTK)", [](LoadTracker& t, LoadId id) { t.finished(id, site); }},
  };
  for (const LoadFailure failure : every_failure) {
    cases.push_back({std::string("a failure naming the address: ") + name_of(failure),
                     [failure](LoadTracker& t, LoadId id) { (void)t.failed(id, failure, site, 0); }});
    cases.push_back({std::string("a failure naming none: ") + name_of(failure),
                     [failure](LoadTracker& t, LoadId id) { (void)t.failed(id, failure, std::nullopt, 0); }});
  }
  for (const Engine engine : engines) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name_of(engine)) + ": " + c.what);
      OwnHooks f;
      const LoadId id = start(f.tracker, engine, site);
      ASSERT_TRUE(f.window.armed);
      c.sign(f.tracker, id);
      EXPECT_FALSE(f.window.armed);
      EXPECT_FALSE(f.tracker.awaiting_response(id));
      f.tracker.stall_timer_fired();  // a late timer event
      EXPECT_FALSE(has(f.heard, "stalled " + site));
    }
    // Without any sign, the stall is reported once the timer fires.
    SCOPED_TRACE(name_of(engine));
    OwnHooks f;
    (void)start(f.tracker, engine, site);
    f.tracker.stall_timer_fired();
    EXPECT_EQ(f.heard, (Lines{"apply " + site, "stalled " + site}));
  }
}

// The program's offline page replaces the engine's error page for the site
// when no server answered it or its certificate was refused, before any
// response; cancelled loads stay quiet.
TEST(LoadTracker, OnlyTheSitesLoadWithoutAResponseIsUnreachable) {
  struct Case {
    const char* what;
    std::string url;
    LoadFailure failure;
    bool responded_first;
    bool hook_shows_page;
    bool reported;  // the unreachable hook is asked
    bool own_page;  // the engine must not show its error page
  };
  const Case cases[] = {
      {"no server answered the site", site, LoadFailure::no_answer, false, true, true, true},
      {"the site's certificate was refused", site, LoadFailure::certificate, false, true, true, true},
      {"no server answered the www form", www_site, LoadFailure::no_answer, false, true, true, true},
      {"the hook shows no page of its own", site, LoadFailure::no_answer, false, false, true, false},
      {"the site's load failed otherwise", site, LoadFailure::other, false, true, false, false},
      {"the site's load was cancelled", site, LoadFailure::cancelled, false, true, false, true},
      {"the connection broke after the response", site, LoadFailure::no_answer, true, true, false, false},
      {"no server answered the backend", backend, LoadFailure::no_answer, false, true, false, false},
      {"the checkout's certificate was refused", checkout, LoadFailure::certificate, false, true, false, false},
      {"a local page", boot_page, LoadFailure::no_answer, false, true, false, false},
  };
  for (const Engine engine : engines) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name_of(engine)) + ": " + c.what);
      OwnHooks f;
      f.unreachable_shows_page = c.hook_shows_page;
      const LoadId id = start(f.tracker, engine, c.url);
      if (c.responded_first) respond(f.tracker, engine, id, c.url);
      f.forget();
      EXPECT_EQ(fail_load(f.tracker, engine, id, c.failure, c.url), c.own_page);
      EXPECT_EQ(f.heard, c.reported ? Lines{"unreachable " + c.url} : Lines{});
    }
  }
}

// WebKitGTK's content rules keep the top frame off what the policy does not
// load; the hand-off of the blocked address happens once, whether or not the
// load already headed for it.
TEST(LoadTracker, ABlockedLoadHandsItsAddressOverOnce) {
  struct Case {
    const char* what;
    Lines headed_for;   // the addresses the engine reported before the block
    std::string named;  // the address its block names: the load's first one
  };
  const Case cases[] = {
      {"blocked before its address was known", {}, elsewhere},
      {"its first address refused as it was known", {elsewhere}, elsewhere},
      {"a hop refused, the block naming the site", {site, elsewhere}, site},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnHooks f;
    const LoadId id = f.tracker.started(std::nullopt).id;
    for (const auto& url : c.headed_for) (void)f.tracker.heading_for(id, url);
    EXPECT_TRUE(f.tracker.failed(id, LoadFailure::blocked, c.named, 0));  // never the engine's error page
    f.tracker.finished(id, c.named);
    f.tracker.stall_timer_fired();
    EXPECT_EQ(count(f.heard, "apply " + elsewhere), 1);
    for (const auto& line : f.heard) EXPECT_TRUE(line.starts_with("apply ")) << line;
    EXPECT_FALSE(f.window.armed);
  }
}

TEST(LoadTracker, TheAnswerIsReportedOnceAtTheCommitWhereTheStatusIsKnownElseAtTheEnd) {
  const std::string answered = "answered " + site + " 200";
  {
    SCOPED_TRACE("WebKitGTK");
    OwnHooks f;
    const LoadId id = start(f.tracker, Engine::webkitgtk, site);
    f.tracker.responded(id);
    EXPECT_FALSE(has(f.heard, answered));
    f.tracker.committed(id, site, 200);
    EXPECT_EQ(count(f.heard, answered), 1);
    f.tracker.finished(id, site);
    (void)f.tracker.failed(id, LoadFailure::other, site, 0);
    EXPECT_EQ(take(f.heard), (Lines{"apply " + site, answered}));
    // A local page has no status.
    answer(f.tracker, Engine::webkitgtk, start(f.tracker, Engine::webkitgtk, boot_page), boot_page, 0);
    EXPECT_EQ(f.heard, (Lines{"apply " + boot_page, "answered " + boot_page + " 0"}));
  }
  {
    SCOPED_TRACE("WebView2");
    OwnHooks f;
    const LoadId id = start(f.tracker, Engine::webview2, site);
    f.tracker.committed(id, site, std::nullopt);  // ContentLoading: the status comes at the end
    EXPECT_FALSE(has(f.heard, "answered " + site + " 0"));
    f.tracker.finished(id, site, 200);
    EXPECT_EQ(count(f.heard, answered), 1);
    f.tracker.finished(id, site, 200);
    EXPECT_EQ(take(f.heard), (Lines{"apply " + site, answered}));
    // The service's error status ends the navigation as a failure: answered with it.
    const LoadId failing = start(f.tracker, Engine::webview2, site_topic);
    f.tracker.committed(failing, site_topic, std::nullopt);
    EXPECT_FALSE(f.tracker.failed(failing, LoadFailure::other, std::nullopt, 503));
    EXPECT_EQ(f.heard, (Lines{"apply " + site_topic, "answered " + site_topic + " 503"}));
  }
}

// A failure is an answer only when it carries an HTTP status (a server, or a
// gateway in front of it, answered with an error status, which the core
// judges), and not even then when it fails as unanswered.
TEST(LoadTracker, AFailureIsAnAnswerOnlyWithAStatusAndNeverWhenItFailsAsUnanswered) {
  // Without a response, never, whatever the kind.
  for (const Engine engine : engines) {
    for (const LoadFailure failure : every_failure) {
      SCOPED_TRACE(std::string(name_of(engine)) + ": " + name_of(failure));
      OwnHooks f;
      (void)fail_load(f.tracker, engine, start(f.tracker, engine, site), failure, site);
      for (const auto& line : f.heard) EXPECT_FALSE(line.starts_with("answered")) << line;
    }
  }
  // With a status, as WebView2 reports it at the end.
  struct Case {
    LoadFailure failure;
    int http_status;
    std::optional<int> answered;
  };
  const Case cases[] = {
      {LoadFailure::other, 503, 503},
      {LoadFailure::other, 404, 404},
      {LoadFailure::other, 502, 502},
      {LoadFailure::no_answer, 503, std::nullopt},
      {LoadFailure::certificate, 503, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.failure)) + " " + std::to_string(c.http_status));
    OwnHooks f;
    (void)f.tracker.failed(start(f.tracker, Engine::webview2, site), c.failure, std::nullopt, c.http_status);
    Lines answers;
    for (const auto& line : f.heard)
      if (line.starts_with("answered")) answers.push_back(line);
    EXPECT_EQ(answers, c.answered ? Lines{"answered " + site + " " + std::to_string(*c.answered)} : Lines{});
  }
}

TEST(LoadTracker, TheProgressLineIsWrittenAgainAfterTheUpdatingPageHasLoaded) {
  for (const Engine engine : engines) {
    SCOPED_TRACE(name_of(engine));
    OwnHooks f;
    LoadTracker& t = f.tracker;
    // Asked for while the boot page is still shown: it runs there (and does nothing).
    t.write_to_page(updating_page, "line 1");
    answer(t, engine, start(t, engine, boot_page), boot_page, 0);
    (void)fail_load(t, engine, start(t, engine, updating_page), LoadFailure::other, updating_page);  // no updating page
    (void)fail_load(t, engine, start(t, engine, updating_page), LoadFailure::cancelled, updating_page);
    EXPECT_EQ(f.window.scripts(), Lines{"script line 1"});
    answer(t, engine, start(t, engine, updating_page), updating_page, 0);
    EXPECT_EQ(f.window.scripts(), (Lines{"script line 1", "script line 1"}));
    // Only the last line is kept.
    t.write_to_page(updating_page, "line 2");
    answer(t, engine, start(t, engine, updating_page), updating_page, 0);
    EXPECT_EQ(f.window.scripts(), (Lines{"script line 1", "script line 1", "script line 2", "script line 2"}));
  }
}

TEST(LoadTracker, ThePagesLostProcessReloadsItsAddressUntilItKeepsEnding) {
  struct Case {
    const char* what;
    bool committed_before;
    std::optional<std::string> view_url;
    std::string reloaded;
  };
  const Case cases[] = {
      // The view counts moves within the document the last commit does not know of.
      {"the view's address", true, site_topic + "#notes", site_topic + "#notes"},
      {"the view cannot tell: the page last committed", true, std::nullopt, site},
      {"the view shows nothing: the page last committed", true, "", site},
      {"nothing committed yet: the offline page", false, std::nullopt, offline_page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnHooks f;
    if (c.committed_before) answer(f.tracker, Engine::webkitgtk, start(f.tracker, Engine::webkitgtk, site), site, 200);
    f.forget();
    f.tracker.process_lost(ProcessLoss::page, c.view_url);
    EXPECT_EQ(f.window.lines, Lines{"navigate " + c.reloaded});
  }

  // The third loss within a minute shows the offline page; a minute later
  // the page is loaded again.
  OwnHooks f;
  answer(f.tracker, Engine::webview2, start(f.tracker, Engine::webview2, site), site, 200);
  f.window.lines.clear();
  f.tracker.process_lost(ProcessLoss::page, site);
  f.now += 30s;
  f.tracker.process_lost(ProcessLoss::page, std::nullopt);
  f.now += 29s;
  f.tracker.process_lost(ProcessLoss::page, site);
  f.now += 60s;
  f.tracker.process_lost(ProcessLoss::page, site_topic);
  EXPECT_EQ(f.window.lines,
            (Lines{"navigate " + site, "navigate " + site, "navigate " + offline_page, "navigate " + site_topic}));
}

TEST(LoadTracker, ThePagesLostProcessEndsItsLoadAnotherProcessChangesNothing) {
  for (const Engine engine : engines) {
    SCOPED_TRACE(name_of(engine));
    OwnHooks f;
    answer(f.tracker, engine, start(f.tracker, engine, site), site, 200);
    const LoadId id = start(f.tracker, engine, site_topic);
    f.forget();
    // A helper process (GPU, a frame's renderer) is restarted by the engine.
    f.tracker.process_lost(ProcessLoss::other, std::nullopt);
    f.tracker.process_lost(ProcessLoss::other, site);
    EXPECT_EQ(f.window.lines, Lines{});
    EXPECT_TRUE(f.window.armed);
    EXPECT_TRUE(f.tracker.awaiting_response(id));
    EXPECT_EQ(f.tracker.current(), id);

    f.tracker.process_lost(ProcessLoss::page, std::nullopt);
    EXPECT_EQ(f.window.lines, (Lines{"disarm", "navigate " + site}));
    EXPECT_NE(f.tracker.current(), id);
    // Nothing of the lost page's load counts any more.
    answer(f.tracker, engine, id, site_topic, 200);
    f.tracker.stall_timer_fired();
    EXPECT_EQ(f.heard, Lines{});
  }
}

TEST(LoadTracker, TheWindowHearsOfEachAddressThatLoadsAndNoOther) {
  struct Case {
    std::string url;
    bool loads;
  };
  const Case cases[] = {
      {site, true},
      {backend, true},
      {boot_page, true},
      {"about:blank", true},
      {"data:text/plain,notes", true},
      {elsewhere, false},
      {"http://tidewise.example/app/", false},
      {"mailto:officer@example.invalid", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    OwnHooks f;
    // WebView2: the address at the start; `loads` false cancels it.
    EXPECT_EQ(f.tracker.started(c.url).loads, c.loads);
    // WebKitGTK: the address, or a hop to it, once known; false stops it.
    const LoadId id = start(f.tracker, Engine::webkitgtk, site);
    EXPECT_EQ(f.tracker.heading_for(id, c.url), c.loads);
    EXPECT_EQ(count(f.window.lines, "heading for " + c.url), c.loads ? 2 : 0);
    EXPECT_EQ(count(f.heard, "apply " + c.url), 2);  // a hand-off or a refusal is applied, once each
  }
}

// The program's own hooks over a fake world in which the site cannot be
// reached, driving a tracker of a recording window.
struct World : testing::UnreachableSite {
  RecordingWindow window;
  LoadTracker tracker{hooks, window};
};

// A table of the current site load's events, each engine's order of them:
// a page that was answered stays whatever a probe finds; one that has none
// goes to the offline page.
struct OrderCase {
  const char* what;
  std::function<void(LoadTracker&, LoadId)> events;
  bool stall_timer_armed;  // after the events: it fires, no response for stall_after
  bool offline;
};

void expect_outcomes(Engine engine, const std::vector<OrderCase>& cases) {
  for (const auto& c : cases) {
    for (const bool probe_fails_first : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (probe_fails_first ? ", the probe failing first" : ""));
      World w;
      LoadTracker& t = w.tracker;
      answer(t, engine, start(t, engine, boot_page), boot_page, 0);
      answer(t, engine, start(t, engine, site), site, 200);  // leaving a local page: no probe
      const LoadId id = start(t, engine, site_topic);        // a move within the site: a probe starts
      ASSERT_EQ(w.probe_threads.size(), 1u);
      if (probe_fails_first) w.probe_threads.front()();
      c.events(t, id);
      if (!probe_fails_first) w.probe_threads.front()();
      EXPECT_EQ(w.window.armed, c.stall_timer_armed);
      if (w.window.armed) t.stall_timer_fired();
      EXPECT_EQ(w.window_navigations.size(), c.offline ? 1u : 0u);
      EXPECT_EQ(w.probes, 1);
      EXPECT_TRUE(w.handed_off.empty());
    }
  }
}

TEST(LoadTracker, WebView2EventsAnsweredPagesStayUnansweredOnesGoOffline) {
  expect_outcomes(
      Engine::webview2,
      {
          {"ContentLoading", [](LoadTracker& t, LoadId id) { t.committed(id, site_topic, std::nullopt); }, false,
           false},
          {"a successful NavigationCompleted", [](LoadTracker& t, LoadId id) { t.finished(id, site_topic, 200); },
           false, false},
          {"a service worker's answer (no HTTP status known)",
           [](LoadTracker& t, LoadId id) { t.finished(id, site_topic, 0); }, false, false},
          {"the service's 503",
           [](LoadTracker& t, LoadId id) {
             t.committed(id, site_topic, std::nullopt);
             (void)t.failed(id, LoadFailure::other, std::nullopt, 503);
           },
           false, false},
          {"the service's 404",
           [](LoadTracker& t, LoadId id) { (void)t.failed(id, LoadFailure::other, std::nullopt, 404); }, false, false},
          {"nothing yet, then the stall timer", [](LoadTracker&, LoadId) {}, true, true},
          // The runtime's error page brings no ContentLoading the back end reports.
          {"the runtime's error page", [](LoadTracker&, LoadId) {}, true, true},
          {"a gateway's 502 page",
           [](LoadTracker& t, LoadId id) {
             t.committed(id, site_topic, std::nullopt);
             (void)t.failed(id, LoadFailure::other, std::nullopt, 502);
           },
           false, true},
          {"a gateway's 504, its own error page",
           [](LoadTracker& t, LoadId id) { (void)t.failed(id, LoadFailure::other, std::nullopt, 504); }, false, true},
          {"a cancelled navigation: no answer, and no stall either",
           [](LoadTracker& t, LoadId id) { (void)t.failed(id, LoadFailure::cancelled, std::nullopt, 0); }, false,
           false},
      });
}

TEST(LoadTracker, WebKitGtkEventsAnsweredPagesStayUnansweredOnesGoOffline) {
  const auto committed_with = [](int http_status) {
    return [http_status](LoadTracker& t, LoadId id) {
      t.responded(id);
      t.committed(id, site_topic, http_status);
      t.finished(id, site_topic);
    };
  };
  expect_outcomes(
      Engine::webkitgtk,
      {
          {"a page committed with its status", committed_with(200), false, false},
          {"a service worker's answer (no HTTP status known)", committed_with(0), false, false},
          {"the service's 503", committed_with(503), false, false},
          {"the service's 404", committed_with(404), false, false},
          {"a response, not committed yet", [](LoadTracker& t, LoadId id) { t.responded(id); }, false, false},
          {"nothing yet, then the stall timer", [](LoadTracker&, LoadId) {}, true, true},
          {"a gateway's 502 page", committed_with(502), false, true},
          {"a gateway's 504 page", committed_with(504), false, true},
          {"a cancelled load: no answer, and no stall either",
           [](LoadTracker& t, LoadId id) {
             (void)t.failed(id, LoadFailure::cancelled, site_topic, 0);
             t.finished(id, site_topic);
           },
           false, false},
      });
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
}  // namespace tw::loading
