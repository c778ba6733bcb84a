#include "navigation/content_rules.h"

#include <nlohmann/json.hpp>

namespace tw::navigation {
namespace {

using nlohmann::json;

bool plain_host_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A host as a literal in the engine's regular expressions: only "." needs
// escaping once every other character is a letter, a digit or "-".
Result<std::string> host_pattern(std::string_view host) {
  if (host.empty()) return fail(ErrorKind::invalid_argument, "an empty host cannot be put in a content rule");
  std::string pattern;
  for (char c : host) {
    if (!plain_host_character(c))
      return fail(ErrorKind::invalid_argument,
                  "the host \"" + std::string(host) + "\" cannot be put in a content rule: only a-z, 0-9, '-' and '.'");
    if (c == '.') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// An address on `host_regex` with an optional user info and port. The engine
// matches its canonical text, in which the path always starts with "/" and
// user info never holds a "/".
std::string authority_pattern(std::string_view scheme_regex, std::string_view host_regex) {
  return "^" + std::string(scheme_regex) + "://([^/]*@)?" + std::string(host_regex) + "(:[0-9]+)?/";
}

json top_frame_trigger(std::string filter) {
  return {{"url-filter", std::move(filter)}, {"resource-type", {"document"}}, {"load-context", {"top-frame"}}};
}

json rule(json trigger, std::string_view action) {
  return {{"trigger", std::move(trigger)}, {"action", {{"type", action}}}};
}

}  // namespace

Result<std::string> top_frame_content_rules(const NavigationPolicy& policy) {
  json rules = json::array();
  rules.push_back(rule(top_frame_trigger(".*"), "block"));
  for (const auto& host : policy.allowed_hosts) {
    auto pattern = host_pattern(host);
    if (!pattern) return std::unexpected(pattern.error());
    rules.push_back(rule(top_frame_trigger(authority_pattern("https", *pattern)), "ignore-previous-rules"));
  }
  if (!policy.local.scheme.empty()) {
    auto scheme = host_pattern(policy.local.scheme);
    if (!scheme) return std::unexpected(scheme.error());
    rules.push_back(rule(top_frame_trigger("^" + *scheme + ":"), "ignore-previous-rules"));
  }
  for (std::string_view scheme : {"about", "data", "blob"})
    rules.push_back(rule(top_frame_trigger("^" + std::string(scheme) + ":"), "ignore-previous-rules"));

  auto local_host = host_pattern(policy.local.host);
  if (!local_host) return std::unexpected(local_host.error());
  if (policy.local.serves_web_forms) {
    rules.push_back(rule(top_frame_trigger(authority_pattern("https?", *local_host)), "ignore-previous-rules"));
  } else {
    rules.push_back(rule(json{{"url-filter", authority_pattern("https?", *local_host)}}, "block"));
  }
  return rules.dump();
}

}  // namespace tw::navigation
