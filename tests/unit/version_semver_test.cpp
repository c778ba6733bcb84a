// Version ordering checked against npm's semver package (compareBuild) over
// a generated set of versions.
//
// The generated versions keep clear of two places where npm semver is not a
// reference: numeric identifiers are compared as JavaScript numbers (exact
// only below 2^53), and build identifiers with leading zeros ("001") compare
// equal to the same number without them. Every number here is small, and no
// build identifier has a leading zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "test_support.h"
#include "version/version.h"

namespace tw::update {
namespace {

std::vector<std::string> generated_versions() {
  const char* numbers[] = {"0", "1", "2", "9", "10", "11", "100"};
  const char* pre_ids[] = {"alpha", "beta", "rc", "0", "1", "2", "10",      "11",          "x-y",
                           "-",     "a1",   "1a", "A", "Z", "z", "alpha-1", "999999999999"};
  const char* build_ids[] = {"1", "2", "10", "a", "b", "build", "sha-5114f85", "exp", "x-1", "0", "B"};
  std::mt19937 random(20240601);
  auto pick = [&](auto& pool) { return std::string(pool[random() % std::size(pool)]); };
  auto ids = [&](auto& pool) {
    std::string s = pick(pool);
    for (auto n = random() % 3; n > 0; --n) s += "." + pick(pool);
    return s;
  };
  std::set<std::string> out = {"1.0.2", "1.0.2+1", "1.0.3-beta.1", "1.0.2-rc.1", "1.0.3", "1.0.1"};
  while (out.size() < 400) {
    std::string v = pick(numbers) + "." + pick(numbers) + "." + pick(numbers);
    if (random() % 2) v += "-" + ids(pre_ids);
    if (random() % 2) v += "+" + ids(build_ids);
    out.insert(v);
  }
  return {out.begin(), out.end()};
}

TEST(VersionAgainstNpmSemver, CompareBuildAgreesOnEveryPair) {
  const auto versions = generated_versions();
  std::vector<version::Version> parsed;
  for (const auto& text : versions) {
    auto v = version::parse_version(text);
    ASSERT_TRUE(v) << text;
    parsed.push_back(*v);
  }
  auto dir = test::make_work_dir("semver");
  std::string list;
  for (const auto& text : versions) list += text + "\n";
  test::write_file(dir / "versions.txt", list);

  ASSERT_TRUE(std::filesystem::exists(TW_SUPPORT_DIR "/node_modules/semver"))
      << "npm semver is missing: run `npm ci` in tests/support (scripts/install-deps.sh --tests does)";
  std::string output;
  ASSERT_EQ(test::run({TW_NODE, TW_SUPPORT_DIR "/semver_compare.mjs", (dir / "versions.txt").string()}, &output), 0)
      << output;
  std::istringstream rows(output);
  std::size_t disagreements = 0;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    std::string row;
    ASSERT_TRUE(std::getline(rows, row));
    ASSERT_EQ(row.size(), versions.size());
    for (std::size_t j = 0; j < versions.size(); ++j) {
      auto ours = version::compare_with_build(parsed[i], parsed[j]);
      char sign = ours < 0 ? '-' : ours > 0 ? '+' : '0';
      if (sign != row[j] && ++disagreements <= 20)
        ADD_FAILURE() << versions[i] << " vs " << versions[j] << ": ours " << sign << ", npm " << row[j];
    }
  }
  EXPECT_EQ(disagreements, 0u);
}

}  // namespace
}  // namespace tw::update
