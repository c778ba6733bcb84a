#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "navigation/url.h"

namespace tw::navigation {
namespace {

struct Parts {
  std::string_view text;
  std::string_view scheme;
  bool has_authority;
  std::optional<std::string_view> user_info;
  std::string_view host;
  std::optional<std::uint16_t> port;
  std::string_view rest;
};

TEST(Url, SplitsAddressesAsTheEngineReadsThem) {
  const Parts rows[] = {
      {"https://tidewise.example/app/", "https", true, {}, "tidewise.example", {}, "/app/"},
      {"HTTPS://TideWise.EXAMPLE:8443/App/?Q=1#F", "https", true, {}, "tidewise.example", 8443, "/App/?Q=1#F"},
      {"https://tidewise.example", "https", true, {}, "tidewise.example", {}, ""},
      {"https://tidewise.example?x", "https", true, {}, "tidewise.example", {}, "?x"},
      {"https://tidewise.example#x", "https", true, {}, "tidewise.example", {}, "#x"},
      {"https://tidewise.example:/", "https", true, {}, "tidewise.example", {}, "/"},
      {"https://tidewise.example:0/", "https", true, {}, "tidewise.example", 0, "/"},
      {"https://tidewise.example:65535/", "https", true, {}, "tidewise.example", 65535, "/"},
      {"https://tidewise.example:000000000443/", "https", true, {}, "tidewise.example", 443, "/"},
      // User info runs to the last '@' of the authority.
      {"https://tidewise.example@evil.example/", "https", true, "tidewise.example", "evil.example", {}, "/"},
      {"https://a:b@evil.example@tidewise.example/", "https", true, "a:b@evil.example", "tidewise.example", {}, "/"},
      {"https://tidewise.example:443@evil.example:8443/", "https", true, "tidewise.example:443", "evil.example", 8443,
       "/"},
      {"https://@tidewise.example/", "https", true, "", "tidewise.example", {}, "/"},
      // '#', '?' and, for web schemes, '\' end the authority before any '@' after them.
      {"https://tidewise.example#@evil.example/", "https", true, {}, "tidewise.example", {}, "#@evil.example/"},
      {"https://evil.example?@tidewise.example/", "https", true, {}, "evil.example", {}, "?@tidewise.example/"},
      {"https://evil.example\\@tidewise.example/", "https", true, {}, "evil.example", {}, "\\@tidewise.example/"},
      // Percent-escapes in the host are decoded, then lower-cased.
      {"https://tidewise%2Eexample/", "https", true, {}, "tidewise.example", {}, "/"},
      {"https://%54idewise.example/", "https", true, {}, "tidewise.example", {}, "/"},
      // A trailing dot is kept: to the engine it is another host.
      {"https://tidewise.example./", "https", true, {}, "tidewise.example.", {}, "/"},
      {"https://[::1]:8443/x", "https", true, {}, "[::1]", 8443, "/x"},
      {"https://[FE80::A:B]/", "https", true, {}, "[fe80::a:b]", {}, "/"},
      {"https://[::ffff:127.0.0.1]/", "https", true, {}, "[::ffff:127.0.0.1]", {}, "/"},
      {"https://xn--tidewis-9za.example/", "https", true, {}, "xn--tidewis-9za.example", {}, "/"},
      {"tidewise://tidewise.localhost/offline/index.html",
       "tidewise",
       true,
       {},
       "tidewise.localhost",
       {},
       "/offline/index.html"},
      {"file:///etc/passwd", "file", true, {}, "", {}, "/etc/passwd"},
      {"about:blank", "about", false, {}, "", {}, "blank"},
      {"data:text/html,<p>a b</p>", "data", false, {}, "", {}, "text/html,<p>a b</p>"},
      {"blob:https://tidewise.example/5d1c", "blob", false, {}, "", {}, "https://tidewise.example/5d1c"},
      {"MailTo:support@tidewise.example", "mailto", false, {}, "", {}, "support@tidewise.example"},
      {"javascript:alert(1)", "javascript", false, {}, "", {}, "alert(1)"},
      {"web+app.x-1:thing", "web+app.x-1", false, {}, "", {}, "thing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto url = parse_url(row.text);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->text, row.text);
    EXPECT_EQ(url->scheme, row.scheme);
    EXPECT_EQ(url->has_authority, row.has_authority);
    EXPECT_EQ(url->has_user_info, row.user_info.has_value());
    if (row.user_info) {
      EXPECT_EQ(url->user_info, *row.user_info);
    }
    EXPECT_EQ(url->host, row.host);
    EXPECT_EQ(url->has_host(), !row.host.empty());
    EXPECT_EQ(url->port, row.port);
    EXPECT_EQ(url->rest, row.rest);
  }
}

TEST(Url, RefusesTextThatCouldBeReadTwoWays) {
  using namespace std::string_literals;
  const std::pair<std::string, ErrorKind> rows[] = {
      {"", ErrorKind::malformed},
      {":", ErrorKind::malformed},
      {"tidewise.example", ErrorKind::malformed},
      {"//tidewise.example/", ErrorKind::malformed},
      {"1https://tidewise.example/", ErrorKind::malformed},
      {" https://tidewise.example/", ErrorKind::malformed},
      {"ht tps://tidewise.example/", ErrorKind::malformed},
      {"https_x://tidewise.example/", ErrorKind::malformed},
      // Browsers read these as "https://tidewise.example"; we do not follow them.
      {"https:tidewise.example", ErrorKind::malformed},
      {"https:/tidewise.example", ErrorKind::malformed},
      {"http:\\\\tidewise.example", ErrorKind::malformed},
      {"https:///tidewise.example", ErrorKind::malformed},
      {"https:", ErrorKind::malformed},
      {"https://", ErrorKind::malformed},
      {"https://:443/", ErrorKind::malformed},
      {"https://user@/", ErrorKind::malformed},
      {"https://tidewise.example /", ErrorKind::malformed},
      {"https://tide wise.example/", ErrorKind::malformed},
      {"https://tidewise.example/\n", ErrorKind::malformed},
      {"https://tide\twise.example/", ErrorKind::malformed},
      {"https://tidewise.example\0.evil.example/"s, ErrorKind::malformed},
      {"https://tidewise.example\x7f/", ErrorKind::malformed},
      {"https://tidewise.example:65536/", ErrorKind::malformed},
      {"https://tidewise.example:99999999999999999999999/", ErrorKind::malformed},
      {"https://tidewise.example:-1/", ErrorKind::malformed},
      {"https://tidewise.example:443abc/", ErrorKind::malformed},
      {"https://tidewise.example:+443/", ErrorKind::malformed},
      {"https://tidewise.example:443:443/", ErrorKind::malformed},
      {"https://tidewise.example%/", ErrorKind::malformed},
      {"https://tidewise.example%2/", ErrorKind::malformed},
      {"https://tidewise.example%zz/", ErrorKind::malformed},
      {"https://tidewise.example%00/", ErrorKind::malformed},
      {"https://evil.example%2F.tidewise.example/", ErrorKind::malformed},
      {"https://evil.example%40tidewise.example/", ErrorKind::malformed},
      {"https://evil.example%3A443/", ErrorKind::malformed},
      {"https://evil.example%25/", ErrorKind::malformed},
      {"https://tide<wise.example/", ErrorKind::malformed},
      {"https://tide|wise.example/", ErrorKind::malformed},
      {"https://tide^wise.example/", ErrorKind::malformed},
      {"https://tide]wise.example/", ErrorKind::malformed},
      {"https://[::1/", ErrorKind::malformed},
      {"https://[::1]x/", ErrorKind::malformed},
      {"https://[]/", ErrorKind::malformed},
      {"https://[1.2.3.4]/", ErrorKind::malformed},
      {"https://[tidewise.example]/", ErrorKind::malformed},
      {"https://[fe80::1%25eth0]/", ErrorKind::malformed},
      {"https://[::1]:65536/", ErrorKind::malformed},
      // International names arrive in their ASCII form; anything else is not read.
      {"https://tidewis\xc3\xa9.example/", ErrorKind::unsupported},
      {"https://tidewise%C3%A9.example/", ErrorKind::unsupported},
      {"https://\xef\xbd\x94idewise.example/", ErrorKind::unsupported},
      {"https://\xff\xfe/", ErrorKind::unsupported},
  };
  for (const auto& [text, kind] : rows) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto url = parse_url(text);
    ASSERT_FALSE(url) << "host " << url->host;
    EXPECT_EQ(url.error().kind, kind) << url.error().message;
    EXPECT_FALSE(url.error().message.empty());
  }
}

TEST(Url, LongAndOddInputNeverBreaksTheParser) {
  const std::string long_host(100000, 'a');
  auto url = parse_url("https://" + long_host + "/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, long_host);

  // Every byte value in every position of a short address: each either parses
  // or is refused with a message.
  const std::string base = "https://u@tidewise.example:8/p";
  for (std::size_t pos = 0; pos <= base.size(); ++pos) {
    for (int b = 0; b < 256; ++b) {
      std::string text = base;
      text.insert(pos, 1, static_cast<char>(b));
      auto parsed = parse_url(text);
      if (!parsed) {
        EXPECT_FALSE(parsed.error().message.empty());
      }
    }
  }
}

}  // namespace
}  // namespace tw::navigation
