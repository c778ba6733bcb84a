// Signatures made by the real minisign tool, prehashed ("ED", its default)
// and legacy ("Ed", -l), checked by the updater's verification.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "test_support.h"
#include "text/base64.h"
#include "update/minisign_signature.h"

namespace tw::update {
namespace {

namespace fs = std::filesystem;
using test::base64;

// The updater is set up to trust key; other is an equally valid pair that it must refuse. The data
// member holds the same bytes as the file on disk: the tool signs the file, the verification reads
// the string.
struct Fixture {
  fs::path dir;
  test::MinisignKey key, other;
  std::string data;
  fs::path file;
};

// Built on the first call and then shared by the tests in this process, so the keys are made once.
// It is handed out as const, and a test that needs altered data works on its own copy.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    x.dir = test::make_work_dir("minisign");
    x.key = test::make_minisign_key(x.dir, "release");
    x.other = test::make_minisign_key(x.dir, "other");
    x.data = "MZ" + std::string(100000, '\x90') + "installer body";
    x.file = x.dir / "Tide-Wise-1.0.3-installer.exe";
    test::write_file(x.file, x.data);
    return x;
  }();
  return f;
}

// The signature file's text with one line replaced (0-based).
std::string with_line(const std::string& file_text, int index, const std::string& replacement) {
  std::string out;
  std::string_view rest = file_text;
  // take_line cuts the first line off the view, so the loop ends when the view is empty. Every
  // line is written back with "\n", so the result ends in a newline even if the input did not. The
  // view points into file_text, which stays unchanged.
  for (int i = 0; !rest.empty(); ++i) {
    std::string_view line = take_line(rest);
    out += (i == index ? replacement : std::string(line)) + "\n";
  }
  return out;
}

std::string line_of(const std::string& file_text, int index) {
  std::string_view rest = file_text;
  for (int i = 0; i < index; ++i) (void)take_line(rest);
  return std::string(take_line(rest));
}

// Line 2 of a signature file with its decoded bytes changed.
std::string edit_signature_line(const std::string& file_text, const std::function<void(std::string&)>& edit) {
  // The second line decodes to 74 bytes: a two-byte algorithm tag, the key id in bytes 2 to 9,
  // then the 64-byte signature. Edits work on these raw bytes and are encoded again, so the line
  // stays valid Base64 and the refusal comes from a later check. The value() call relies on an
  // intact second line.
  std::string raw = text::decode_base64(line_of(file_text, 1)).value();
  edit(raw);
  return with_line(file_text, 1, base64(raw));
}

// Goes through the layers in turn: parsing the signature file, parsing the key setting, checking
// the signature, and then verify_release, which does all of it from the Base64 text a manifest
// carries. The last argument is false, so a comment without a version field is accepted; where
// there is one, it must agree with 1.0.3.
TEST(Minisign, AcceptsSignaturesOfTheRealToolInBothFormats) {
  const auto& f = fixture();
  const char* comments[] = {
      "",  // minisign's default: timestamp and file name, no version field
      "timestamp:1717243200\tfile:Tide-Wise-1.0.3-installer.exe\tversion:1.0.3",
      "timestamp:1717243200\tfile:Tide-Wise-1.0.3-installer.exe\tversion:v1.0.3",
      "version:1.0.3",
      "no fields at all, just text",
  };
  for (bool legacy : {false, true}) {
    for (const char* comment : comments) {
      SCOPED_TRACE(std::string(legacy ? "legacy Ed, " : "prehashed ED, ") + "comment \"" + comment + "\"");
      std::string file_text = test::minisign_sign(f.key, f.file, comment, legacy);
      auto parsed = parse_signature_file(file_text);
      ASSERT_TRUE(parsed) << parsed.error().message;
      // The second byte of the tag is what tells the formats apart: "Ed" for legacy, "ED" for
      // prehashed.
      EXPECT_EQ(parsed->algorithm[1], legacy ? 'd' : 'D');
      auto key = parse_public_key_setting(f.key.setting);
      ASSERT_TRUE(key);
      auto algorithm = verify_signature(f.data, *key, *parsed);
      ASSERT_TRUE(algorithm) << algorithm.error().message;
      EXPECT_EQ(*algorithm, legacy ? SignatureAlgorithm::plain : SignatureAlgorithm::prehashed);
      auto whole = verify_release(f.data, f.key.setting, base64(file_text), "1.0.3", false);
      EXPECT_TRUE(whole) << whole.error().message;
    }
  }
}

// Starts from a good signature and spoils one thing per case, in both formats. Each case names the
// error kind and a part of the message, so a refusal for the wrong reason fails the test too.
TEST(Minisign, RefusesEveryAlteration) {
  const auto& f = fixture();
  const std::string version_comment = "timestamp:1717243200\tfile:x.exe\tversion:1.0.3";
  for (bool legacy : {false, true}) {
    const std::string good = test::minisign_sign(f.key, f.file, version_comment, legacy);
    const std::string by_other = test::minisign_sign(f.other, f.file, version_comment, legacy);
    // Bytes 2 to 9 of the decoded line are the key id. Having both ids lets a case put one key's
    // id on the other key's signature.
    const std::string other_key_id = text::decode_base64(line_of(by_other, 1)).value().substr(2, 8);
    const std::string own_key_id = text::decode_base64(line_of(good, 1)).value().substr(2, 8);

    struct Case {
      const char* why;
      std::string data;
      std::string key_setting;
      std::string signature;  // Base64 of the file text, as in a manifest
      std::string expected_version;
      // Input that cannot be read is malformed, a readable signature that does not match is
      // verification, and an unknown algorithm tag is unsupported.
      ErrorKind kind;
      const char* message_part;  // shows which check refused it
    };
    // Flips the lowest bit of one byte in a copy, the smallest change there is; the shared fixture
    // data stays intact for the next case.
    auto changed_byte = [&](std::size_t at) {
      std::string d = f.data;
      d[at] = static_cast<char>(d[at] ^ 0x01);
      return d;
    };
    const std::string g = base64(good);
    // The key id is only a label. Another key's signature carrying our id passes the id comparison
    // and is then refused by the signature check, while our own signature under a foreign id stops
    // at the comparison. Swapping Ed and ED fails because the legacy form signs the file itself
    // and the prehashed form signs its hash. The global signature covers the signature together
    // with the trusted comment, so one added space, or a global signature taken from another
    // signing, is noticed. An announced 1.0.3+1 does not match a signed 1.0.3.
    const Case cases[] = {
        {"signed by another key", f.data, f.key.setting, base64(by_other), "1.0.3", ErrorKind::verification, "key ids"},
        {"another key's signature under our key id", f.data, f.key.setting,
         base64(edit_signature_line(by_other, [&](std::string& raw) { raw.replace(2, 8, own_key_id); })), "1.0.3",
         ErrorKind::verification, "does not verify"},
        {"our signature with a swapped key id", f.data, f.key.setting,
         base64(edit_signature_line(good, [&](std::string& raw) { raw.replace(2, 8, other_key_id); })), "1.0.3",
         ErrorKind::verification, "key ids"},
        {"first byte of the file changed", changed_byte(0), f.key.setting, g, "1.0.3", ErrorKind::verification,
         "does not verify"},
        {"a middle byte of the file changed", changed_byte(f.data.size() / 2), f.key.setting, g, "1.0.3",
         ErrorKind::verification, "does not verify"},
        {"last byte of the file changed", changed_byte(f.data.size() - 1), f.key.setting, g, "1.0.3",
         ErrorKind::verification, "does not verify"},
        {"one byte appended to the file", f.data + "x", f.key.setting, g, "1.0.3", ErrorKind::verification,
         "does not verify"},
        {"empty file", "", f.key.setting, g, "1.0.3", ErrorKind::verification, "does not verify"},
        {"trusted comment changed", f.data, f.key.setting,
         base64(with_line(good, 2, "trusted comment: timestamp:1717243200\tfile:x.exe\tversion:1.0.4")), "1.0.3",
         ErrorKind::verification, "trusted comment does not verify"},
        {"trusted comment extended", f.data, f.key.setting, base64(with_line(good, 2, line_of(good, 2) + " ")), "1.0.3",
         ErrorKind::verification, "trusted comment does not verify"},
        {"global signature of another signature", f.data, f.key.setting,
         base64(with_line(good, 3, line_of(test::minisign_sign(f.key, f.file, "other", legacy), 3))), "1.0.3",
         ErrorKind::verification, "trusted comment does not verify"},
        {"algorithm tag swapped between Ed and ED", f.data, f.key.setting,
         base64(edit_signature_line(good, [](std::string& raw) { raw[1] = raw[1] == 'D' ? 'd' : 'D'; })), "1.0.3",
         ErrorKind::verification, "does not verify"},
        {"unknown algorithm tag", f.data, f.key.setting,
         base64(edit_signature_line(good, [](std::string& raw) { raw[0] = 'X'; })), "1.0.3", ErrorKind::unsupported,
         "algorithm"},
        {"signed version 1.0.4 for 1.0.3", f.data, f.key.setting,
         base64(test::minisign_sign(f.key, f.file, "timestamp:1\tversion:1.0.4", legacy)), "1.0.3",
         ErrorKind::verification, "signed as version"},
        {"announced version differs from signed 1.0.3", f.data, f.key.setting, g, "1.0.3+1", ErrorKind::verification,
         "signed as version"},
        {"signature text not Base64", f.data, f.key.setting, "!!not base64!!", "1.0.3", ErrorKind::malformed,
         "not Base64"},
        {"signature text truncated", f.data, f.key.setting, g.substr(0, g.size() / 2), "1.0.3", ErrorKind::malformed,
         "signature"},
        {"signature file truncated after two lines", f.data, f.key.setting,
         base64(line_of(good, 0) + "\n" + line_of(good, 1) + "\n"), "1.0.3", ErrorKind::malformed, "signature"},
        {"signature file of one line", f.data, f.key.setting, base64(line_of(good, 0)), "1.0.3", ErrorKind::malformed,
         "one line"},
        {"empty signature", f.data, f.key.setting, "", "1.0.3", ErrorKind::malformed, "signature"},
        {"signature line not Base64", f.data, f.key.setting, base64(with_line(good, 1, "RW$$$$")), "1.0.3",
         ErrorKind::malformed, "second line"},
        {"signature line one byte short", f.data, f.key.setting,
         base64(edit_signature_line(good, [](std::string& raw) { raw.pop_back(); })), "1.0.3", ErrorKind::malformed,
         "73 bytes"},
        {"global signature one byte long", f.data, f.key.setting,
         base64(with_line(good, 3, base64(text::decode_base64(line_of(good, 3)).value() + "x"))), "1.0.3",
         ErrorKind::malformed, "65 bytes"},
        {"third line without its prefix", f.data, f.key.setting, base64(with_line(good, 2, line_of(good, 2).substr(1))),
         "1.0.3", ErrorKind::malformed, "trusted comment"},
        {"text after the fourth line", f.data, f.key.setting, base64(good + "extra\n"), "1.0.3", ErrorKind::malformed,
         "after its fourth line"},
        {"key setting not Base64", f.data, "%%%", g, "1.0.3", ErrorKind::malformed, "public key"},
        {"key setting truncated", f.data, f.key.setting.substr(0, 100), g, "1.0.3", ErrorKind::malformed, "public key"},
        {"key is another key", f.data, f.other.setting, g, "1.0.3", ErrorKind::verification, "key ids"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(legacy ? "legacy Ed: " : "prehashed ED: ") + c.why);
      auto result = verify_release(c.data, c.key_setting, c.signature, c.expected_version, false);
      // Must be ASSERT: if a case were accepted, there would be no error for the next lines to
      // read.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
      EXPECT_NE(result.error().message.find(c.message_part), std::string::npos) << result.error().message;
    }
  }
}

// Two faults at once show the order of the checks. With our key id the tag starting with "X" is
// reported as an unknown algorithm, as in the table above; with a foreign id the message must
// speak of key ids instead.
TEST(Minisign, KeyIdIsCheckedBeforeTheAlgorithm) {
  const auto& f = fixture();
  // Another key's signature with an unknown algorithm tag: the key id refuses it first.
  std::string by_other = test::minisign_sign(f.other, f.file, "", false);
  auto result =
      verify_release(f.data, f.key.setting,
                     base64(edit_signature_line(by_other, [](std::string& raw) { raw[0] = 'X'; })), "1.0.3", false);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("key ids"), std::string::npos) << result.error().message;
}

TEST(Minisign, SignedVersionField) {
  // The require flag matters only when the comment has no version field: such a comment passes
  // when it is false and is refused when it is true. A field that is present is compared either
  // way.
  struct Row {
    const char* comment;
    const char* expected;
    bool require;
    bool accepted;
  };
  // Fields are separated by tabs and "version:" must stand at the very start of one, in lower
  // case; a leading space or "file:" before it means there is no version field. Leading "v"s are
  // dropped before comparing. Pre-release and build parts count, so 1.0.3+1 does not match 1.0.3.
  // An empty field is not the same as a missing one: "version:" is refused even when no version is
  // required.
  const Row rows[] = {
      {"version:1.0.3", "1.0.3", false, true},
      {"version:v1.0.3", "1.0.3", false, true},
      {"version:vv1.0.3", "1.0.3", false, true},
      {"ts:1\tfile:a.exe\tversion:1.0.3", "1.0.3", false, true},
      {"ts:1\tversion:1.0.3\tversion:9.9.9", "1.0.3", false, true},  // the first field counts
      {"version:1.0.4", "1.0.3", false, false},
      {"version:1.0.3-rc.1", "1.0.3", false, false},
      {"version:1.0.3+1", "1.0.3", false, false},  // build metadata included
      {"version:1.0.3+1", "1.0.3+1", false, true},
      {"version:", "1.0.3", false, false},
      {"version:abc", "1.0.3", false, false},
      {"version:abc", "abc", false, true},           // neither semver: identical texts
      {"file:version:1.0.4", "1.0.3", false, true},  // a field must begin with "version:"
      {" version:1.0.4", "1.0.3", false, true},
      {"Version:1.0.4", "1.0.3", false, true},
      {"ts:1\tfile:a.exe", "1.0.3", false, true},
      {"ts:1\tfile:a.exe", "1.0.3", true, false},
      {"", "1.0.3", true, false},
      {"version:1.0.3", "1.0.3", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.comment) + " for " + row.expected + (row.require ? " (required)" : ""));
    // The cast reduces the result to accepted or refused; the reason for a refusal is not looked
    // at here.
    EXPECT_EQ(static_cast<bool>(check_signed_version(row.comment, row.expected, row.require)), row.accepted);
  }
}

}  // namespace
}  // namespace tw::update
