#include <gtest/gtest.h>

#include <string>

#include "webview/webview2/webview2_text.h"

namespace tw::webview::webview2 {
namespace {

TEST(WebView2Text, RequestPathKeepsPathAndQuery) {
  struct Case {
    const char* uri;
    const char* path;
  };
  const Case cases[] = {
      {"http://tidewise.localhost/index.html", "/index.html"},
      {"http://tidewise.localhost/offline/index.html?from=app", "/offline/index.html?from=app"},
      {"http://tidewise.localhost/", "/"},
      {"http://tidewise.localhost", "/"},
      {"http://tidewise.localhost?x=1", "/?x=1"},
      {"http://tidewise.localhost:80/a/b%20c.css", "/a/b%20c.css"},
      {"not an address", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(request_path(c.uri), c.path);
  }
}

// The host comes back in lower case, so "SITE.Example" gives "site.example", and an IPv6 host
// keeps its brackets. An address without "//", such as a mailto one, has no host and gives an
// empty string.
TEST(WebView2Text, UriHostLeavesOutUserAndPort) {
  struct Case {
    const char* uri;
    const char* host;
  };
  const Case cases[] = {
      {"https://localhost:47443/app/", "localhost"},
      {"https://127.0.0.2/x", "127.0.0.2"},
      {"https://user:pw@site.example:8443/?q#f", "site.example"},
      {"https://SITE.Example/", "site.example"},
      {"https://[::1]:8443/", "[::1]"},
      {"https://site.example", "site.example"},
      {"mailto:someone@site.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(uri_host(c.uri), c.host);
  }
}

TEST(WebView2Text, ResponseHeadersAreCrlfLinesStartingWithTheContentType) {
  bundle::Response answer;
  answer.content_type = "text/html; charset=utf-8";
  answer.headers = {{"Content-Security-Policy", "default-src 'self'"}, {"Access-Control-Allow-Origin", "*"}};
  // Every line ends with CRLF, the last one too, and the other headers keep the order in which
  // they were added.
  EXPECT_EQ(response_headers(answer),
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Security-Policy: default-src 'self'\r\n"
            "Access-Control-Allow-Origin: *\r\n");
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  // A status without a known phrase gives an empty text, not an error.
  EXPECT_EQ(reason_phrase(299), "");
}

TEST(WebView2Text, TheScriptIsGuardedToTheTopFrame) {
  EXPECT_EQ(top_frame_script("a();"), "if (window === window.top) {\na();\n}");
  // Empty scripts are installed all the same.
  EXPECT_EQ(top_frame_script(""), "if (window === window.top) {\n\n}");
  // A trailing line comment cannot swallow the closing brace.
  EXPECT_EQ(top_frame_script("a(); // end"), "if (window === window.top) {\na(); // end\n}");
}

TEST(WebView2Text, PemTextsCompareWhateverTheirLineEnds) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  EXPECT_TRUE(same_pem(pem, "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----"));
  EXPECT_FALSE(same_pem(pem, "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n"));
  // Texts with nothing in them but line ends never match, not even each other, so two absent
  // certificates do not count as the same one.
  EXPECT_FALSE(same_pem("", ""));
  EXPECT_FALSE(same_pem("\r\n", "\n"));
}

}  // namespace
}  // namespace tw::webview::webview2
