/*
 * Tests how request paths are resolved to bundled files and how the responses get their type,
 * headers and Content-Security-Policy. Lookup and policy tests run against the compiled-in bundle,
 * while the fixture bundle has files chosen to show what the build step does to styles, scripts
 * and duplicates. For pages, serve puts fresh nonces in the body and names the same nonces in the
 * policy header, so several tests read both sides and compare them. rewrite_policy is also tested
 * alone, with a counter in place of random nonces, and small hand-made bundles cover the 500
 * answers.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "build_settings.h"
#include "bundle/serve.h"
#include "config/built_in_config.h"

namespace tw::bundle {
// Declared outside the unnamed namespace on purpose of linkage: inside it, this would name a
// different function, local to this source file, and not the one defined elsewhere.
const Bundle& fixture_bundle();

namespace {

constexpr std::string_view origin = "tidewise://tidewise.localhost";

ServeOptions options_with(std::string_view policy) {  // the policy text must outlive the options
  ServeOptions o;
  o.local_origin = origin;
  o.content_security_policy = policy;
  return o;
}

// Returns a new string on each call. Passing it straight to options_with inside a serve call is
// fine, since the temporary lives until that whole expression ends; options kept in a variable
// would need a named policy string beside them.
std::string real_policy() { return config::content_security_policy_for(build::site_origin); }

// All nonce values in a text ("'nonce-N'" in a header, nonce="N" in a page).
std::vector<std::string> nonces_in(const std::string& text, const std::regex& pattern) {
  std::vector<std::string> out;
  // Group 1 is the bare number without the quotes or prefix. Matches are kept in text order with
  // repeats, so results can be counted and a page compared with its header directly.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}
const std::regex header_nonce("'nonce-([0-9]+)'");
const std::regex page_nonce("nonce=\"([0-9]+)\"");

TEST(BundleLookup, PathsResolveInTheDocumentedOrder) {
  struct Case {
    std::string request;
    std::string_view file;
    std::string_view type;
    bool policy;
  };
  // Query and fragment are cut off before the lookup, percent escapes are decoded (%62 is "b"),
  // and ".html" is tried before falling back to the boot page. The lookup is case-sensitive, so
  // "/BOOT.JS" falls back as well; it still gets the policy, which shows that the header follows
  // the file served and not the content type.
  const Case cases[] = {
      {"", "/index.html", "text/html", true},
      {"/", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/nothing-here", "/index.html", "text/html", true},
      {"/boot.js?x=1#frag", "/boot.js", "text/javascript", false},
      {"/BOOT.JS", "/index.html", "text/javascript", true},  // the requested extension decides the type
      {"/logo.svg", "/logo.svg", "image/svg+xml", false},
      {"/updating", "/updating.html", "text/html", true},
      {"/updating.html", "/updating.html", "text/html", true},
      {"/%62oot.js", "/boot.js", "text/javascript", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Entry* entry = resolve(compiled_bundle(), c.request);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->path, c.file);
    Response r = serve(compiled_bundle(), c.request, options_with(real_policy()));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.type);
    // Header names are looked up without regard to case: the next line finds the same header in
    // lower case.
    ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*r.header("access-control-allow-origin"), origin);
    EXPECT_EQ(r.header("Content-Security-Policy") != nullptr, c.policy);
  }
}

TEST(BundleLookup, HostileRequestPathsNeverLeaveTheTable) {
  // Each of these must end at the boot page with status 200. Dot segments are not resolved:
  // "/./boot.js" does not reach /boot.js although that file exists. The percent forms include a
  // lone "%", invalid digits and an encoded zero byte.
  const std::string requests[] = {"/../../../../etc/passwd",
                                  "/%2e%2e/%2e%2e/etc/passwd",
                                  "/..%2f..%2fetc%2fpasswd",
                                  "%",
                                  "/%",
                                  "/%zz",
                                  "/%00",
                                  "/boot.js%00.html",
                                  "//",
                                  "/./boot.js",
                                  std::string(100000, 'a'),
                                  "/" + std::string(5000, '/'),
                                  "?only=query",
                                  "#only-fragment",
                                  "/\xff\xfe",
                                  "/offline/../../boot.js"};
  for (const auto& request : requests) {
    SCOPED_TRACE(request.substr(0, 40));
    Response r = serve(compiled_bundle(), request, options_with(real_policy()));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(resolve(compiled_bundle(), request)->path, "/index.html");
  }
}

TEST(BundlePolicy, BootAndUpdatingPagesGetAFreshStyleNonceAndTheScriptHashes) {
  for (std::string_view page : {"/index.html", "/updating.html"}) {
    SCOPED_TRACE(page);
    Response first = serve(compiled_bundle(), page, options_with(real_policy()));
    // The same page is served twice with equal options, so a nonce that differs between the two
    // must have been made for the single response.
    Response second = serve(compiled_bundle(), page, options_with(real_policy()));
    const std::string& header = *first.header("Content-Security-Policy");
    auto in_header = nonces_in(header, header_nonce);
    auto in_page = nonces_in(first.body, page_nonce);
    // Must stop the test on failure, since in_header[0] is read below.
    ASSERT_EQ(in_header.size(), 1u);
    EXPECT_EQ(in_page, in_header);
    EXPECT_NE(nonces_in(second.body, page_nonce), in_page);
    EXPECT_EQ(first.body.find(style_nonce_placeholder), std::string::npos);

    // The nonce goes at the end of the configured style-src. In script-src the first hash follows
    // 'self' directly, so the page has no script nonce. Any change to the configured directives or
    // their order changes this text.
    EXPECT_TRUE(header.starts_with("default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-" + in_header[0] +
                                   "'; img-src 'self' data:; connect-src 'self' " + std::string(build::site_origin) +
                                   "; script-src 'self' 'sha256-"))
        << header;
    // One hash per script file of the bundle.
    std::set<std::string_view> hashes(compiled_bundle().script_hashes.begin(), compiled_bundle().script_hashes.end());
    for (auto h : hashes) EXPECT_NE(header.find(h), std::string::npos);
  }
}

TEST(BundlePolicy, RewriteRules) {
  std::string page = "a __TW_STYLE_NONCE_7b3e9d__ b __TW_STYLE_NONCE_7b3e9d__ __TW_SCRIPT_NONCE_7b3e9d__";
  // The counter adds one before it returns, so the first nonce is 42. Script placeholders are
  // numbered before style ones wherever they stand in the page: the script at the end gets 42, the
  // two styles 43 and 44.
  std::uint64_t next = 41;
  auto counter = [&next] { return ++next; };
  const std::string_view scripts[] = {"'sha256-A='"};
  const std::string_view styles[] = {"'sha256-S='"};
  // Besides the added sources this covers tidying: empty directives between semicolons vanish and
  // spacing becomes uniform. style-src lacks 'self' and gains it along with its nonces and hash,
  // while script-src has it already and does not get it twice.
  std::string header = rewrite_policy("default-src 'self';script-src 'self' https://x ;  ; style-src 'unsafe-inline'",
                                      {}, scripts, styles, page, counter);
  EXPECT_EQ(page, "a 43 b 44 42");
  EXPECT_EQ(header,
            "default-src 'self'; script-src 'self' https://x 'nonce-42' 'sha256-A='; "
            "style-src 'unsafe-inline' 'self' 'nonce-43' 'nonce-44' 'sha256-S='");

  // An exempt directive is left as configured, its placeholders untouched.
  std::string exempt_page = "__TW_STYLE_NONCE_7b3e9d__";
  const std::string exempt[] = {"style-src"};
  EXPECT_EQ(rewrite_policy("style-src 'self'", exempt, {}, {}, exempt_page, counter), "style-src 'self'");
  EXPECT_EQ(exempt_page, "__TW_STYLE_NONCE_7b3e9d__");

  // Nothing to add: the policy is written back unchanged.
  std::string plain = "no placeholders";
  EXPECT_EQ(rewrite_policy("img-src data:", {}, {}, {}, plain, counter), "img-src data:");
}

TEST(BundleFixture, BuildStepMarksStylesHashesScriptsAndSharesStreams) {
  const Bundle& b = fixture_bundle();
  ServeOptions o = options_with("default-src 'self'");
  Response page = serve(b, "/", o);
  ASSERT_EQ(page.status, 200);
  // Both style elements carry a nonce, whatever their letter case; other tags do not.
  auto in_page = nonces_in(page.body, page_nonce);
  // One nonce per style element, not one shared by the page; the header must list both in the same
  // order.
  EXPECT_EQ(in_page.size(), 2u);
  EXPECT_NE(page.body.find("<STYLE nonce=\""), std::string::npos);
  EXPECT_NE(page.body.find("<stylesheet-not-a-style>"), std::string::npos);
  const std::string& header = *page.header("Content-Security-Policy");
  // Script files hashed after CR LF -> LF (known answers from an independent SHA-256).
  EXPECT_NE(header.find("'sha256-wpN3pHOJg4wfHiikUaAxsdhu7ZP8zXhm5aZ+OS31NBc='"), std::string::npos);
  EXPECT_NE(header.find("'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"), std::string::npos);  // empty.js
  // The page's inline script is in its own hash list.
  EXPECT_NE(header.find("'sha256-B2yPHKaXnvFWtRChIbabYmUBFZdVfKKXHbWtWidDVF8='"), std::string::npos);
  EXPECT_EQ(nonces_in(header, header_nonce), in_page);

  // Identical files share one stored stream.
  EXPECT_EQ(find_entry(b, "/dup1.txt")->stored.data(), find_entry(b, "/dup2.txt")->stored.data());
  // Compares addresses, not bytes. Files with different content must have different streams, which
  // shows that the match above comes from sharing.
  EXPECT_NE(find_entry(b, "/dup1.txt")->stored.data(), find_entry(b, "/a.js")->stored.data());

  // The site origin token is replaced at build time.
  EXPECT_EQ(serve(b, "/site.css", o).body, "body { background: https://site.test:8443; }\n");
  // Bytes that are not UTF-8 survive unchanged.
  EXPECT_EQ(serve(b, "/latin1.bin", o).body, std::string("\xff\xfe\x00not utf-8 \xc3\x28\n", 16));
  EXPECT_EQ(serve(b, "/empty.js", o).body, "");
  // Types of other paths come from the content's signature.
  EXPECT_EQ(serve(b, "/page-noext", o).content_type, "text/html");
  // Content without a known signature is served as plain bytes, whether or not the path has an
  // extension.
  EXPECT_EQ(serve(b, "/plainfile", o).content_type, "application/octet-stream");
  EXPECT_EQ(serve(b, "/latin1.bin", o).content_type, "application/octet-stream");
  EXPECT_EQ(serve(b, "/sub", o).body, "<!DOCTYPE html><title>sub</title>\n");
  // Without a configured policy no page gets a header.
  EXPECT_EQ(serve(b, "/", options_with("")).header("Content-Security-Policy"), nullptr);
}

// With no entries there is no boot page to fall back on, the one thing that otherwise answers
// unknown paths, so the status is 500 and the body still says something.
TEST(BundleFixture, MissingBootPageAnswers500) {
  Bundle empty{};
  Response r = serve(empty, "/anything", options_with("default-src 'self'"));
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.body.empty());

  // A stream that does not decompress is a 500 as well, not a crash.
  static constexpr std::uint8_t garbage[] = {1, 2, 3, 4};
  const Entry broken[] = {{"/index.html", garbage, 10}};
  Bundle bad{broken, {}, {}};
  EXPECT_EQ(serve(bad, "/", options_with("")).status, 500);
}

}  // namespace
}  // namespace tw::bundle
