#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "navigation/policy.h"

namespace tw::navigation {
namespace {

enum class Note { none, local, remote };

// What one decision did besides answering.
struct Recorded {
  int local_notes = 0;
  std::vector<std::string> remote_notes;  // host of each noted address
  std::vector<std::string> handed_off;
};

NavigationEffects recording(Recorded& r) {
  return {
      .note_local_navigation = [&r] { ++r.local_notes; },
      .note_remote_navigation = [&r](const Url& url) { r.remote_notes.push_back(url.text); },
      .open_externally = [&r](std::string_view text) { r.handed_off.emplace_back(text); },
  };
}

NavigationPolicy linux_policy() {
  return {.local = {.scheme = "tidewise", .host = "tidewise.localhost", .serves_web_forms = false},
          .allowed_hosts = {"tidewise.example", "www.tidewise.example", "tidewise-backend.example",
                            "checkout.payments.example", "api.payments.example"}};
}

struct Row {
  std::string text;
  bool allowed;
  Note note;
  bool handed_off;  // the exact text went to the system's handler
};

void check_rows(const NavigationPolicy& policy, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.text));
    Recorded r;
    EXPECT_EQ(apply_navigation(decide_navigation(std::string_view(row.text), policy), recording(r)), row.allowed);
    EXPECT_EQ(r.local_notes, row.note == Note::local ? 1 : 0);
    if (row.note == Note::remote) {
      ASSERT_EQ(r.remote_notes.size(), 1u);
      EXPECT_EQ(r.remote_notes[0], row.text);
    } else {
      EXPECT_TRUE(r.remote_notes.empty());
    }
    if (row.handed_off) {
      ASSERT_EQ(r.handed_off.size(), 1u);
      EXPECT_EQ(r.handed_off[0], row.text);
    } else {
      EXPECT_TRUE(r.handed_off.empty());
    }
    // A decision either loads in the window or hands off, never both.
    EXPECT_FALSE(row.allowed && row.handed_off);
  }
}

Row local(std::string_view t) { return {std::string(t), true, Note::local, false}; }
Row remote(std::string_view t) { return {std::string(t), true, Note::remote, false}; }
Row external(std::string_view t) { return {std::string(t), false, Note::none, true}; }
Row refused(std::string_view t) { return {std::string(t), false, Note::none, false}; }

TEST(NavigationPolicy, LocalPagesOnTheLocalScheme) {
  // WebKitGTK answers only its own scheme from the bundle: the web forms of
  // the local host would reach whatever listens on loopback, so they are
  // refused, and never handed to the system.
  check_rows(linux_policy(), {
                                 local("tidewise://tidewise.localhost/index.html"),
                                 local("tidewise://tidewise.localhost/updating.html"),
                                 local("tidewise://tidewise.localhost/offline/index.html"),
                                 local("TideWise://tidewise.localhost/index.html"),
                                 local("tidewise://other-host/index.html"),
                                 refused("http://tidewise.localhost/index.html"),
                                 refused("https://tidewise.localhost/offline/index.html"),
                                 refused("http://tidewise.localhost:1/updating.html"),
                                 refused("https://tidewise.localhost:65535/index.html"),
                                 refused("http://TideWise.LocalHost/index.html"),
                                 refused("http://user@tidewise.localhost/index.html"),
                                 // Near misses of the local host are ordinary web addresses.
                                 external("http://tidewise.localhost./index.html"),
                                 external("http://sub.tidewise.localhost/index.html"),
                                 external("https://tidewise.localhost@evil.example/index.html"),
                                 refused("ftp://tidewise.localhost/index.html"),
                                 refused("tidewise-x://tidewise.localhost/index.html"),
                                 refused("tidewisex://tidewise.localhost/index.html"),
                             });
}

TEST(NavigationPolicy, WindowsLocalOriginServesBothWebForms) {
  auto policy = linux_policy();
  policy.local.scheme.clear();
  policy.local.serves_web_forms = true;
  check_rows(policy, {
                         local("http://tidewise.localhost/index.html"),
                         local("https://tidewise.localhost/offline/index.html"),
                         local("http://tidewise.localhost:1/updating.html"),
                         local("https://tidewise.localhost:65535/index.html"),
                         local("http://TideWise.LocalHost/index.html"),
                         local("http://user@tidewise.localhost/index.html"),
                         external("http://sub.tidewise.localhost/index.html"),
                         refused("tidewise://tidewise.localhost/index.html"),
                         refused("file:///C:/index.html"),
                     });
}

TEST(NavigationPolicy, DecisionsAreValuesAndApplyingThemIsTheOnlyEffect) {
  const auto policy = linux_policy();
  struct Case {
    std::string text;
    NavigationAction action;
    std::string host;  // as parsed
  };
  const Case cases[] = {
      {"tidewise://tidewise.localhost/offline/index.html", NavigationAction::load_local, "tidewise.localhost"},
      {"https://TIDEWISE.example:8443/app/?q#f", NavigationAction::load_remote, "tidewise.example"},
      {"about:blank", NavigationAction::load_remote, ""},
      {"http://tidewise.example/app/", NavigationAction::hand_off, "tidewise.example"},
      {"mailto:a@b.example", NavigationAction::hand_off, ""},
      {"http://tidewise.localhost/index.html", NavigationAction::refuse, "tidewise.localhost"},
      {"tel:+1", NavigationAction::refuse, ""},
      {"not an address", NavigationAction::refuse, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Recorded r;
    const NavigationDecision decision = decide_navigation(std::string_view(c.text), policy);
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.url.text, c.text);
    EXPECT_EQ(decision.url.host, c.host);
    EXPECT_EQ(decision.loads(), c.action == NavigationAction::load_local || c.action == NavigationAction::load_remote);
    // Deciding did nothing; applying does exactly what the decision says, once.
    EXPECT_EQ(apply_navigation(decision, recording(r)), decision.loads());
    EXPECT_EQ(r.local_notes, c.action == NavigationAction::load_local ? 1 : 0);
    EXPECT_EQ(r.remote_notes.size(), c.action == NavigationAction::load_remote ? 1u : 0u);
    EXPECT_EQ(r.handed_off,
              c.action == NavigationAction::hand_off ? std::vector<std::string>{c.text} : std::vector<std::string>{});
  }
}

TEST(NavigationPolicy, AboutBlobAndDataPassByScheme) {
  check_rows(linux_policy(), {
                                 remote("about:blank"),
                                 remote("ABOUT:srcdoc"),
                                 remote("blob:https://tidewise.example/4f1c-77"),
                                 remote("blob:https://evil.example/4f1c-77"),
                                 remote("data:text/html,<p>hello there</p>"),
                                 remote("data:,"),
                                 remote("data:text/html;base64,PHA+aGk8L3A+"),
                             });
}

TEST(NavigationPolicy, AllowedHostsWithPortCaseAndUserInfo) {
  std::vector<Row> rows;
  for (std::string_view host : linux_policy().allowed_hosts) {
    const std::string h(host);
    std::string upper;
    for (char c : h) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    rows.push_back(remote("https://" + h + "/app/"));
    rows.push_back(remote("https://" + h));
    rows.push_back(remote("https://" + h + ":443/app/?q=1#top"));
    rows.push_back(remote("https://" + h + ":8443/"));
    rows.push_back(remote("https://" + upper + "/App/"));
    rows.push_back(remote("https://user:secret@" + h + "/"));
  }
  check_rows(linux_policy(), rows);
}

TEST(NavigationPolicy, OtherWebAndMailAddressesGoToTheSystem) {
  check_rows(linux_policy(), {
                                 external("https://app.tidewise.example/"),
                                 external("https://www.www.tidewise.example/"),
                                 external("https://eviltidewise.example/"),
                                 external("https://evil-tidewise.example/"),
                                 external("https://tidewise.example.evil.example/"),
                                 external("https://tidewise.exampl/"),
                                 external("https://tidewise.examplee/"),
                                 external("https://xtidewise-backend.example/"),
                                 external("https://payments.example/"),
                                 external("http://tidewise.example/app/"),
                                 external("http://www.tidewise.example/app/"),
                                 external("HTTP://TIDEWISE.EXAMPLE/"),
                                 external("mailto:support@tidewise.example"),
                                 external("MAILTO:support@tidewise.example?subject=Hi"),
                                 external("mailto:"),
                                 // User info never lends its text to the host.
                                 external("https://tidewise.example@evil.example/"),
                                 external("https://tidewise.example:443@evil.example/"),
                                 external("https://www.tidewise.example@evil.example:443/app/"),
                                 external("https://evil.example\\@tidewise.example/"),
                                 external("https://evil.example?@tidewise.example/"),
                                 // A trailing dot names another origin to the engine.
                                 external("https://tidewise.example./app/"),
                                 // IDN hosts arrive as Punycode and are ordinary hosts.
                                 external("https://xn--tidewis-9za.example/"),
                                 external("https://[::1]/"),
                                 external("https://[::1]:443/app/"),
                                 external("https://127.0.0.1/"),
                             });
}

TEST(NavigationPolicy, TheAuthorityEndsWhereTheEngineEndsIt) {
  check_rows(linux_policy(), {
                                 remote("https://user@evil.example@tidewise.example/"),
                                 remote("https://tidewise.example#@evil.example/"),
                                 remote("https://tidewise.example\\evil.example"),
                                 remote("https://tidewise%2Eexample/app/"),
                                 remote("https://%74idewise.example/"),
                                 remote("https://tidewise.example:/app/"),
                                 remote("https://tidewise.example:0/app/"),
                                 remote("https://tidewise.example:00000443/app/"),
                             });
}

TEST(NavigationPolicy, OtherSchemesAndMalformedTextAreRefusedWithoutTrace) {
  using namespace std::string_literals;
  check_rows(linux_policy(), {
                                 refused("ftp://tidewise.example/"),
                                 refused("file:///etc/passwd"),
                                 refused("file://tidewise.example/etc/passwd"),
                                 refused("tel:+4912345"),
                                 refused("javascript:alert(1)"),
                                 refused("JavaScript:location='https://evil.example/'"),
                                 refused("httpsx://tidewise.example/"),
                                 refused("https-://tidewise.example/"),
                                 refused("https+x://tidewise.example/"),
                                 refused("wss://tidewise.example/"),
                                 refused("chrome://settings"),
                                 refused("view-source:https://tidewise.example/"),
                                 refused(""),
                                 refused("tidewise.example/app/"),
                                 refused("//tidewise.example/app/"),
                                 refused("https:tidewise.example/app/"),
                                 refused("https:/tidewise.example/app/"),
                                 refused("https:///tidewise.example/app/"),
                                 refused("https://"),
                                 refused(" https://tidewise.example/"),
                                 refused("https://tidewise.example /"),
                                 refused("https://tidewise.example\n.evil.example/"),
                                 refused("https://tidewise.example\0.evil.example/"s),
                                 refused("https://tidewise.example:65536/"),
                                 refused("https://tidewise.example:44x3/"),
                                 refused("https://tidewise.example%zz/"),
                                 refused("https://evil.example%2F.tidewise.example/"),
                                 refused("https://evil.example%2Ftidewise.example/"),
                                 refused("https://tidewis\xc3\xa9.example/"),
                                 refused("https://\xef\xbd\x94idewise.example/"),
                                 refused("https://[tidewise.example]/"),
                                 refused("mailto\x01:x@y"),
                             });
}

TEST(NavigationPolicy, VeryLongHostsAndAddresses) {
  const std::string labels = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "a.";
    return s;
  }();
  check_rows(linux_policy(), {
                                 external("https://" + std::string(100000, 'a') + "/"),
                                 external("https://" + labels + "tidewise.example/"),
                                 external("https://" + std::string(100000, 'a') + "tidewise.example/"),
                                 remote("https://tidewise.example/" + std::string(200000, 'p')),
                             });
}

TEST(NavigationPolicy, EmptyEffectsAreSkipped) {
  const NavigationEffects none;
  const auto policy = linux_policy();
  EXPECT_TRUE(
      apply_navigation(decide_navigation(std::string_view("tidewise://tidewise.localhost/index.html"), policy), none));
  EXPECT_TRUE(apply_navigation(decide_navigation(std::string_view("https://tidewise.example/"), policy), none));
  EXPECT_FALSE(apply_navigation(decide_navigation(std::string_view("https://evil.example/"), policy), none));
}

TEST(NavigationPolicy, BuiltPolicyUsesTheHostsOfThisBuild) {
  const auto policy = build_navigation_policy("tidewise", "tidewise.localhost");
  EXPECT_EQ(policy.local.scheme, "tidewise");
  EXPECT_EQ(policy.local.host, "tidewise.localhost");
  EXPECT_EQ(policy.allowed_hosts[0], build::site_host);
  EXPECT_EQ(policy.allowed_hosts[1], "www." + std::string(build::site_host));
  EXPECT_EQ(policy.allowed_hosts[2], build::backend_host);
  EXPECT_EQ(policy.allowed_hosts[3], build::payment_checkout_host);
  EXPECT_EQ(policy.allowed_hosts[4], build::payment_api_host);
  // An engine with a scheme of its own serves only that scheme from the bundle.
  EXPECT_FALSE(policy.local.serves_web_forms);
  EXPECT_TRUE(build_navigation_policy("", "tidewise.localhost").local.serves_web_forms);

  Recorded r;
  EXPECT_TRUE(apply_navigation(
      decide_navigation(std::string_view("https://www." + std::string(build::site_host) + "/app/"), policy),
      recording(r)));
  EXPECT_EQ(r.remote_notes.size(), 1u);
}

}  // namespace
}  // namespace tw::navigation
