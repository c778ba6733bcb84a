/*
 * Parses MAJOR.MINOR.PATCH versions with optional pre-release and build lists, writes them back as
 * text and orders them. Parsing cuts the build metadata and then the pre-release off the end,
 * checks each dotted list and reads the three numbers that remain. Comparison starts with the
 * numbers, then takes the pre-release, and looks at the build only in the variant meant for it.
 * Any malformed part fails the whole parse.
 */
#include "version/version.h"

#include <algorithm>
#include <charconv>

namespace tw::version {
namespace {

// False for empty text, so a missing number is refused by parse_number.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return fail(ErrorKind::malformed, std::string(what) + " is not a number");
  if (s.size() > 1 && s.front() == '0') return fail(ErrorKind::malformed, std::string(what) + " has a leading zero");
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports a value past 64 bits instead of wrapping, so 18446744073709551616 is
  // refused.
  if (ec != std::errc{} || ptr != s.data() + s.size())
    return fail(ErrorKind::malformed, std::string(what) + " is too large");
  return value;
}

// Empty input, a doubled dot and a trailing dot all end in the empty-identifier error: "rc."
// leaves an empty rest after its dot. numeric_rules refuses "01" but lets "01a" through, as that
// is not all digits.
Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_rules, std::string_view what) {
  std::vector<std::string> out;
  while (true) {
    auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (id.empty()) return fail(ErrorKind::malformed, std::string(what) + " has an empty identifier");
    if (!std::all_of(id.begin(), id.end(), is_identifier_char))
      return fail(ErrorKind::malformed, std::string(what) + " has a character outside [0-9A-Za-z-]");
    if (numeric_rules && is_digits(id) && id.size() > 1 && id.front() == '0')
      return fail(ErrorKind::malformed, std::string(what) + " has a numeric identifier with a leading zero");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Identifiers made of digits compare numerically and rank below alphanumeric ones;
// others compare in ASCII order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // Strip leading zeros (allowed in build metadata) and compare by length, then digits,
    // which orders numbers of any size correctly.
    auto trim = [](std::string_view s) {
      auto nz = s.find_first_not_of('0');
      return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
    };
    a = trim(a);
    b = trim(b);
    // With the zeros gone, the longer number is the larger: "10" beats "9", "007" equals "7", and
    // "0" becomes empty and ranks below "1".
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // All shared identifiers are equal here, so the longer list ranks higher: alpha.1 is above
  // alpha.
  return a.size() <=> b.size();
}

}  // namespace

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  auto join = [&s](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      s += i == 0 ? lead : '.';
      s += ids[i];
    }
  };
  join('-', pre_release);
  join('+', build);
  return s;
}

Result<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view rest = text;
  // Build metadata is cut off first because it may contain a hyphen: in 1.2.3+a-b, looking for '-'
  // first would take b for a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(rest.substr(plus + 1), false, "build metadata");
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(rest.substr(dash + 1), true, "pre-release");
    if (!pre) return std::unexpected(pre.error());
    v.pre_release = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major version", "minor version", "patch version"};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos))
      return fail(ErrorKind::malformed, "\"" + std::string(text) + "\" is not MAJOR.MINOR.PATCH");
    auto n = parse_number(rest.substr(0, dot), names[i]);
    if (!n) return fail(ErrorKind::malformed, "\"" + std::string(text) + "\": " + n.error().message);
    *fields[i] = *n;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return v;
}

// Drops every leading v: "vv1.2.3" gives "1.2.3", and "v" gives an empty view. parse_version does
// not do this itself and refuses the prefix. The result points into the caller's text.
std::string_view strip_leading_v(std::string_view text) {
  auto first = text.find_first_not_of('v');
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  return compare_lists(a.pre_release, b.pre_release);
}

std::strong_ordering compare_with_build(const Version& a, const Version& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  // An empty list ranks lowest, so 1.0.0 comes before 1.0.0+1, which compare_precedence calls
  // equal.
  return compare_lists(a.build, b.build);
}

}  // namespace tw::version
