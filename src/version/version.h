// Semantic versions (semver.org 2.0.0): parsing and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tw::version {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release
  std::vector<std::string> build;        // build metadata identifiers

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const Version&, const Version&) = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly as semver 2.0.0 writes it.
[[nodiscard]] Result<Version> parse_version(std::string_view text);

// Removes any number of leading 'v' characters, as release names often carry one.
[[nodiscard]] std::string_view strip_leading_v(std::string_view text);

// Semver precedence: major, minor, patch, then pre-release identifiers (a release
// ranks above its own pre-releases). Build metadata is ignored.
[[nodiscard]] std::strong_ordering compare_precedence(const Version& a, const Version& b);

// Precedence, with build metadata as the last tie-breaker: identifiers compared
// like pre-release ones, and a shorter list (no build part at all) ranking lower.
[[nodiscard]] std::strong_ordering compare_with_build(const Version& a, const Version& b);

}  // namespace tw::version
