#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "navigation/content_rules.h"

namespace tw::navigation {
namespace {

using nlohmann::json;

NavigationPolicy policy(bool serves_web_forms) {
  return {.local = {.scheme = serves_web_forms ? "" : "tidewise",
                    .host = "tidewise.localhost",
                    .serves_web_forms = serves_web_forms},
          .allowed_hosts = {"tidewise.example", "www.tidewise.example", "tidewise-backend.example",
                            "checkout.payments.example", "127.0.0.1"}};
}

// Runs the rule list as the engine does for one load: every rule whose
// trigger matches, in order; "block" blocks, "ignore-previous-rules" undoes
// what came before. The engine matches case-insensitively by default.
bool blocked(const json& rules, const std::string& url, bool top_frame_document) {
  bool is_blocked = false;
  for (const auto& rule : rules) {
    const json& trigger = rule.at("trigger");
    if (trigger.contains("resource-type") && !top_frame_document) continue;
    if (trigger.contains("load-context") && !top_frame_document) continue;
    const std::regex filter(trigger.at("url-filter").get<std::string>(), std::regex::ECMAScript | std::regex::icase);
    if (!std::regex_search(url, filter)) continue;
    const std::string type = rule.at("action").at("type");
    if (type == "block") is_blocked = true;
    if (type == "ignore-previous-rules") is_blocked = false;
  }
  return is_blocked;
}

// The rules stop exactly the top-frame loads the policy does not load, for
// every address that makes a request (as the engine writes it: lower-case
// host, a path that starts with "/").
TEST(ContentRules, AgreeWithThePolicyForEveryTopFrameLoad) {
  const std::vector<std::string> urls = {
      "https://tidewise.example/app/",
      "https://www.tidewise.example/app/?q=1#x",
      "https://tidewise.example:8443/app/",
      "https://user:secret@tidewise.example/",
      "https://tidewise-backend.example/rest/v1",
      "https://checkout.payments.example/pay",
      "https://127.0.0.1:47443/app/backend",
      "http://tidewise.example/app/",
      "http://www.tidewise.example/",
      "https://app.tidewise.example/",
      "https://tidewise.example.evil.example/",
      "https://eviltidewise.example/",
      "https://tidewise.examplex/",
      "https://127.0.0.10/",
      "https://127.0.0.1.evil.example/",
      "https://tidewise.example@evil.example/",
      "https://evil.example/?@tidewise.example/",
      "https://evil.example/#https://tidewise.example/",
      "https://evil.example/https://tidewise.example/",
      "https://tidewise-backend.example.evil.example/",
      "https://tidewise1example/",
      "https://tidewiseXexample/",
      "ftp://tidewise.example/",
      "about:blank",
      "data:text/html,hi",
      "blob:https://tidewise.example/1234",
      "tidewise://tidewise.localhost/index.html",
      "http://tidewise.localhost/index.html",
      "https://tidewise.localhost:8080/offline/index.html",
      "http://user@tidewise.localhost/index.html",
      "http://tidewise.localhost.evil.example/",
  };
  for (bool web_forms : {false, true}) {
    const auto p = policy(web_forms);
    auto text = top_frame_content_rules(p);
    ASSERT_TRUE(text) << text.error().message;
    const json rules = json::parse(*text);
    for (const auto& url : urls) {
      SCOPED_TRACE(url + (web_forms ? " (local web forms served)" : " (local scheme)"));
      EXPECT_EQ(blocked(rules, url, true), !decide_navigation(std::string_view(url), p).loads());
    }
  }
}

TEST(ContentRules, FramesAreLeftAloneButNeverTheLocalHostOnLoopback) {
  const json rules = json::parse(*top_frame_content_rules(policy(false)));
  EXPECT_FALSE(blocked(rules, "https://evil.example/frame", false));
  EXPECT_FALSE(blocked(rules, "http://tidewise.example/frame", false));
  // Where the engine cannot serve the local host's web forms, nothing may load
  // them, in any frame, as any resource.
  EXPECT_TRUE(blocked(rules, "http://tidewise.localhost:47443/frame", false));
  EXPECT_TRUE(blocked(rules, "https://tidewise.localhost/x.js", false));

  const json windows = json::parse(*top_frame_content_rules(policy(true)));
  EXPECT_FALSE(blocked(windows, "http://tidewise.localhost/x.js", false));
}

TEST(ContentRules, UseOnlyWhatTheEngineAccepts) {
  // The engine's regular expressions take no "|" and no "{n}"; every rule
  // names its trigger and action.
  const json rules = json::parse(*top_frame_content_rules(policy(false)));
  ASSERT_TRUE(rules.is_array());
  for (const auto& rule : rules) {
    const std::string filter = rule.at("trigger").at("url-filter");
    EXPECT_EQ(filter.find('|'), std::string::npos) << filter;
    EXPECT_EQ(filter.find('{'), std::string::npos) << filter;
    EXPECT_TRUE(rule.at("action").at("type") == "block" || rule.at("action").at("type") == "ignore-previous-rules");
  }
}

TEST(ContentRules, HostsThatWouldWidenTheRulesAreRefused) {
  for (std::string bad : {"evil.example|.*", "a.example/", "(.*)", "*.example", "", "TIDEWISE.example", "a b"}) {
    SCOPED_TRACE(bad);
    auto p = policy(false);
    p.allowed_hosts[2] = bad;
    EXPECT_FALSE(top_frame_content_rules(p));
  }
}

}  // namespace
}  // namespace tw::navigation
