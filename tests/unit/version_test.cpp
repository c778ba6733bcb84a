/*
 * Pins the version code with hand-written tables: texts that must parse and print back unchanged,
 * texts that must be refused, and pairs in strictly ascending order. Ordering works on parsed
 * values, so a row that does not parse ends that test before anything is compared. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "version/version.h"

namespace tw::version {
namespace {

TEST(Version, ParsesSemverAndRefusesWhatItForbids) {
  const char* good[] = {
      "0.0.0", "1.0.2", "1.0.3-beta.1", "1.0.2+1", "1.0.0-alpha+001", "1.0.0-x-y.0.z--", "18446744073709551615.0.0"};
  for (const char* text : good) {
    SCOPED_TRACE(text);
    auto v = parse_version(text);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->to_string(), text);
  }
  // 18446744073709551616 is 2^64, one more than the largest core number accepted above. Leading
  // zeros are refused in core numbers and in numeric pre-release identifiers ("1.0.0-01"), yet a
  // build identifier may have them ("+001" above).
  const char* bad[] = {
      "",           "1",      "1.0",        "1.0.0.0",   "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01",
      "1.0.0-a..b", "1.0.0+", "1.0.0+a..b", "1.0.0-a_b", "v1.0.0", " 1.0.0", "1.0.0 ", "18446744073709551616.0.0",
      "1.-1.0",     "a.b.c"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_version(text));
  }
}

TEST(Version, PrecedenceWithBuildMetadataLast) {
  // Each row: a < b.
  const std::pair<const char*, const char*> ordered[] = {
      {"1.0.2", "1.0.3"},
      {"1.0.2", "1.0.3-beta.1"},
      {"1.0.2-rc.1", "1.0.2"},
      {"1.0.2", "1.0.2+1"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.9.0", "1.10.0"},
      {"1.0.0+1", "1.0.0+2"},
      {"1.0.0+2", "1.0.0+10"},
      {"1.0.0+9", "1.0.0+a"},
      {"1.0.0+a", "1.0.0+a.1"},
      {"1.0.0-1", "1.0.0-a"},
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
  };
  // The last row holds identifiers of 20 and 21 digits, both beyond 64 bits: pre-release numbers
  // have no such limit, and comparing them as text would wrongly put "1..." before "9...".
  for (const auto& [a, b] : ordered) {
    SCOPED_TRACE(std::string(a) + " < " + b);
    auto va = parse_version(a), vb = parse_version(b);
    ASSERT_TRUE(va && vb);
    EXPECT_EQ(compare_with_build(*va, *vb), std::strong_ordering::less);
    EXPECT_EQ(compare_with_build(*vb, *va), std::strong_ordering::greater);
  }
  // The same pair is strictly ordered by compare_with_build in the table; plain precedence ignores
  // what follows the "+".
  auto plain = parse_version("1.0.2"), built = parse_version("1.0.2+1");
  EXPECT_EQ(compare_precedence(*plain, *built), std::strong_ordering::equal);
}

TEST(Version, LeadingVsAreStripped) {
  EXPECT_EQ(strip_leading_v("v1.0.3"), "1.0.3");
  EXPECT_EQ(strip_leading_v("vvv1.0.3"), "1.0.3");
  EXPECT_EQ(strip_leading_v("1.0.3"), "1.0.3");
  EXPECT_EQ(strip_leading_v("vvv"), "");
}

}  // namespace
}  // namespace tw::version
