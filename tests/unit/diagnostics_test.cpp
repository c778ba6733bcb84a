/*
 * Runs a table of log texts through without_queries and checks that addresses lose what follows
 * their "?" or "#" while the text around them stays.
 */
#include <gtest/gtest.h>

#include "diagnostics/log.h"

namespace tw::diagnostics {
namespace {

TEST(Diagnostics, AddressesLoseQueryAndFragmentAndNothingElseChanges) {
  struct Case {
    const char* text;
    const char* logged;
  };
  // The cut must end where the address ends: "?token=x&y=1: timed out" leaves ": timed out".
  const Case cases[] = {
      {"no address? none", "no address? none"},
      {"GET https://h.test/a/b.exe?token=x&y=1: timed out", "GET https://h.test/a/b.exe: timed out"},
      {"\"https://h.test/f#frag\" and \"https://g.test:8443/?q\"", "\"https://h.test/f\" and \"https://g.test:8443/\""},
      {"ends with https://h.test/x?secret", "ends with https://h.test/x"},
      {"https://h.test/x is fine? yes", "https://h.test/x is fine? yes"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_queries(c.text), c.logged) << c.text;
}

}  // namespace
}  // namespace tw::diagnostics
