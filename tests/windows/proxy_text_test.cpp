// The Internet Options proxy texts: the fixed proxy list, the choice of its
// entries per address scheme, and the bypass list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/proxy_text.h"

namespace tw::platform::windows {
namespace {

using Entries = std::vector<ProxyEntry>;
using Addresses = std::vector<std::string>;

TEST(ProxyText, ProxyListEntries) {
  struct Case {
    const char* list;
    Entries entries;
  };
  const Case cases[] = {
      {"127.0.0.1:3128", {{"", "http://127.0.0.1:3128"}}},
      {"Proxy.Ship.Example:8080", {{"", "http://proxy.ship.example:8080"}}},
      {"proxy.ship.example", {{"", "http://proxy.ship.example:80"}}},
      {"http=a.example:3128;https=b.example:3129;ftp=c.example:2121;socks=d.example:1080",
       {{"http", "http://a.example:3128"},
        {"https", "http://b.example:3129"},
        {"ftp", "http://c.example:2121"},
        {"socks", "socks4a://d.example:1080"}}},
      {"HTTPS=B.example:3129", {{"https", "http://b.example:3129"}}},
      {"socks=d.example", {{"socks", "socks4a://d.example:1080"}}},
      // Separated by white space as well as by ';', with empty entries between.
      {"  http=a.example:1 \t https=b.example:2\r\n;;ftp=c.example:3 ; ",
       {{"http", "http://a.example:1"}, {"https", "http://b.example:2"}, {"ftp", "http://c.example:3"}}},
      // The proxy's own scheme, when the entry names one.
      {"https=https://secure.example:443", {{"https", "https://secure.example:443"}}},
      {"HTTPS://secure.example", {{"", "https://secure.example:443"}}},
      {"http://a.example:3128", {{"", "http://a.example:3128"}}},
      {"socks5://s.example:1080;socks4://t.example;socks=socks5h://u.example:9050",
       {{"", "socks5://s.example:1080"}, {"", "socks4://t.example:1080"}, {"socks", "socks5h://u.example:9050"}}},
      // IPv6 literals in brackets.
      {"[::1]:3128", {{"", "http://[::1]:3128"}}},
      {"https=[FD00::1]", {{"https", "http://[fd00::1]:80"}}},
      {"[2001:db8::192.0.2.1]:8080", {{"", "http://[2001:db8::192.0.2.1]:8080"}}},
      // Nothing to read.
      {"", {}},
      {" ;\t; ", {}},
      // Garbage is left out, and the readable entries around it stay.
      {"gopher=a.example:70;a.example:3128", {{"", "http://a.example:3128"}}},
      {"=a.example:1;http=;a.example:;a.example:0;a.example:65536;a.example:12x;a.example:123456", {}},
      {"::1:3128;[::1;[::1]x;[zz::1]:3;[]:3;[1.2.3.4]:3", {}},
      {"user:secret@a.example:3128;a/b:1;a.example:1:2;ftp://a.example:21;http=ssh://a.example:22", {}},
      {"a.example:3128;b.example:3129", {{"", "http://a.example:3128"}, {"", "http://b.example:3129"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    // The vectors are compared in order, since the order of the list is also the order in which
    // proxies are offered.
    EXPECT_EQ(parse_proxy_list(c.list), c.entries);
  }
}

// Three groups are tried in turn: entries for the scheme itself, then entries for every scheme,
// then SOCKS. The first group that is not empty is the whole answer, and the groups are never
// mixed.
TEST(ProxyText, EntriesChosenForTheAddressScheme) {
  struct Case {
    const char* list;
    const char* scheme;
    Addresses proxies;
  };
  // Position in the list does not outweigh the group. In "socks=d.example:4;c.example:3" the SOCKS
  // entry stands first, yet https gets c.example, because an entry for every scheme ranks above
  // SOCKS. The web socket schemes have no entries of their own here: ws uses those for http and
  // wss those for https.
  const Case cases[] = {
      {"127.0.0.1:3128", "https", {"http://127.0.0.1:3128"}},
      {"127.0.0.1:3128", "http", {"http://127.0.0.1:3128"}},
      {"127.0.0.1:3128", "ftp", {"http://127.0.0.1:3128"}},
      {"http=a.example:1;https=b.example:2", "https", {"http://b.example:2"}},
      {"http=a.example:1;https=b.example:2", "http", {"http://a.example:1"}},
      {"http=a.example:1;https=b.example:2", "wss", {"http://b.example:2"}},
      {"http=a.example:1;https=b.example:2", "ws", {"http://a.example:1"}},
      // No entry for the scheme: none serves it.
      {"http=a.example:1", "https", {}},
      {"http=a.example:1;https=b.example:2", "ftp", {}},
      // An entry for every scheme serves those without one of their own.
      {"http=a.example:1;c.example:3", "https", {"http://c.example:3"}},
      {"https=b.example:2;c.example:3", "https", {"http://b.example:2"}},
      // SOCKS serves what nothing else does.
      {"http=a.example:1;socks=d.example:4", "https", {"socks4a://d.example:4"}},
      {"http=a.example:1;socks=d.example:4", "http", {"http://a.example:1"}},
      {"socks=d.example:4;c.example:3", "https", {"http://c.example:3"}},
      {"socks=d.example:4", "socks", {"socks4a://d.example:4"}},
      // Several for the same scheme, in their order.
      {"https=b.example:2;https=e.example:5;http=a.example:1", "https", {"http://b.example:2", "http://e.example:5"}},
      {"", "https", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " for " + c.scheme);
    // The list goes through the real parser, so these rows also cover the form in which the parser
    // hands its entries over. An empty result means that no proxy serves the scheme.
    EXPECT_EQ(proxies_for_scheme(parse_proxy_list(c.list), c.scheme), c.proxies);
  }
}

// Each row asks whether one address may go past the proxy under one list. A single matching entry
// is enough, and an unreadable entry or address matches nothing, so mistakes in the list keep
// traffic on the proxy.
TEST(ProxyText, BypassList) {
  struct Case {
    const char* bypass;
    const char* url;
    bool bypassed;
  };
  const Case cases[] = {
      // "<local>": host names without a dot.
      {"<local>", "http://intranet/", true},
      {"<LOCAL>", "https://Intranet:8443/x", true},
      {"<local>", "https://site.example/app/", false},
      {"<local>", "https://10.0.0.1/", false},
      {"<local>", "https://[fd00::1]/", false},
      {"<-loopback>", "http://intranet/", false},  // an entry of another system's, not this one's
      // Exact names, without regard to case.
      {"site.example", "https://site.example/app/", true},
      {"SITE.Example", "https://site.EXAMPLE/app/", true},
      {"site.example", "https://www.site.example/", false},
      {"site.example", "https://site.example.evil.example/", false},
      // Wildcards.
      {"*.internal", "https://db.internal/x", true},
      {"*.internal", "https://a.b.internal/x", true},
      {"*.internal", "https://internal/x", false},
      {"*.internal", "https://db.internal.example/x", false},
      {".internal", "https://db.internal/x", true},
      {".internal", "https://internal/x", false},
      {"10.*", "http://10.1.2.3:8080/", true},
      {"10.*", "http://110.1.2.3/", false},
      {"*", "https://site.example/", true},
      {"db*.example", "https://db7.example/", true},
      {"db*.example", "https://web.example/", false},
      {"*a*b*", "https://xaybz.example/", true},
      {"*a*b*", "https://xbya.example/", false},
      // Schemes.
      {"http://site.example", "http://site.example/", true},
      {"http://site.example", "https://site.example/", false},
      {"HTTPS://*.example", "https://site.example/", true},
      // Ports: named, or the scheme's usual one.
      {"site.example:8443", "https://site.example:8443/", true},
      {"site.example:8443", "https://site.example/", false},
      {"site.example:443", "https://site.example/", true},
      {"site.example:80", "http://site.example/", true},
      {"site.example:80", "https://site.example/", false},
      {"*:8080", "http://anything.example:8080/", true},
      {"https://*.example:443", "https://site.example/", true},
      // IPv6 literals, in brackets or not.
      {"[::1]", "http://[::1]:8080/", true},
      {"[FD00::1]:8443", "https://[fd00::1]:8443/", true},
      {"[fd00::1]:8443", "https://[fd00::1]/", false},
      {"fd00::1", "https://[fd00::1]/", true},
      {"[fd00::*]", "https://[fd00::5]/", true},
      {"[fd00::*]", "https://[fd01::5]/", false},
      // Lists: ';' or white space between entries.
      {"<local>;*.internal", "https://db.internal/", true},
      {"<local>;*.internal", "http://printer/", true},
      {"<local>;*.internal", "https://site.example/app/", false},
      {"  a.example \t*.internal\r\nb.example ", "https://db.internal/", true},
      {"a.example;;b.example;", "https://b.example/", true},
      // Nothing, or nothing readable.
      {"", "https://site.example/", false},
      {";  ;", "https://site.example/", false},
      {"site.example:port", "https://site.example/", false},
      {"site.example:0", "https://site.example/", false},
      {"[::1", "http://[::1]/", false},
      {"://", "https://site.example/", false},
      {"*", "not an address", false},
      {"*", "mailto:someone@site.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bypass) + " for " + c.url);
    // The list and the address both appear in the trace above, because many rows differ in only
    // one of the two.
    EXPECT_EQ(bypasses_proxy(c.bypass, c.url), c.bypassed);
  }
}

// Loopback is decided from the text of the address, with no name lookup.
TEST(ProxyText, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:8080/", true},
      {"https://LOCALHOST/", true},
      {"http://tidewise.localhost/index.html", true},
      {"http://127.0.0.1/", true},
      {"http://127.255.3.4:81/", true},
      {"http://[::1]:3128/", true},
      {"http://localhost.example/", false},
      {"http://mylocalhost/", false},
      {"http://127.0.0.1.example/", false},
      {"http://127.0.0/", false},
      {"http://127.0.0.256/", false},
      {"http://128.0.0.1/", false},
      {"http://[::2]/", false},
      {"https://site.example/", false},
      {"not an address", false},
  };
  for (const auto& [url, loopback] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(is_loopback_address(url), loopback);
  }
}

// Joins the parts tested above into one answer. A loopback address or a match in the bypass list
// goes direct, and otherwise the entries chosen for the scheme are used.
TEST(ProxyText, FixedSettingsForAnAddress) {
  struct Case {
    const char* url;
    const char* proxy;
    const char* bypass;
    Addresses proxies;
  };
  // Going direct is spelled out as an entry of its own, so the result is never an empty list that
  // a caller would have to interpret.
  const Addresses direct = {"direct://"};
  const Case cases[] = {
      {"https://site.example/app/", "127.0.0.1:3128", "<local>;*.internal", {"http://127.0.0.1:3128"}},
      {"https://db.internal/", "127.0.0.1:3128", "<local>;*.internal", direct},
      {"http://printer/", "127.0.0.1:3128", "<local>;*.internal", direct},
      // This machine, whatever the lists say.
      {"https://localhost:47443/", "127.0.0.1:3128", "", direct},
      {"http://127.0.0.1:8080/", "127.0.0.1:3128", "", direct},
      {"http://[::1]:8080/", "127.0.0.1:3128", "", direct},
      // No entry for the scheme, or no readable one: directly.
      {"https://site.example/", "http=127.0.0.1:3128", "", direct},
      {"https://site.example/", "", "", direct},
      {"https://site.example/", "gopher=127.0.0.1:70", "", direct},
      {"https://site.example/", "http=127.0.0.1:3128;https=127.0.0.1:3129", "", {"http://127.0.0.1:3129"}},
      {"https://site.example/", "http=127.0.0.1:3128;socks=127.0.0.1:1080", "", {"socks4a://127.0.0.1:1080"}},
      // An address that cannot be read goes nowhere near a proxy.
      {"not an address", "127.0.0.1:3128", "", direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " with " + c.proxy + " bypassing " + c.bypass);
    // The texts are passed in as they would stand in the settings, so the result does not depend
    // on how the machine running the test is set up.
    EXPECT_EQ(proxies_from_lists(c.url, c.proxy, c.bypass), c.proxies);
  }
}

}  // namespace
}  // namespace tw::platform::windows
