/*
 * Checks the decisions made at successive stages of a top frame navigation: when it is proposed,
 * when its response arrives, when its load fails and once the error page is up. Each test passes
 * addresses and a freshly built policy to one stage and hands it the effects of a Recorder. The
 * returned decision and the recorded log are compared together, so an effect too many fails a test
 * just as a missing one does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "navigation/frames.h"

namespace tw::navigation {
namespace {

// Records every effect the staged decisions have.
struct Recorder {
  std::vector<std::string> log;
  // The callbacks keep a pointer to this Recorder, so it has to stay in place for as long as the
  // effects are used.
  NavigationEffects effects() {
    NavigationEffects e;
    e.note_local_navigation = [this] { log.push_back("local"); };
    e.note_remote_navigation = [this](const Url& url) { log.push_back("remote " + url.text); };
    // A string_view does not own its text, so the log takes a copy.
    e.open_externally = [this](std::string_view url) { log.push_back("system " + std::string(url)); };
    return e;
  }
};

NavigationPolicy policy() { return build_navigation_policy("tidewise", "tidewise.localhost"); }

TEST(StagedNavigation, ProposalsAreDecidedWithoutNotes) {
  struct Case {
    std::string url;
    ProposedNavigation expected;
    std::vector<std::string> log;
  };
  // The host is taken from the policy itself, so the table follows the configured host; the list
  // must have at least one entry.
  const std::string site = "https://" + policy().allowed_hosts[0];
  const Case cases[] = {
      {"tidewise://tidewise.localhost/index.html", ProposedNavigation::allow, {}},
      {site + "/app/", ProposedNavigation::allow, {}},
      {"about:blank", ProposedNavigation::allow, {}},
      {"https://elsewhere.example/", ProposedNavigation::decide_at_response, {}},
      {"http://" + policy().allowed_hosts[0] + "/", ProposedNavigation::decide_at_response, {}},
      {"mailto:a@b.example", ProposedNavigation::refuse, {"system mailto:a@b.example"}},
      {"file:///etc/passwd", ProposedNavigation::refuse, {}},
      {"javascript:alert(1)", ProposedNavigation::refuse, {}},
      {"not a url", ProposedNavigation::refuse, {}},
      {"", ProposedNavigation::refuse, {}},
  };
  // A new Recorder for each row keeps the notes of one address out of the next row's log.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Recorder r;
    EXPECT_EQ(decide_proposed_navigation(c.url, policy(), r.effects()), c.expected);
    EXPECT_EQ(r.log, c.log);
  }
}

TEST(StagedNavigation, TopFrameResponsesRunTheFullPolicy) {
  const std::string site = "https://" + policy().allowed_hosts[0] + "/app/";
  Recorder r;
  EXPECT_TRUE(decide_top_frame_response(site, policy(), r.effects()));
  EXPECT_TRUE(decide_top_frame_response("tidewise://tidewise.localhost/offline/index.html", policy(), r.effects()));
  EXPECT_FALSE(decide_top_frame_response("https://elsewhere.example/x", policy(), r.effects()));
  // One log over three calls also fixes the order: the site is noted as remote, the bundled page
  // as local, and the foreign address goes to the system without a note.
  EXPECT_EQ(r.log, (std::vector<std::string>{"remote " + site, "local", "system https://elsewhere.example/x"}));
}

TEST(StagedNavigation, FailedTopFrameLoadsAreNotedOrHandedOver) {
  struct Case {
    std::string url;
    bool handled;
    std::vector<std::string> log;
  };
  const std::string site = "https://" + policy().allowed_hosts[0] + "/app/next";
  const Case cases[] = {
      {"https://elsewhere.example/", true, {"system https://elsewhere.example/"}},
      {"http://elsewhere.example/", true, {"system http://elsewhere.example/"}},
      // Addresses that load in the window keep the engine's error page; their notes come later.
      {site, false, {}},
      {"tidewise://tidewise.localhost/", false, {}},
      {"mailto:a@b.example", false, {}},
      {"ftp://elsewhere.example/", false, {}},
      {"%%%", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Recorder r;
    EXPECT_EQ(handle_top_frame_load_failure(c.url, policy(), r.effects()), c.handled);
    // An address that is not handled must leave the log empty, which shows that the failure alone
    // notes nothing.
    EXPECT_EQ(r.log, c.log);
  }
  // Once the error page is up: a site that stopped answering is noted (its probe
  // notices); addresses of other hosts are not noted again.
  Recorder r;
  note_failed_top_frame_load(site, policy(), r.effects());
  note_failed_top_frame_load("tidewise://tidewise.localhost/", policy(), r.effects());
  note_failed_top_frame_load("https://elsewhere.example/", policy(), r.effects());
  note_failed_top_frame_load("ftp://elsewhere.example/", policy(), r.effects());
  // Four calls leave two entries: the foreign https address and the ftp address add none.
  EXPECT_EQ(r.log, (std::vector<std::string>{"remote " + site, "local"}));
}

}  // namespace
}  // namespace tw::navigation
