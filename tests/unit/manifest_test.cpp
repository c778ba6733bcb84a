/*
 * Follows an update offer through the steps that need no network: filling in the endpoint address,
 * decoding the manifest, deciding whether its version is worth offering, and picking the download
 * for this system. The manifest tests pass JSON text to parse_manifest and look at the fields or
 * the error. The selection test builds Manifest values directly, so it does not depend on the
 * parser. Most tests are tables whose rows carry a reason, which SCOPED_TRACE prints when a row
 * fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/manifest.h"
#include "update/updater.h"

namespace tw::update {
namespace {

// A bad literal marks the test as failed but does not stop it: gtest's ASSERT macros need a void
// function, so this one uses EXPECT and falls back to a default Version, which keeps value_or from
// reading a missing result.
version::Version v(const char* text) {
  auto parsed = version::parse_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(version::Version{});
}

TEST(Rfc3339, AcceptsRealDateTimesOnly) {
  // The edges of the accepted range. 2000 is a leap year because it divides by 400. A second of 60
  // passes where the time in UTC is 23:59:60: 15:59:60 at -08:00 is eight hours behind UTC, so it
  // is that same instant. Lower-case "t" and "z" and long fractions are valid too.
  const char* good[] = {
      "2024-06-01T12:00:00Z",
      "1985-04-12T23:20:50.52Z",
      "1996-12-19T16:39:57-08:00",
      "2024-02-29T00:00:00+00:00",
      "2000-02-29T00:00:00Z",
      "2024-06-01t12:00:00z",
      "0000-01-01T00:00:00Z",
      "1990-12-31T23:59:60Z",
      "1990-12-31T15:59:60-08:00",  // the same leap second, written in another offset
      "2024-06-01T12:00:00.123456789+05:30",
  };
  for (const char* text : good) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(is_rfc3339_date_time(text));
  }
  // Each row sits just outside one rule. 1900 divides by 100 but not by 400, so it has no 29
  // February; an offset needs its colon, hours up to 23 and minutes up to 59; a dot needs a digit
  // after it. The last row uses full-width digits, which are multi-byte characters in UTF-8 and
  // must not pass as ASCII digits.
  const char* bad[] = {
      "",
      "2024-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-06-01T24:00:00Z",
      "2024-06-01T12:60:00Z",
      "2024-06-01T12:00:61Z",
      "2024-06-01T12:00:60Z",  // no leap second at noon
      "2024-06-01 12:00:00Z",
      "2024-06-01T12:00:00",
      "2024-06-01",
      "2024-06-01T12:00Z",
      "2024-06-01T12:00:00.Z",
      "2024-06-01T12:00:00+0100",
      "2024-06-01T12:00:00+24:00",
      "2024-06-01T12:00:00+01:60",
      "2024-06-01T12:00:00Zjunk",
      "24-06-01T12:00:00Z",
      "2024-6-01T12:00:00Z",
      "２０２４-06-01T12:00:00Z",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(is_rfc3339_date_time(text));
  }
}

// A manifest is either flat, with one url and signature at the top level, or has a "platforms" map
// with one such pair per key. The parser fills the matching member and leaves the other empty.
// Unknown keys such as "extra" do no harm.
TEST(Manifest, DecodesBothForms) {
  auto flat = parse_manifest(
      R"({"version":"v1.0.3","notes":"fixes","pub_date":"2024-06-01T12:00:00Z",
          "url":"https://dl.example/a.exe","signature":"c2ln","extra":[1,2]})");
  ASSERT_TRUE(flat) << flat.error().message;
  EXPECT_EQ(flat->version, v("1.0.3"));
  EXPECT_EQ(flat->notes, "fixes");
  EXPECT_EQ(flat->pub_date, "2024-06-01T12:00:00Z");
  ASSERT_TRUE(flat->flat);
  EXPECT_EQ(flat->flat->url, "https://dl.example/a.exe");
  EXPECT_EQ(flat->flat->signature, "c2ln");
  EXPECT_TRUE(flat->platforms.empty());

  // Without a "version" key the version comes from "name", and repeated leading "v"s are dropped,
  // so "vv2.0.0-rc.1" reads as 2.0.0-rc.1. Entries for other systems are kept as well; the choice
  // between them is left to select_release.
  auto platforms = parse_manifest(
      R"({"name":"vv2.0.0-rc.1","platforms":{
            "windows-x86_64":{"url":"https://dl.example/b.exe","signature":"Yg=="},
            "linux-x86_64":{"url":"https://dl.example/c.AppImage","signature":"Yw=="}}})");
  ASSERT_TRUE(platforms) << platforms.error().message;
  EXPECT_EQ(platforms->version, v("2.0.0-rc.1"));
  EXPECT_FALSE(platforms->flat);
  EXPECT_FALSE(platforms->notes);
  EXPECT_FALSE(platforms->pub_date);
  ASSERT_EQ(platforms->platforms.size(), 2u);
  EXPECT_EQ(platforms->platforms.at("windows-x86_64").url, "https://dl.example/b.exe");

  // With "platforms" present, a top-level url/signature is ignored, even a broken one.
  auto both = parse_manifest(
      R"({"version":"1.0.3","url":"not a url","signature":"x",
          "platforms":{"windows-x86_64":{"url":"https://dl.example/p.exe","signature":"cA=="}}})");
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_FALSE(both->flat);

  // "version" wins over "name"; null optional keys count as absent.
  auto named = parse_manifest(R"({"name":"Tide-Wise","version":"1.0.3","notes":null,"pub_date":null,
                                  "url":"https://dl.example/a.exe","signature":"s"})");
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(named->version, v("1.0.3"));
}

TEST(Manifest, RefusesWhatIsNotAValidManifest) {
  // Apart from the broken JSON rows, a row is an otherwise good manifest with one fault. The whole
  // manifest is refused even when the fault is in an entry this system would not use, as with the
  // incomplete linux-x86_64 row. A key named twice is refused outright, because the version would
  // otherwise depend on which copy, 1.0.3 or 9.0.0, the reader keeps.
  const std::pair<const char*, const char*> bad[] = {
      {"not JSON", "{"},
      {"not an object", R"(["1.0.3"])"},
      {"empty body", ""},
      {"no version", R"({"url":"https://dl.example/a.exe","signature":"s"})"},
      {"version not a string", R"({"version":103,"url":"https://dl.example/a.exe","signature":"s"})"},
      {"version not semver", R"({"version":"1.0","url":"https://dl.example/a.exe","signature":"s"})"},
      {"version only v", R"({"version":"v","url":"https://dl.example/a.exe","signature":"s"})"},
      {"30 February",
       R"({"version":"1.0.3","pub_date":"2024-02-30T00:00:00Z","url":"https://dl.example/a.exe","signature":"s"})"},
      {"pub_date not a string",
       R"({"version":"1.0.3","pub_date":20240601,"url":"https://dl.example/a.exe","signature":"s"})"},
      {"notes not a string", R"({"version":"1.0.3","notes":["a"],"url":"https://dl.example/a.exe","signature":"s"})"},
      {"flat without url", R"({"version":"1.0.3","signature":"s"})"},
      {"flat without signature", R"({"version":"1.0.3","url":"https://dl.example/a.exe"})"},
      {"flat url relative", R"({"version":"1.0.3","url":"/downloads/a.exe","signature":"s"})"},
      {"flat url no scheme", R"({"version":"1.0.3","url":"dl.example/a.exe","signature":"s"})"},
      {"flat url with space", R"({"version":"1.0.3","url":"https://dl.example/a b.exe","signature":"s"})"},
      {"signature not a string", R"({"version":"1.0.3","url":"https://dl.example/a.exe","signature":1})"},
      {"platforms not an object", R"({"version":"1.0.3","platforms":[]})"},
      {"entry not an object", R"({"version":"1.0.3","platforms":{"windows-x86_64":"x"}})"},
      {"entry without url", R"({"version":"1.0.3","platforms":{"windows-x86_64":{"signature":"s"}}})"},
      {"entry without signature",
       R"({"version":"1.0.3","platforms":{"windows-x86_64":{"url":"https://dl.example/a.exe"}}})"},
      {"other platform's entry incomplete",
       R"({"version":"1.0.3","platforms":{"windows-x86_64":{"url":"https://dl.example/a.exe","signature":"s"},
                                          "linux-x86_64":{"url":"https://dl.example/l"}}})"},
      {"entry url not absolute",
       R"({"version":"1.0.3","platforms":{"windows-x86_64":{"url":"a.exe","signature":"s"}}})"},
      {"key named twice", R"({"version":"1.0.3","version":"9.0.0","url":"https://dl.example/a.exe","signature":"s"})"},
  };
  for (const auto& [why, text] : bad) {
    SCOPED_TRACE(why);
    auto m = parse_manifest(text);
    EXPECT_FALSE(m);
    // EXPECT_FALSE lets the test run on, so the error is read only if there is one. An empty
    // message would leave a refusal unexplained.
    if (!m) {
      EXPECT_FALSE(m.error().message.empty());
    }
  }
}

// A manifest's own depth is 3; nesting beyond strict_json::max_depth (32),
// even in a key that is ignored, is refused before a tree is built, so deep
// input costs neither stack nor memory.
TEST(Manifest, DeepNestingIsRefusedBeforeParsing) {
  // The text stops right after the ignored key "x", so the nested value goes there and the caller
  // adds the closing brace. The outer object counts as a level: 31 arrays inside it make 32 and
  // pass, while 32 arrays make 33 and are refused.
  const std::string head = R"({"version":"1.0.3","url":"https://dl.example/a.exe","signature":"s","x":)";
  const auto nested = [&](std::size_t levels, char open, char close) {
    return head + std::string(levels, open) + std::string(levels, close) + "}";
  };
  // Builds {"a":{"a":...1...}}: openings, a number in the middle, then as many closing braces.
  // With 40 levels inside the outer object the depth is 41.
  const auto nested_objects = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
    return text + "1" + std::string(levels, '}');
  };
  struct Row {
    const char* why;
    std::string text;
    bool accepted;
  };
  // The row that is never closed is broken JSON as well, yet the loop below expects the depth
  // message for it. That holds only if depth is checked before the syntax error at the end of the
  // text is reached.
  const Row rows[] = {
      {"arrays up to the limit", nested(31, '[', ']'), true},
      {"arrays one level beyond", nested(32, '[', ']'), false},
      {"200000 closed levels", nested(200000, '[', ']'), false},
      {"200000 levels never closed", std::string(200000, '['), false},
      {"objects beyond the limit", head + nested_objects(40) + "}", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto m = parse_manifest(row.text);
    EXPECT_EQ(static_cast<bool>(m), row.accepted) << (m ? std::string() : m.error().message);
    if (!m && !row.accepted) {
      EXPECT_NE(m.error().message.find("nested deeper than 32 levels"), std::string::npos) << m.error().message;
    }
  }
}

// Numbers compare as numbers, so 1.0.10 is above 1.0.2 although it sorts lower as text. A
// pre-release ranks below its release: 1.0.2-rc.1 is not offered to 1.0.2, but 1.0.3-beta.1 is.
// Build metadata, which SemVer precedence ignores, breaks ties here, so 1.0.2+1 and even 1.0.2+0
// count as newer than plain 1.0.2.
TEST(Decision, StrictlyGreaterWithBuildMetadataLast) {
  const version::Version running = v("1.0.2");
  const std::pair<const char*, bool> table[] = {
      {"1.0.3", true},       {"1.0.2", false},  {"1.0.1", false}, {"1.0.3-beta.1", true},
      {"1.0.2-rc.1", false}, {"1.0.2+1", true}, {"2.0.0", true},  {"0.9.9", false},
      {"1.1.0-alpha", true}, {"1.0.2+0", true}, {"1.0.10", true},
  };
  for (const auto& [offered, expected] : table) {
    SCOPED_TRACE(offered);
    EXPECT_EQ(offers_update(v(offered), running, false), expected);
  }
  // With allowDowngrades any other version is offered, build metadata counting.
  EXPECT_TRUE(offers_update(v("1.0.1"), running, true));
  // With downgrades allowed the question is no longer "greater" but "different": +a is offered to
  // a running +b, and only the identical version is turned down.
  EXPECT_TRUE(offers_update(v("1.0.2+1"), running, true));
  EXPECT_FALSE(offers_update(v("1.0.2"), running, true));
  EXPECT_TRUE(offers_update(v("1.0.2+a"), v("1.0.2+b"), true));
}

TEST(Decision, PlatformKeysAndSelection) {
  // The order matters: the key with the installer kind comes first, and select_release prefers the
  // earlier key when a manifest has both. Without a kind only the plain key is left.
  EXPECT_EQ(platform_keys("windows", "x86_64", "nsis"),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(platform_keys("windows", "x86_64", std::nullopt), (std::vector<std::string>{"windows-x86_64"}));

  // The url and signature are made from the key, so the result shows which entry was picked and
  // that both values came from the same one.
  auto manifest_with = [](std::vector<std::string> keys) {
    Manifest m;
    for (const auto& key : keys) m.platforms[key] = ReleaseLocation{"https://dl.example/" + key, "sig-" + key};
    return m;
  };
  // Kept as named variables because the rows store pointers to them; they must outlive the table.
  const auto nsis_keys = platform_keys("windows", "x86_64", "nsis");
  const auto bare_keys = platform_keys("windows", "x86_64", std::nullopt);
  struct Row {
    const char* why;
    std::vector<std::string> present;
    const std::vector<std::string>* keys;
    const char* chosen;  // nullptr: no entry
  };
  const Row rows[] = {
      {"only the plain key", {"windows-x86_64"}, &nsis_keys, "windows-x86_64"},
      {"both keys: the kind's first", {"windows-x86_64", "windows-x86_64-nsis"}, &nsis_keys, "windows-x86_64-nsis"},
      {"only the msi key", {"windows-x86_64-msi"}, &nsis_keys, nullptr},
      {"no marker ignores the nsis key", {"windows-x86_64-nsis"}, &bare_keys, nullptr},
      {"no marker takes the plain key", {"windows-x86_64-nsis", "windows-x86_64"}, &bare_keys, "windows-x86_64"},
      {"other systems only", {"linux-x86_64", "darwin-aarch64"}, &nsis_keys, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto chosen = select_release(manifest_with(row.present), *row.keys);
    if (row.chosen) {
      ASSERT_TRUE(chosen) << chosen.error().message;
      EXPECT_EQ(chosen->url, std::string("https://dl.example/") + row.chosen);
      EXPECT_EQ(chosen->signature, std::string("sig-") + row.chosen);
    } else {
      EXPECT_FALSE(chosen);
    }
  }
  // A flat manifest names no platform, so its one location is returned although none of the keys
  // appears in it.
  Manifest flat;
  flat.flat = ReleaseLocation{"https://dl.example/flat", "s"};
  EXPECT_EQ(select_release(flat, nsis_keys)->url, "https://dl.example/flat");
}

TEST(Endpoint, PlaceholdersAreReplacedEncodedFormFirst) {
  const version::Version current = v("1.0.2+build.7");
  struct Row {
    const char* endpoint;
    const char* bundle;
    const char* expected;
  };
  // Braces are recognised both literally and as %7B and %7D, and a repeated placeholder is
  // replaced each time. The version's "+" becomes %2B, since a bare "+" in a query is often read
  // as a space. An unknown placeholder stays as written.
  const Row rows[] = {
      {"https://tidewise.example/downloads/windows/latest.json", "nsis",
       "https://tidewise.example/downloads/windows/latest.json"},
      {"https://u.example/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}", "nsis",
       "https://u.example/windows/x86_64/1.0.2%2Bbuild.7?k=nsis"},
      {"https://u.example/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D",
       "unknown", "https://u.example/windows-x86_64/1.0.2%2Bbuild.7/unknown"},
      {"https://u.example/{{target}}{{target}}", "nsis", "https://u.example/windowswindows"},
      {"https://u.example/{{unknown}}", "nsis", "https://u.example/{{unknown}}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.endpoint);
    EXPECT_EQ(substitute_endpoint(row.endpoint, current, "windows", "x86_64", row.bundle), row.expected);
  }
}

}  // namespace
}  // namespace tw::update
