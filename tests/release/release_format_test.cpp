// The writers of the formats the client reads, checked against the client's
// own parsers and against what the minisign tool writes itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "release_format.h"
#include "test_support.h"
#include "text/base64.h"
#include "update/manifest.h"
#include "update/minisign_key.h"
#include "update/minisign_signature.h"

namespace tw::update {
namespace {

namespace fs = std::filesystem;

// Cuts the text with take_line, which must shorten the view on each call or the loop would not
// end. A final line feed adds no empty last entry: the tests below count two lines in a text whose
// second line ends in one.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) out.emplace_back(take_line(text));
  return out;
}

// Used both to write the sample manifest and to select from it. It yields windows-x86_64-nsis and
// the plain windows-x86_64, as the expected manifest text below shows.
const std::vector<std::string> client_keys = platform_keys("windows", "x86_64", "nsis");

TEST(ReleaseFormat, Base64IsStandardWithPadding) {
  // The bytes FF FE 00 split into the six-bit values 63, 63, 56 and 0, giving "//4A"; the URL-safe
  // alphabet would give "__4A". Their length is passed explicitly because the string constructor
  // would otherwise stop at the zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {"foob", "Zm9vYg=="},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text::encode_base64(bytes), text);
    EXPECT_EQ(text::decode_base64(text).value(), bytes);
  }
}

TEST(ReleaseFormat, KeyIdHexReadsTheBytesAsALittleEndianNumber) {
  // The last byte supplies the first two digits, so the printed id runs opposite to the byte order
  // in the key.
  EXPECT_EQ(key_id_hex({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}), "0807060504030201");
  EXPECT_EQ(key_id_hex({0xA0, 0xFC, 0xB5, 0x8F, 0x25, 0xCD, 0x76, 0x3E}), "3E76CD258FB5FCA0");
  // Always 16 digits, leading zeros included.
  EXPECT_EQ(key_id_hex({0xFF, 0, 0, 0, 0, 0, 0, 0}), "00000000000000FF");
}

// minisign's public-key file and ours carry the same key line and key id.
TEST(ReleaseFormat, PublicKeyFileMatchesMinisignsAndReadsBack) {
  fs::path dir = test::make_work_dir("release-format");
  auto minisign_key = test::make_minisign_key(dir, "peer");
  std::string minisign_text = test::read_file(minisign_key.public_file);
  // value() throws when parsing failed, which ends the test here instead of comparing an empty
  // key.
  auto key = parse_public_key_file(minisign_text).value();

  std::string text = public_key_file_text(key);
  auto ours = lines_of(text);
  auto theirs = lines_of(minisign_text);
  ASSERT_EQ(ours.size(), 2u);
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_EQ(ours[1], theirs[1]);
  // minisign names the key id at the end of its comment line, without leading
  // zeros; ours always has 16 digits.
  std::string their_id = theirs[0].substr(theirs[0].rfind(' ') + 1);
  // Must stop the test on failure: the subtraction below is unsigned, so a longer id would wrap
  // round to a huge count of zeros. An id of 14 digits gets two zeros in front.
  ASSERT_LE(their_id.size(), 16u);
  EXPECT_EQ(ours[0].substr(ours[0].size() - 16), std::string(16 - their_id.size(), '0') + their_id);
  EXPECT_EQ(ours[0], "untrusted comment: minisign public key: " + key_id_hex(key.key_id));
  // Two lines of 56 characters, each ended by a line feed.
  EXPECT_EQ(text.size(), 114u);
  // The fixed comment text is 40 characters and the id 16. The key line encodes 42 bytes (2 of
  // algorithm, 8 of key id, 32 of key), which is 56 characters without padding.
  EXPECT_EQ(ours[0].size(), 56u);
  EXPECT_EQ(ours[1].size(), 56u);

  std::string setting = public_key_setting(key);
  // The setting is Base64 over the whole two-line file: 114 bytes are 38 groups of three, so 38 *
  // 4 = 152 characters and no padding.
  EXPECT_EQ(setting.size(), 152u);
  EXPECT_EQ(setting.find('='), std::string::npos);
  EXPECT_EQ(setting, text::encode_base64(text));
  auto back = parse_public_key_setting(setting).value();
  EXPECT_EQ(back.key_id, key.key_id);
  EXPECT_EQ(back.key, key.key);
}

// A signature written back from what was parsed is byte for byte minisign's own file.
TEST(ReleaseFormat, SignatureFileTextIsMinisignsOwnText) {
  fs::path dir = test::make_work_dir("release-format");
  auto key = test::make_minisign_key(dir, "peer");
  fs::path file = dir / "Tide-Wise-1.0.3.zip";
  test::write_file(file, "PK\x03\x04 release body");
  // Both algorithms are covered, each with a filled and an empty trusted comment.
  for (bool legacy : {false, true}) {
    for (const char* comment : {"timestamp:1797300000\tfile:Tide-Wise-1.0.3.zip\tversion:1.0.3", ""}) {
      SCOPED_TRACE(std::string(legacy ? "Ed " : "ED ") + comment);
      std::string minisign_text = test::minisign_sign(key, file, comment, legacy);
      auto parsed = parse_signature_file(minisign_text).value();
      // The untrusted comment is passed in separately and has to be minisign's default wording, or
      // the byte comparison below would fail.
      auto written = signature_file_text(parsed, "signature from minisign secret key");
      ASSERT_TRUE(written) << written.error().message;
      EXPECT_EQ(*written, minisign_text);
      // An empty trusted comment still keeps its line, so the count is four in every case.
      EXPECT_EQ(lines_of(*written).size(), 4u);
    }
  }
}

TEST(ReleaseFormat, SignatureFileRefusesCommentsWithLineBreaks) {
  // The signature bytes are left unset: the writer only formats them, and the accepted plain case
  // below shows that it does not verify them.
  MinisignSignature s;
  s.algorithm = {'E', 'D'};
  s.trusted_comment = "timestamp:1\tfile:a.zip\tversion:1.0.3";
  // The accepted case comes first, so the refusals below can only be due to the line breaks.
  EXPECT_TRUE(signature_file_text(s, "plain"));
  for (const char* bad : {"two\nlines", "carriage\rreturn"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(signature_file_text(s, bad));
    // A fresh copy for each case, so that only the trusted comment is bad here and s stays good
    // for the next round.
    MinisignSignature t = s;
    t.trusted_comment = bad;
    auto refused = signature_file_text(t, "plain");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_argument);
  }
}

TEST(ReleaseFormat, ReleaseTrustedCommentCarriesTheSignedVersion) {
  auto comment = release_trusted_comment(1797300000, "name.zip", "1.0.3");
  ASSERT_TRUE(comment);
  EXPECT_EQ(*comment, "timestamp:1797300000\tfile:name.zip\tversion:1.0.3");
  EXPECT_EQ(signed_version_field(*comment), "1.0.3");
  EXPECT_TRUE(check_signed_version(*comment, "1.0.3", true));
  EXPECT_FALSE(check_signed_version(*comment, "1.0.4", true));

  // The v stays in the signed field as given, yet the check matches it against the version without
  // v. A space in the file name is allowed, since tabs separate the fields.
  auto with_v = release_trusted_comment(0, "Tide-Wise setup.exe", "v1.0.3-beta.1+7");
  ASSERT_TRUE(with_v);
  EXPECT_EQ(signed_version_field(*with_v), "v1.0.3-beta.1+7");
  EXPECT_TRUE(check_signed_version(*with_v, "1.0.3-beta.1+7", true));
}

TEST(ReleaseFormat, ReleaseTrustedCommentRefusesWhatWouldBreakItsFields) {
  // A tab in the name would start a new field and a line break would end the comment line. The
  // version has to be a full one: two parts, a leading zero, a trailing tab and an empty text are
  // each refused.
  const std::pair<std::string, std::string> cases[] = {
      {"a\tb.zip", "1.0.3"}, {"a\nb.zip", "1.0.3"}, {"a\rb.zip", "1.0.3"}, {"", "1.0.3"},
      {"a.zip", "1.0"},      {"a.zip", "1.0.3\t"},  {"a.zip", "01.0.3"},   {"a.zip", ""},
  };
  for (const auto& [name, version] : cases) {
    SCOPED_TRACE("\"" + name + "\" \"" + version + "\"");
    auto refused = release_trusted_comment(1, name, version);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_argument);
  }
}

// One location serves all the client keys, so the manifest repeats the same url and signature
// under each platform entry.
ManifestRelease sample_release() {
  return {"1.0.3", "Fixes", "2026-12-15T10:00:00Z", ReleaseLocation{"https://dl.example/Tide-Wise-1.0.3.zip", "U0lH"},
          client_keys};
}

TEST(ReleaseFormat, NewManifestIsThePlatformsFormTheClientReads) {
  // An empty second argument means there is no earlier manifest to update.
  auto text = manifest_text(sample_release(), "");
  ASSERT_TRUE(text) << text.error().message;
  // Compared as exact text, which pins the key order, the two-space indent and the final line feed
  // as well as the values.
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": \"1.0.3\",\n"
            "  \"notes\": \"Fixes\",\n"
            "  \"pub_date\": \"2026-12-15T10:00:00Z\",\n"
            "  \"platforms\": {\n"
            "    \"windows-x86_64-nsis\": {\n"
            "      \"url\": \"https://dl.example/Tide-Wise-1.0.3.zip\",\n"
            "      \"signature\": \"U0lH\"\n"
            "    },\n"
            "    \"windows-x86_64\": {\n"
            "      \"url\": \"https://dl.example/Tide-Wise-1.0.3.zip\",\n"
            "      \"signature\": \"U0lH\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  auto parsed = parse_manifest(*text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->version.to_string(), "1.0.3");
  EXPECT_EQ(parsed->notes, "Fixes");
  EXPECT_EQ(parsed->pub_date, "2026-12-15T10:00:00Z");
  // The release sits under platforms and not in a top-level url and signature, so the parser does
  // not mark it flat.
  EXPECT_FALSE(parsed->flat);
  auto chosen = select_release(*parsed, client_keys).value();
  EXPECT_EQ(chosen.url, "https://dl.example/Tide-Wise-1.0.3.zip");
  EXPECT_EQ(chosen.signature, "U0lH");
  // A build without the installer-kind marker finds its entry too.
  EXPECT_TRUE(select_release(*parsed, platform_keys("windows", "x86_64", std::nullopt)));
}

TEST(ReleaseFormat, ManifestWithoutNotesOrDateLeavesThemOut) {
  // Each test changes its own copy from sample_release(), so cleared fields do not reach other
  // tests.
  ManifestRelease release = sample_release();
  release.notes.reset();
  release.pub_date.reset();
  auto parsed = parse_manifest(manifest_text(release, "").value()).value();
  EXPECT_FALSE(parsed.notes);
  EXPECT_FALSE(parsed.pub_date);
}

TEST(ReleaseFormat, UpdatedManifestKeepsOtherPlatformsAndUnknownKeysAndDropsWhatContradicts) {
  // The old file mixes what must go (name, the top-level url and signature, the notes), what must
  // be replaced (version, date, the windows entry) and what must survive (the linux entry and
  // channel).
  const std::string existing = R"({
    "name": "1.0.1", "version": "1.0.2", "notes": "old notes", "pub_date": "2026-01-01T00:00:00Z",
    "url": "https://dl.example/old.zip", "signature": "T0xE",
    "platforms": {
      "linux-x86_64": {"url": "https://dl.example/linux.tar.gz", "signature": "TElO"},
      "windows-x86_64": {"url": "https://dl.example/old.zip", "signature": "T0xE"}
    },
    "channel": "stable"
  })";
  ManifestRelease release = sample_release();
  // With no new notes given, the old ones must be dropped and not carried over to a release they
  // do not describe.
  release.notes.reset();
  auto text = manifest_text(release, existing);
  ASSERT_TRUE(text) << text.error().message;
  // Read as plain JSON first, because keys such as channel and name have to be looked up directly
  // in the written text.
  auto json = nlohmann::json::parse(*text);
  EXPECT_FALSE(json.contains("name"));
  EXPECT_FALSE(json.contains("url"));
  EXPECT_FALSE(json.contains("signature"));
  EXPECT_FALSE(json.contains("notes"));  // they described the previous release
  EXPECT_EQ(json["channel"], "stable");
  EXPECT_EQ(json["pub_date"], "2026-12-15T10:00:00Z");
  EXPECT_EQ(json["platforms"]["linux-x86_64"]["url"], "https://dl.example/linux.tar.gz");

  auto parsed = parse_manifest(*text).value();
  EXPECT_EQ(parsed.version.to_string(), "1.0.3");
  // Three entries: linux kept, windows-x86_64 replaced in place, and windows-x86_64-nsis added.
  ASSERT_EQ(parsed.platforms.size(), 3u);
  EXPECT_EQ(parsed.platforms.at("windows-x86_64").url, "https://dl.example/Tide-Wise-1.0.3.zip");
  EXPECT_EQ(parsed.platforms.at("windows-x86_64-nsis").signature, "U0lH");
}

TEST(ReleaseFormat, ManifestUpdateRefusesAnExistingFileThatIsNoJsonObject) {
  // Valid JSON of the wrong kind, a repeated key and a cut-off object are refused just like plain
  // text. Only the existing text varies; the release itself is good.
  const char* cases[] = {"not json", "[1, 2]", "\"text\"", R"({"version": "1.0.2", "version": "1.0.3"})", "{"};
  for (const char* existing : cases) {
    SCOPED_TRACE(existing);
    auto refused = manifest_text(sample_release(), existing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::malformed);
  }
}

TEST(ReleaseFormat, ManifestTextsThatAreNotUtf8AreAnErrorNotAnException) {
  ManifestRelease release = sample_release();
  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte. The JSON library throws
  // by default when it writes such text, so the writer has to turn that into an error result.
  release.notes = std::string("bad \xC3\x28 byte");
  auto refused = manifest_text(release, "");
  ASSERT_FALSE(refused);
  // The kind tells whose input was bad: invalid_argument for the release passed in, malformed for
  // the existing file.
  EXPECT_EQ(refused.error().kind, ErrorKind::invalid_argument);
}

}  // namespace
}  // namespace tw::update
