// tide-wise-release run as a maintainer runs it, beside the real minisign
// tool: keys and signatures go both ways, with and without a password; the
// manifest it writes is one the client reads; its verify refuses what the
// client refuses; bad input fails with a message and leaves files alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "release_format.h"
#include "signing_key.h"
#include "test_support.h"
#include "text/base64.h"
#include "tool_runner.h"
#include "update/manifest.h"
#include "update/minisign_key.h"
#include "update/minisign_signature.h"

namespace tw::release {
namespace {

namespace fs = std::filesystem;
using test::ToolRun;

// The names under which the client looks for its entry in a manifest, in order of preference.
// "windows-x86_64" is the second choice and "windows-x86_64-msi" is not among them; the verify
// tests build manifests on both facts.
const std::vector<std::string> client_keys = update::platform_keys("windows", "x86_64", "nsis");
// Names the fixture that release_dir writes, and also appears inside the trusted comments as
// "file:". The default signature name is this plus ".minisig", so a change here must be matched by
// the literal comments in the tests.
constexpr const char* release_name = "Tide-Wise-1.0.3.zip";
constexpr const char* release_url = "https://downloads.example/windows/Tide-Wise-1.0.3.zip";

// Runs the release tool with dir as the place where relative file names are looked up, which is
// why the tests pass bare names such as "peer.key". The arguments are taken by value, so putting
// the program path in front leaves the caller's vector as it was, and a vector can be reused for a
// second run.
ToolRun tool(std::vector<std::string> args, const fs::path& dir, std::optional<std::string> input = std::nullopt) {
  args.insert(args.begin(), TW_RELEASE_TOOL);
  return test::run_tool(args, dir, input);
}

// The counterpart of tool() for the real minisign program. Both share the folder, so a key or
// signature written by one is read by the other under the same bare name.
ToolRun minisign(std::vector<std::string> args, const fs::path& dir, std::optional<std::string> input = std::nullopt) {
  args.insert(args.begin(), TW_MINISIGN);
  return test::run_tool(args, dir, input);
}

// Added to assertion messages so that a failed run shows its exit status and both output streams,
// where the reason for the failure usually stands.
std::string describe(const ToolRun& r) {
  return "status " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A folder with a release file in it.
fs::path release_dir(std::string_view name) {
  // Tests compare complete folder listings, so they rely on starting from a folder that holds
  // nothing but what they put there.
  fs::path dir = test::make_work_dir(name);
  // The file starts like a ZIP but need not be a valid one, since signing treats it as plain
  // bytes. It has 4 + 50000 + 15 = 50019 bytes.
  test::write_file(dir / release_name, "PK\x03\x04" + std::string(50000, 'z') + "Tide-Wise 1.0.3");
  return dir;
}

// Lists names of direct children only; what lies inside a subfolder does not show. The order of a
// directory iterator is unspecified, so the names are sorted to make two listings comparable with
// ==.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// An encrypted key made with scrypt's cheaper limits, so that tests of a
// wrong or missing password do not each spend a gigabyte; readers honour the
// limits a key file names, as minisign does.
void write_cheap_encrypted_key(const fs::path& dir, const std::string& name, std::string_view password) {
  // The key pair is made in this process and not by running keygen, because the test has to choose
  // the scrypt limits itself.
  auto key = generate_signing_key().value();
  // The buffer has exactly the password's length, with no newline or terminating zero. The tool
  // must arrive at the same bytes after it has stripped the line end from a password file, or the
  // key would not open.
  auto pw = SecretBytes::allocate(password.size()).value();
  std::copy(password.begin(), password.end(), pw.data());
  // Both files derive from the same key, so name.pub verifies what name.key signs; the tests use
  // this to check signatures made after the right password was given.
  test::write_file(dir / (name + ".key"), secret_key_file_text(key, &pw, interactive_kdf_limits()).value().text());
  test::write_file(dir / (name + ".pub"), update::public_key_file_text(key.public_key));
}

// Checks a signature over the release file with minisign itself, twice: once in the plain way,
// then with -H to learn which algorithm was used. Pass true for prehashed signatures and false for
// those made with --legacy.
void expect_minisign_verifies(const fs::path& dir, const std::string& pub, const std::string& signature,
                              bool prehashed) {
  auto verified = minisign({"-V", "-p", pub, "-m", release_name, "-x", signature}, dir);
  EXPECT_EQ(verified.status, 0) << describe(verified);
  EXPECT_TRUE(contains(verified.out, "Signature and comment signature verified")) << describe(verified);
  // -H accepts only signatures over the digest.
  auto hashed_only = minisign({"-V", "-H", "-p", pub, "-m", release_name, "-x", signature}, dir);
  // Comparing two booleans tests both directions: a prehashed signature must pass with -H, and a
  // legacy one must be refused. Without the second half, a --legacy option that did nothing would
  // go unnoticed.
  EXPECT_EQ(hashed_only.status == 0, prehashed) << describe(hashed_only);
}

// manifest, then verify, both by the tool; the client's parser reads the manifest.
void expect_tool_publishes_and_verifies(const fs::path& dir, const std::string& pub, const std::string& signature) {
  // No --version is given, so the tool has to take it from the signature's trusted comment.
  // Signatures passed to this helper therefore need "version:1.0.3" in that comment. If
  // latest.json already exists it is updated, which lets a test call the helper several times in
  // one folder.
  auto written = tool({"manifest", "--url", release_url, "--signature", signature, "--notes", "Fixes", "--pub-date",
                       "2026-12-15T10:00:00Z", "latest.json"},
                      dir);
  // ASSERT returns from this helper alone; the calling test goes on with its next statement.
  ASSERT_EQ(written.status, 0) << describe(written);
  auto parsed = update::parse_manifest(test::read_file(dir / "latest.json"));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->version.to_string(), "1.0.3");
  // Selection goes through the client's own code and key list, so an entry written under a name
  // the client does not look for would fail here even though the JSON is well formed.
  auto chosen = update::select_release(*parsed, client_keys).value();
  EXPECT_EQ(chosen.url, release_url);
  // The manifest carries the complete signature file in Base64, comments included, so decoding
  // must give back the file byte for byte.
  EXPECT_EQ(text::decode_base64(chosen.signature).value(), test::read_file(dir / signature));

  auto verified = tool({"verify", "--manifest", "latest.json", "--public-key", pub, release_name}, dir);
  EXPECT_EQ(verified.status, 0) << describe(verified);
  // The verdict is expected on standard error, as are the tool's other messages.
  EXPECT_TRUE(contains(verified.err, "OK: ")) << describe(verified);
}

// Help ends with status 0 and goes to standard output, while usage errors in the next test go to
// standard error with status 2. Help also wins over an incomplete command line: the verify case
// names no FILE and still succeeds.
TEST(ReleaseTool, HelpForTheToolAndEachCommand) {
  fs::path dir = test::make_work_dir("release-tool");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, "Usage: tide-wise-release COMMAND"},
      {{"-h"}, "Usage: tide-wise-release COMMAND"},
      {{"keygen", "--help"}, "Usage: tide-wise-release keygen [OPTIONS]"},
      {{"pubkey", "--help"}, "Usage: tide-wise-release pubkey [OPTIONS] PUBLIC_KEY_FILE"},
      {{"sign", "--help"}, "Usage: tide-wise-release sign [OPTIONS] FILE"},
      {{"manifest", "-h"}, "Usage: tide-wise-release manifest [OPTIONS] MANIFEST"},
      {{"verify", "--manifest", "x", "--help"}, "Usage: tide-wise-release verify [OPTIONS] FILE"},
  };
  for (const auto& [args, usage] : cases) {
    // The one-argument cases have no args[1], hence the size check.
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    auto r = tool(args, dir);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, usage)) << r.out;
  }
  // The overview has to list each command on a line of its own, indented by two spaces and
  // followed by a space. Searching for the bare word would also match it in running text.
  auto top = tool({"--help"}, dir);
  for (const char* command : {"keygen", "pubkey", "sign", "manifest", "verify"})
    EXPECT_TRUE(contains(top.out, std::string("\n  ") + command + " ")) << command;
  EXPECT_TRUE(contains(tool({"sign", "--help"}, dir).out, "--legacy"));
  EXPECT_TRUE(contains(tool({"keygen", "--help"}, dir).out, "--password-file FILE"));
}

// Status 2 means that the command line itself is wrong, status 1 that the work failed. None of the
// files named in these cases exist, so a tool that opened files before checking its arguments
// would report the wrong error here.
TEST(ReleaseTool, CommandLinesItDoesNotUnderstandExitWithTwo) {
  fs::path dir = test::make_work_dir("release-tool");
  // Each case carries one mistake, or an order of checks that decides which is reported. "same"
  // and "./same" are different strings for one file, as are "f.zip" and "./f.zip", so these two
  // cases fail unless paths are compared in a normalised form.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "Usage: tide-wise-release COMMAND"},
      {{"publish"}, "unknown command \"publish\""},
      {{"sign", "--secret-key", "k", "--version", "1.0.3", "--fast", "f"}, "unknown option \"--fast\""},
      {{"sign", "--secret-key"}, "--secret-key needs a value (FILE)"},
      {{"sign", "--secret-key", "k", "--version", "1.0.3"}, "missing FILE"},
      {{"sign", "--secret-key", "k", "--version", "1.0.3", "a", "b"}, "unexpected argument \"b\""},
      {{"sign", "--version", "1.0.3", "--version", "1.0.4", "f"}, "--version is given twice"},
      {{"sign", "--version", "1.0.3", "f"}, "give the secret key with --secret-key FILE"},
      {{"keygen", "--public-key", "a.pub"}, "give both --public-key FILE and --secret-key FILE"},
      {{"keygen", "--public-key", "a", "--secret-key", "b", "--no-password", "--password-file", "p"},
       "--no-password and --password-file exclude each other"},
      {{"keygen", "--public-key", "same", "--secret-key", "./same", "--no-password"}, "two different files"},
      {{"keygen", "--public-key", "a", "--secret-key", "b", "--no-password=yes"}, "--no-password takes no value"},
      {{"manifest", "--signature", "s", "latest.json"}, "give the download address with --url URL"},
      {{"verify", "f"}, "give the manifest with --manifest FILE"},
      {{"sign", "--secret-key", "k", "--version", "1.0.3", "--output", "./f.zip", "f.zip"},
       "--output names the release file itself"},
  };
  for (const auto& [args, message] : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    auto r = tool(args, dir);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_TRUE(contains(r.err, message)) << r.err;
    // Standard output is reserved for results that scripts capture, so it must stay empty on an
    // error.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // Looked at once, after all cases have run in the same folder: no refused command line may have
  // created a file.
  EXPECT_EQ(entries(dir), std::vector<std::string>{});
}

// The tool's key with a password: minisign signs with it, reading the password
// from standard input; the tool signs with it too, and minisign verifies both.
TEST(ReleaseTool, KeyWithPasswordMadeByTheToolWorksWithMinisign) {
  fs::path dir = release_dir("release-tool");
  // The file ends in a newline that is not part of the password. minisign is later given the same
  // password on its standard input, so a newline kept by mistake would make the two programs
  // disagree.
  test::write_file(dir / "pw.txt", "release password\n");
  auto made =
      tool({"keygen", "--public-key", "release.pub", "--secret-key", "release.key", "--password-file", "pw.txt"}, dir);
  ASSERT_EQ(made.status, 0) << describe(made);

  // Standard output is the setting alone: Base64 of the public-key file.
  const std::string pub_text = test::read_file(dir / "release.pub");
  // The setting covers the whole public-key file, with its comment line, and not just the key
  // line.
  EXPECT_EQ(made.out, text::encode_base64(pub_text) + "\n");
  // 152 Base64 characters and the newline. 152 / 4 * 3 = 114, so the public-key file is 114 bytes
  // long, and as 114 divides by 3 there is no "=" padding, which the next line confirms.
  EXPECT_EQ(made.out.size(), 153u);
  EXPECT_EQ(made.out.find('='), std::string::npos);
  // The newline is cut off and the rest goes through the client's own parser for this setting. The
  // key id found there must be the one keygen reported to the maintainer.
  auto key = update::parse_public_key_setting(made.out.substr(0, 152)).value();
  EXPECT_TRUE(contains(made.err, update::key_id_hex(key.key_id)));
  EXPECT_FALSE(contains(made.out + made.err, "release password"));
  // The secret key must be readable and writable by its owner alone, mode 0600. Masking with
  // perms::all keeps the nine ordinary permission bits and drops special ones such as setuid.
  EXPECT_EQ(fs::status(dir / "release.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(contains(test::read_file(dir / "release.key"), "untrusted comment: minisign encrypted secret key\n"));

  // -t sets a trusted comment in the tab-separated form the tool writes itself. The "version:"
  // field is what later lets the manifest command work without --version.
  auto by_minisign = minisign({"-S", "-s", "release.key", "-m", release_name, "-x", "by-minisign.minisig", "-t",
                               "timestamp:1797300000\tfile:Tide-Wise-1.0.3.zip\tversion:1.0.3"},
                              dir, "release password\n");
  ASSERT_EQ(by_minisign.status, 0) << describe(by_minisign);
  expect_minisign_verifies(dir, "release.pub", "by-minisign.minisig", true);
  expect_tool_publishes_and_verifies(dir, "release.pub", "by-minisign.minisig");

  // "-" takes the password from standard input, and just its first line. The second line would
  // spoil the password if the input were used as a whole, so a successful signature shows that
  // reading stops at the newline.
  auto by_tool = tool({"sign", "--secret-key", "release.key", "--password-file", "-", "--version", "1.0.3",
                       "--timestamp", "1797300000", release_name},
                      dir, "release password\nnot read\n");
  ASSERT_EQ(by_tool.status, 0) << describe(by_tool);
  // No --output was given, so the signature lands beside the release file, under its name plus
  // ".minisig".
  expect_minisign_verifies(dir, "release.pub", std::string(release_name) + ".minisig", true);
  auto sig = update::parse_signature_file(test::read_file(dir / (std::string(release_name) + ".minisig"))).value();
  // With --timestamp fixed, the complete trusted comment can be compared. It equals the one passed
  // to minisign above, so signatures from both programs look the same to the client.
  EXPECT_EQ(sig.trusted_comment, "timestamp:1797300000\tfile:Tide-Wise-1.0.3.zip\tversion:1.0.3");
}

// minisign's key with a password (it reads the password twice from standard
// input when that is not a terminal): the tool signs with it.
TEST(ReleaseTool, KeyWithPasswordMadeByMinisignSignsWithTheTool) {
  fs::path dir = release_dir("release-tool");
  auto made = minisign({"-G", "-p", "peer.pub", "-s", "peer.key"}, dir, "peer password\npeer password\n");
  ASSERT_EQ(made.status, 0) << describe(made);
  test::write_file(dir / "pw.txt", "peer password\n");

  auto signed_ =
      tool({"sign", "--secret-key", "peer.key", "--password-file", "pw.txt", "--version", "1.0.3", release_name}, dir);
  ASSERT_EQ(signed_.status, 0) << describe(signed_);
  // The password must not turn up in messages, which may end in a build log.
  EXPECT_FALSE(contains(signed_.err, "peer password"));
  const std::string signature = std::string(release_name) + ".minisig";
  expect_minisign_verifies(dir, "peer.pub", signature, true);
  // Runs without --timestamp or a hand-written comment, so this also shows that the tool's default
  // trusted comment names the version the manifest command needs.
  expect_tool_publishes_and_verifies(dir, "peer.pub", signature);

  // The setting of minisign's own public-key file, as the client's build takes it.
  auto setting = tool({"pubkey", "peer.pub"}, dir);
  ASSERT_EQ(setting.status, 0) << describe(setting);
  // The public-key file was written by minisign, and its text must go into the setting unchanged,
  // comment line and final newline included.
  EXPECT_EQ(setting.out, text::encode_base64(test::read_file(dir / "peer.pub")) + "\n");
}

// One key made by minisign signs through the tool in both algorithms, then a key made by the tool
// signs through minisign. Each signature is checked by both programs.
TEST(ReleaseTool, KeysWithoutPasswordGoBothWaysInBothAlgorithms) {
  fs::path dir = release_dir("release-tool");
  // -W makes a key without a password, so minisign asks for none and needs no input.
  ASSERT_EQ(minisign({"-G", "-W", "-p", "peer.pub", "-s", "peer.key"}, dir).status, 0);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // Both passes write to the same "peer.minisig". The second signature has to replace the first
    // without a further option, or the legacy check would look at the prehashed signature.
    std::vector<std::string> args = {"sign",  "--secret-key", "peer.key",     "--version",
                                     "1.0.3", "--output",     "peer.minisig", release_name};
    // Position 1 is directly after the command name, where options belong; at position 0
    // "--legacy" would be taken as the command.
    if (legacy) args.insert(args.begin() + 1, "--legacy");
    auto signed_ = tool(args, dir);
    ASSERT_EQ(signed_.status, 0) << describe(signed_);
    expect_minisign_verifies(dir, "peer.pub", "peer.minisig", !legacy);
    // On the second pass latest.json already holds the prehashed signature. The helper compares
    // the chosen entry with the signature file, so it fails if the update leaves the old one in
    // place.
    expect_tool_publishes_and_verifies(dir, "peer.pub", "peer.minisig");
  }

  auto made = tool({"keygen", "--no-password", "--public-key", "tool.pub", "--secret-key", "tool.key"}, dir);
  ASSERT_EQ(made.status, 0) << describe(made);
  // A key stored in the clear is allowed, but the maintainer has to be told.
  EXPECT_TRUE(contains(made.err, "NOT encrypted"));
  auto by_minisign = minisign({"-S", "-s", "tool.key", "-m", release_name, "-x", "tool.minisig", "-t",
                               "timestamp:1797300000\tfile:Tide-Wise-1.0.3.zip\tversion:1.0.3"},
                              dir);
  ASSERT_EQ(by_minisign.status, 0) << describe(by_minisign);
  expect_minisign_verifies(dir, "tool.pub", "tool.minisig", true);
  expect_tool_publishes_and_verifies(dir, "tool.pub", "tool.minisig");
}

// A manifest by hand, to reach the checks the tool's own manifest command never lets through.
void write_manifest(const fs::path& file, const std::string& version, const std::string& signature_text,
                    const std::string& key = "windows-x86_64", const std::string& pub_date = "2026-12-15T10:00:00Z",
                    const std::string& url = release_url) {
  // The JSON library turns a braced list into an object when each element is a pair that starts
  // with a string. The extra braces around key and its value are needed for that: without them
  // "platforms" would become an array of two elements.
  nlohmann::json m = {{"version", version},
                      {"pub_date", pub_date},
                      {"platforms", {{key, {{"url", url}, {"signature", text::encode_base64(signature_text)}}}}}};
  test::write_file(file, m.dump());
}

// Replaces one line of a text, counted from 0, and ends each line with "\n". For a minisign
// signature file, index 2 is the third line, the trusted comment. An index past the end leaves the
// lines as they are.
std::string replace_line(const std::string& text, int index, const std::string& line) {
  std::string out;
  std::string_view rest = text;
  for (int i = 0; !rest.empty(); ++i) {
    // take_line removes the line from rest, and this is what makes the loop end.
    std::string_view l = update::take_line(rest);
    out += (i == index ? line : std::string(l)) + "\n";
  }
  return out;
}

// The fixtures are prepared first and the failing cases run afterwards from a table. Most
// manifests are written by hand and differ from good.json in one respect, so the expected message
// can be tied to one cause. Two successful runs come first, to show that the fixtures are sound
// before anything is broken.
TEST(ReleaseTool, VerifyRefusesWhatTheClientRefusesAndSaysWhy) {
  fs::path dir = release_dir("release-tool");
  ASSERT_EQ(minisign({"-G", "-W", "-p", "peer.pub", "-s", "peer.key"}, dir).status, 0);
  // A second valid key pair, used for a signature that is correct in itself but does not belong to
  // the public key given to verify.
  ASSERT_EQ(minisign({"-G", "-W", "-p", "other.pub", "-s", "other.key"}, dir).status, 0);
  // Signs with minisign, with a free choice of the version in the trusted comment, and returns the
  // signature text. It uses EXPECT because the ASSERT macros cannot be used in a function that
  // returns a value.
  auto sign_with = [&](const std::string& key, const std::string& version, const std::string& out) {
    auto r = minisign({"-S", "-s", key, "-m", release_name, "-x", out, "-t",
                       "timestamp:1797300000\tfile:Tide-Wise-1.0.3.zip\tversion:" + version},
                      dir);
    EXPECT_EQ(r.status, 0) << describe(r);
    return test::read_file(dir / out);
  };
  const std::string good = sign_with("peer.key", "1.0.3", "good.minisig");
  const std::string by_other = sign_with("other.key", "1.0.3", "other.minisig");
  // A genuine signature over the same bytes by the right key. Only the version in its comment
  // disagrees with the manifest, which must be enough for a refusal.
  const std::string as_104 = sign_with("peer.key", "1.0.4", "v104.minisig");
  // One byte appended, so the file no longer matches the signature. copy.zip below has the same
  // bytes under another name and must pass.
  test::write_file(dir / "tampered.zip", test::read_file(dir / release_name) + "!");
  test::write_file(dir / "copy.zip", test::read_file(dir / release_name));

  // The entry without the installer kind is the client's second choice.
  write_manifest(dir / "good.json", "v1.0.3", good);
  // The manifest says "v1.0.3" and the signature "1.0.3". The run must still succeed, so a leading
  // "v" does not count as a different version.
  auto ok = tool({"verify", "--manifest", "good.json", "--public-key", "peer.pub", release_name}, dir);
  EXPECT_EQ(ok.status, 0) << describe(ok);
  EXPECT_TRUE(contains(ok.err, "entry \"windows-x86_64\"")) << ok.err;
  auto other_name = tool({"verify", "--manifest", "good.json", "--public-key", "peer.pub", "copy.zip"}, dir);
  EXPECT_EQ(other_name.status, 0) << describe(other_name);
  // The signed comment names the original file. Another name on disk is worth a note but does not
  // make verify fail, because the bytes are what was signed.
  EXPECT_TRUE(contains(other_name.err, "whose name differs")) << other_name.err;

  write_manifest(dir / "other.json", "1.0.3", by_other);
  write_manifest(dir / "v104.json", "1.0.3", as_104);
  // The altered comment keeps the version and the signature line, so neither the version check nor
  // the check of the file's bytes can notice it. What remains is the second signature, which
  // covers the trusted comment.
  write_manifest(dir / "comment.json", "1.0.3",
                 replace_line(good, 2, "trusted comment: timestamp:1797300000\tfile:x.zip\tversion:1.0.3"));
  // The entry itself is valid, but its name is not one the client looks for, so the release would
  // not be offered to it.
  write_manifest(dir / "msi.json", "1.0.3", good, "windows-x86_64-msi");
  // The text has the right shape for a date, but February has no 30th day; a check of the pattern
  // alone would let it through.
  write_manifest(dir / "date.json", "1.0.3", good, "windows-x86_64", "2026-02-30T10:00:00Z");
  write_manifest(dir / "relative.json", "1.0.3", good, "windows-x86_64", "2026-12-15T10:00:00Z", "/Tide-Wise.zip");
  write_manifest(dir / "semver.json", "1.0", good);
  test::write_file(dir / "broken.json", "{\"version\": \"1.0.3\",");
  const std::string pub = test::read_file(dir / "peer.pub");
  // Ten characters are missing from the end, so the cut goes into the key line while the comment
  // line stays whole.
  test::write_file(dir / "cut.pub", pub.substr(0, pub.size() - 10));

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  // Leaving out both --public-key and --pubkey makes verify use the key built into the tool, which
  // is not the one that signed these files. The --pubkey case passes the Base64 setting itself in
  // place of a file name.
  const Case cases[] = {
      {"a changed byte",
       {"--manifest", "good.json", "--public-key", "peer.pub", "tampered.zip"},
       "the release's signature does not verify"},
      {"another key",
       {"--manifest", "other.json", "--public-key", "peer.pub", release_name},
       "signed with another key"},
      {"the program's own key", {"--manifest", "good.json", release_name}, "from the key built into this program"},
      {"a signed version that differs",
       {"--manifest", "v104.json", "--pubkey", text::encode_base64(pub), release_name},
       "signed as version \"1.0.4\", but the manifest announced \"1.0.3\""},
      {"a changed trusted comment",
       {"--manifest", "comment.json", "--public-key", "peer.pub", release_name},
       "trusted comment does not verify"},
      {"no entry for this platform",
       {"--manifest", "msi.json", "--public-key", "peer.pub", release_name},
       "no entry for this platform"},
      {"a date that is no date",
       {"--manifest", "date.json", "--public-key", "peer.pub", release_name},
       "\"pub_date\" is not an RFC 3339"},
      {"a relative address",
       {"--manifest", "relative.json", "--public-key", "peer.pub", release_name},
       "is not an absolute address"},
      {"a version that is not semantic",
       {"--manifest", "semver.json", "--public-key", "peer.pub", release_name},
       "is not a semantic version"},
      {"a manifest that is not JSON",
       {"--manifest", "broken.json", "--public-key", "peer.pub", release_name},
       "not valid JSON"},
      {"a missing manifest",
       {"--manifest", "none.json", "--public-key", "peer.pub", release_name},
       "cannot read \"none.json\""},
      {"a missing release file",
       {"--manifest", "good.json", "--public-key", "peer.pub", "none.zip"},
       "cannot read \"none.zip\""},
      {"a cut public key",
       {"--manifest", "good.json", "--public-key", "cut.pub", release_name},
       "is not a minisign public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "verify");
    auto r = tool(args, dir);
    // Exactly 1, not just any failure: status 2 would mean that the case's command line was
    // misunderstood and the intended check was not reached.
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "tide-wise-release verify: error: ")) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    // A refusal is reported on standard error alone.
    EXPECT_EQ(r.out, "");
  }
}

// Every failing command leaves the folder as it found it: the old manifest
// byte for byte, no signature, no temporary file.
// verify also says who signed a Windows file with Authenticode (osslsigncode,
// against a test CA made here with openssl): a real program file made by
// makensis, signed by osslsigncode, and the same file unsigned, signed and
// then changed, or checked against another CA; a file that is no program
// gets no Authenticode line at all.
TEST(ReleaseTool, VerifyReportsTheAuthenticodeSignerOfAWindowsFile) {
  fs::path dir = release_dir("release-tool");
  // Runs one of the outside programs that build the fixtures and reports which one failed. A
  // failure is recorded but does not stop the test, so the first message is the one to read.
  auto run = [&](std::vector<std::string> argv) {
    auto r = test::run_tool(argv, dir);
    EXPECT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << describe(r);
    return r;
  };
  // The smallest useful installer script: one empty section, and no request for administrator
  // rights. Its output is a real Windows program file, which a signing tool will accept.
  test::write_file(dir / "tiny.nsi",
                   "Unicode true\nOutFile \"unsigned.exe\"\nRequestExecutionLevel user\n"
                   "Section\nSectionEnd\n");
  run({"makensis", "-V1", "tiny.nsi"});
  for (const char* ca : {"ca", "other-ca"})
    run({"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-days",
         "30",
         "-subj",
         std::string("/CN=Test ") + ca,
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign",
         "-keyout",
         std::string(ca) + ".key",
         "-out",
         std::string(ca) + ".pem"});
  // The publisher's key and request. The subject given here is the text expected later in the
  // Authenticode line, so the two must be changed together.
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
       "/CN=Tide-Wise Test Publisher/O=Tide-Wise", "-keyout", "signer.key", "-out", "signer.csr"});
  // Marks the publisher's certificate as one for signing code; the CA certificates above carry the
  // right to sign certificates instead.
  test::write_file(dir / "signer.ext", "keyUsage=critical,digitalSignature\nextendedKeyUsage=critical,codeSigning\n");
  // Issued by "ca" and not by "other-ca", so the same signed file can be checked once against the
  // right CA and once against a wrong one.
  run({"openssl", "x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days",
       "30", "-extfile", "signer.ext", "-out", "signer.pem"});
  // No time-stamp server is named, hence "not time-stamped" in the expected line, and the test
  // needs no network.
  run({"osslsigncode", "sign", "-certs", "signer.pem", "-key", "signer.key", "-h", "sha256", "-n", "Tide-Wise setup",
       "-in", "unsigned.exe", "-out", "signed.exe"});
  // One byte of the program changed after signing, far from the headers.
  std::string changed = test::read_file(dir / "signed.exe");
  // XOR with 1 flips the lowest bit, so the byte is certain to differ, whatever it was. The length
  // stays the same and the headers and the signature can still be found.
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
  test::write_file(dir / "changed.exe", changed);

  // The part of the line that is the same for each check of signed.exe: who signed and how is
  // reported even when the CA does not match.
  const std::string signer =
      "Authenticode: signed by \"/CN=Tide-Wise Test Publisher/O=Tide-Wise\" (issuer "
      "\"/CN=Test ca\"), digest SHA256, not time-stamped; ";
  struct Case {
    const char* file;
    std::vector<std::string> options;
    std::optional<std::string> line;  // how the Authenticode line begins; std::nullopt: no such line
  };
  const Case cases[] = {
      {"unsigned.exe", {}, "Authenticode: none (the Windows file carries no signature)\n"},
      {"signed.exe", {"--ca-file", "ca.pem"}, signer + "the signature verifies against \"ca.pem\"\n"},
      {"signed.exe", {"--ca-file", "other-ca.pem"}, signer + "warning: it does NOT verify against \"other-ca.pem\""},
      {"signed.exe", {}, signer + "warning: it does NOT verify against the system's CA certificates"},
      {"changed.exe",
       {"--ca-file", "ca.pem"},
       "Authenticode: signed (digest SHA256), but warning: the signature does NOT verify (the file's digest is not "
       "the signed one: it was changed after signing)\n"},
      {release_name, {"--ca-file", "ca.pem"}, std::nullopt},
  };
  ASSERT_EQ(tool({"keygen", "--no-password", "--public-key", "k.pub", "--secret-key", "k.key"}, dir).status, 0);
  for (const auto& c : cases) {
    // options is either empty or an option and its value, so element 1 is the CA file.
    SCOPED_TRACE(std::string(c.file) + (c.options.empty() ? "" : " " + c.options[1]));
    const std::string name = c.file;
    // The minisign signature is made after the program file reached its final state. That is why
    // changed.exe passes the minisign check although its Authenticode digest no longer fits.
    // signed.exe comes up three times, and its signature file is simply written again.
    ASSERT_EQ(tool({"sign", "--secret-key", "k.key", "--version", "1.0.3", name}, dir).status, 0);
    // --replace starts a new manifest each time, so the repeated cases for signed.exe do not build
    // on an earlier one.
    ASSERT_EQ(tool({"manifest", "--replace", "--url", "https://downloads.example/" + name, "--signature",
                    name + ".minisig", name + ".json"},
                   dir)
                  .status,
              0);
    std::vector<std::string> args = {"verify", "--manifest", name + ".json", "--public-key", "k.pub"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(name);
    auto r = tool(args, dir);
    // The client checks the minisign signature only: the Authenticode report never fails verify.
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.err, "OK: ")) << r.err;
    if (c.line)
      EXPECT_TRUE(contains(r.err, "tide-wise-release verify: " + *c.line)) << r.err;
    else
      EXPECT_FALSE(contains(r.err, "Authenticode")) << r.err;
  }
}

// Each case fails in its own way, in one shared folder, and the folder must look the same
// afterwards. That also keeps the cases independent of each other. The runs at the end use the
// same files with correct input, to show that the refusals were not caused by the fixtures.
TEST(ReleaseTool, BadInputFailsWithAMessageAndLeavesFilesAlone) {
  fs::path dir = release_dir("release-tool");
  ASSERT_EQ(minisign({"-G", "-W", "-p", "peer.pub", "-s", "peer.key"}, dir).status, 0);
  write_cheap_encrypted_key(dir, "locked", "right password");
  ASSERT_EQ(
      tool({"sign", "--secret-key", "peer.key", "--version", "1.0.3", "--output", "good.minisig", release_name}, dir)
          .status,
      0);
  // Made without -t, so minisign writes its own trusted comment, which has no "version:" field.
  // The cases about unversioned signatures depend on this.
  ASSERT_EQ(minisign({"-S", "-s", "peer.key", "-m", release_name, "-x", "plain.minisig"}, dir).status, 0);
  const std::string key_text = test::read_file(dir / "peer.key");
  // Two cuts of different depth, because the messages differ: a key that lacks just its end is
  // recognised and reported as cut short, while half a file is not taken for a secret key at all.
  test::write_file(dir / "cut.key", key_text.substr(0, key_text.size() - 20));
  test::write_file(dir / "half.key", key_text.substr(0, key_text.size() / 2));
  test::write_file(dir / "wrong-pw.txt", "wrong password\n");
  test::write_file(dir / "not-a-signature.minisig", "untrusted comment: x\nnot base64 at all\n");
  fs::create_directory(dir / "folder.zip");
  // The older flat form, with address and signature at the top level and no "platforms". It must
  // survive the failures unchanged and is converted by the successful run at the end.
  const std::string old_manifest =
      "{\"version\": \"1.0.2\", \"url\": \"https://a.example/old.zip\", "
      "\"signature\": \"T0xE\"}\n";
  test::write_file(dir / "latest.json", old_manifest);
  test::write_file(dir / "garbage.json", "<html>not a manifest</html>");
  // Taken when all fixtures are in place; a fixture added after this line would make each case
  // fail.
  const auto before = entries(dir);

  const std::vector<std::string> manifest = {"manifest", "--url", release_url, "--signature", "good.minisig"};
  // Appends arguments to a copy of the base, so the shared manifest command line is not changed
  // from one case to the next.
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string message;
  };
  // "right passwort" differs from the real password in its last letter. The case without a
  // password and without a terminal must fail with a message; waiting for input there would hang
  // an automated build.
  const Case cases[] = {
      {"a wrong password",
       {"sign", "--secret-key", "locked.key", "--password-file", "wrong-pw.txt", "--version", "1.0.3", release_name},
       std::nullopt,
       "wrong password for this secret key"},
      {"a wrong password on standard input",
       {"sign", "--secret-key", "locked.key", "--password-file", "-", "--version", "1.0.3", release_name},
       "right passwort\n",
       "wrong password for this secret key"},
      {"no password and no terminal",
       {"sign", "--secret-key", "locked.key", "--version", "1.0.3", release_name},
       std::nullopt,
       "standard input is not a terminal"},
      {"a missing password file",
       {"sign", "--secret-key", "locked.key", "--password-file", "none.txt", "--version", "1.0.3", release_name},
       std::nullopt,
       "cannot open the password file \"none.txt\""},
      {"a key file cut short",
       {"sign", "--secret-key", "cut.key", "--version", "1.0.3", release_name},
       std::nullopt,
       "is the file cut short?"},
      {"a key file cut in half",
       {"sign", "--secret-key", "half.key", "--version", "1.0.3", release_name},
       std::nullopt,
       "not a minisign secret key"},
      {"a public key given as the secret key",
       {"sign", "--secret-key", "peer.pub", "--version", "1.0.3", release_name},
       std::nullopt,
       "not a minisign secret key"},
      {"a missing key file",
       {"sign", "--secret-key", "none.key", "--version", "1.0.3", release_name},
       std::nullopt,
       "cannot read \"none.key\""},
      {"a version that is not semantic",
       {"sign", "--secret-key", "peer.key", "--version", "1.0", release_name},
       std::nullopt,
       "\"1.0\" is not a semantic version"},
      {"a release file that is missing",
       {"sign", "--secret-key", "peer.key", "--version", "1.0.3", "none.zip"},
       std::nullopt,
       "cannot read \"none.zip\""},
      {"a release file that is a folder",
       {"sign", "--secret-key", "peer.key", "--version", "1.0.3", "folder.zip"},
       std::nullopt,
       "not a regular file"},
      {"a manifest version that is not semantic", with(manifest, {"--version", "1.0.3.1", "latest.json"}), std::nullopt,
       "\"1.0.3.1\" is not a semantic version"},
      {"a date on 30 February", with(manifest, {"--pub-date", "2026-02-30T10:00:00Z", "latest.json"}), std::nullopt,
       "is not an RFC 3339 date"},
      {"a date without a time zone", with(manifest, {"--pub-date", "2026-12-15T10:00:00", "latest.json"}), std::nullopt,
       "is not an RFC 3339 date"},
      {"a date in words", with(manifest, {"--pub-date", "yesterday", "latest.json"}), std::nullopt,
       "is not an RFC 3339 date"},
      {"a version other than the signed one", with(manifest, {"--version", "1.0.4", "latest.json"}), std::nullopt,
       "signed as version \"1.0.3\", but the manifest announced \"1.0.4\""},
      {"a relative download address",
       {"manifest", "--url", "Tide-Wise-1.0.3.zip", "--signature", "good.minisig", "latest.json"},
       std::nullopt,
       "is not an absolute address"},
      {"a missing signature file",
       {"manifest", "--url", release_url, "--signature", "none.minisig", "latest.json"},
       std::nullopt,
       "cannot read \"none.minisig\""},
      {"a signature file that is none",
       {"manifest", "--url", release_url, "--signature", "not-a-signature.minisig", "latest.json"},
       std::nullopt,
       "is not a minisign signature file"},
      {"a signature that names no version and no --version",
       {"manifest", "--url", release_url, "--signature", "plain.minisig", "latest.json"},
       std::nullopt,
       "the signature names no version"},
      {"a signature that names no version, with --version",
       {"manifest", "--url", release_url, "--signature", "plain.minisig", "--version", "1.0.3", "latest.json"},
       std::nullopt,
       "or give --allow-unversioned"},
      {"a missing notes file", with(manifest, {"--notes-file", "none.txt", "latest.json"}), std::nullopt,
       "cannot read \"none.txt\""},
      {"an existing manifest that is not JSON", with(manifest, {"garbage.json"}), std::nullopt,
       "the existing manifest is not JSON"},
      {"a folder that does not exist", with(manifest, {"missing/latest.json"}), std::nullopt,
       "cannot create a file in \"missing\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tool(c.args, dir, c.input);
    // The table mixes failed work with misuse of options, so any status but 0 is accepted here.
    EXPECT_NE(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    // Messages that come with status 2 concern the command line and need not contain "error: ".
    EXPECT_TRUE(contains(r.err, "error: ") || r.status == 2) << r.err;
    EXPECT_FALSE(contains(r.err, "right password"));
    // This compares names only, which reveals left-over temporary files and half-made signatures.
    // The contents of the two manifests are compared separately below.
    EXPECT_EQ(entries(dir), before);
    EXPECT_EQ(test::read_file(dir / "latest.json"), old_manifest);
    EXPECT_EQ(test::read_file(dir / "garbage.json"), "<html>not a manifest</html>");
  }

  // The right password on the same key signs; the flat manifest becomes the platforms form.
  test::write_file(dir / "pw.txt", "right password");
  // pw.txt has no newline at its end here, unlike the other password files, so a last line without
  // a line end has to be accepted too.
  auto signed_ = tool({"sign", "--secret-key", "locked.key", "--password-file", "pw.txt", "--version", "1.0.3",
                       "--output", "locked.minisig", release_name},
                      dir);
  ASSERT_EQ(signed_.status, 0) << describe(signed_);
  expect_minisign_verifies(dir, "locked.pub", "locked.minisig", true);
  expect_tool_publishes_and_verifies(dir, "locked.pub", "locked.minisig");
  auto json = nlohmann::json::parse(test::read_file(dir / "latest.json"));
  // If the old top-level pair stayed, the manifest would announce 1.0.3 while still carrying the
  // address and signature of 1.0.2.
  EXPECT_FALSE(json.contains("url"));
  EXPECT_FALSE(json.contains("signature"));

  // An unversioned signature only when the maintainer says so, and with a warning.
  auto unversioned = tool({"manifest", "--url", release_url, "--signature", "plain.minisig", "--version", "1.0.3",
                           "--allow-unversioned", "unversioned.json"},
                          dir);
  ASSERT_EQ(unversioned.status, 0) << describe(unversioned);
  EXPECT_TRUE(contains(unversioned.err, "warning: the signature names no version")) << unversioned.err;
  // With no version in the signature, the one in the manifest can come from --version alone.
  EXPECT_EQ(update::parse_manifest(test::read_file(dir / "unversioned.json")).value().version.to_string(), "1.0.3");
}

// Starts from a manifest with a Linux entry, an old Windows entry and a field of its own,
// "channel". The first run must change just what belongs to this release; the second, with
// --replace, must keep nothing of the old file.
TEST(ReleaseTool, ManifestUpdateKeepsOtherPlatformsUnlessReplaced) {
  fs::path dir = release_dir("release-tool");
  ASSERT_EQ(minisign({"-G", "-W", "-p", "peer.pub", "-s", "peer.key"}, dir).status, 0);
  ASSERT_EQ(tool({"sign", "--secret-key", "peer.key", "--version", "1.0.3", release_name}, dir).status, 0);
  test::write_file(dir / "latest.json", R"({"version": "1.0.2", "notes": "old", "channel": "stable",
    "platforms": {"linux-x86_64": {"url": "https://a.example/l.tar.gz", "signature": "TElO"},
                  "windows-x86_64": {"url": "https://a.example/old.zip", "signature": "T0xE"}}})");
  test::write_file(dir / "notes.md", "Line one\nLine \"two\"\n");
  const std::string signature = std::string(release_name) + ".minisig";

  auto updated = tool(
      {"manifest", "--url", release_url, "--signature", signature, "--notes-file", "notes.md", "latest.json"}, dir);
  ASSERT_EQ(updated.status, 0) << describe(updated);
  // The kept entry still points to the earlier release while the manifest now says 1.0.3, so the
  // maintainer is told its name.
  EXPECT_TRUE(contains(updated.err, "\"linux-x86_64\"")) << updated.err;
  auto parsed = update::parse_manifest(test::read_file(dir / "latest.json")).value();
  EXPECT_EQ(parsed.version.to_string(), "1.0.3");
  // The notes file is taken over whole, with its final newline, and its quotes must survive the
  // way through JSON.
  EXPECT_EQ(parsed.notes, "Line one\nLine \"two\"\n");
  // Neither the command nor the old manifest gave a date, so the tool has to fill one in. The
  // ASSERT protects the dereference on the next line.
  ASSERT_TRUE(parsed.pub_date);
  EXPECT_TRUE(update::is_rfc3339_date_time(*parsed.pub_date));
  // The Linux entry plus two for Windows: the existing "windows-x86_64" is overwritten and one
  // more is added.
  EXPECT_EQ(parsed.platforms.size(), 3u);
  EXPECT_EQ(parsed.platforms.at("linux-x86_64").url, "https://a.example/l.tar.gz");
  EXPECT_EQ(parsed.platforms.at("windows-x86_64").url, release_url);
  // Read as raw JSON, to see that a field outside the release data is carried over and not dropped
  // when the file is rewritten.
  EXPECT_EQ(nlohmann::json::parse(test::read_file(dir / "latest.json"))["channel"], "stable");

  auto replaced = tool({"manifest", "--url", release_url, "--signature", signature, "--replace", "latest.json"}, dir);
  ASSERT_EQ(replaced.status, 0) << describe(replaced);
  auto fresh = update::parse_manifest(test::read_file(dir / "latest.json")).value();
  // The two Windows entries are left and the Linux one is gone: 3 - 1 = 2. The notes are missing
  // as well, since this run gave none.
  EXPECT_EQ(fresh.platforms.size(), 2u);
  EXPECT_FALSE(fresh.notes);
  // The listing is sorted by byte value, so the capital "T" comes first and the release file
  // precedes its own longer signature name. No temporary or backup file may remain.
  EXPECT_EQ(entries(dir),
            (std::vector<std::string>{release_name, signature, "latest.json", "notes.md", "peer.key", "peer.pub"}));
}

// An overwritten secret key cannot be recovered, so keygen has to refuse by default. The test
// covers the refusal, the forced replacement and a new pair of which one half cannot be written.
TEST(ReleaseTool, KeygenKeepsExistingKeysUnlessForced) {
  fs::path dir = test::make_work_dir("release-tool");
  // The contents are not keys at all, so the refusal must rest on the files' existence and not on
  // whether they parse.
  test::write_file(dir / "old.key", "old secret");
  test::write_file(dir / "old.pub", "old public");
  const std::vector<std::string> args = {"keygen",  "--no-password", "--public-key",
                                         "old.pub", "--secret-key",  "old.key"};
  auto refused = tool(args, dir);
  EXPECT_EQ(refused.status, 1) << describe(refused);
  EXPECT_TRUE(contains(refused.err, "already exists; give --force to replace it"));
  // Nothing may be printed here: a script that captures the setting would otherwise build a client
  // with a key that was not saved.
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(test::read_file(dir / "old.key"), "old secret");
  EXPECT_EQ(test::read_file(dir / "old.pub"), "old public");

  std::vector<std::string> forced = args;
  forced.push_back("--force");
  auto replaced = tool(forced, dir);
  ASSERT_EQ(replaced.status, 0) << describe(replaced);
  // The old text did not parse as a public key, so success here shows that the file was really
  // replaced.
  EXPECT_TRUE(update::parse_public_key_file(test::read_file(dir / "old.pub")));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"old.key", "old.pub"}));

  // A pair of new files is made whole or not at all.
  auto half = tool({"keygen", "--no-password", "--public-key", "missing/new.pub", "--secret-key", "new.key"}, dir);
  EXPECT_EQ(half.status, 1) << describe(half);
  // new.key could have been written, as its folder exists. It must be absent all the same, because
  // a secret key without its public half is of no use.
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"old.key", "old.pub"}));
}

// --force where the public key cannot be written: the existing pair stays
// byte for byte, nothing is left beside it. The secret key is the one that
// matters: without it no installed client can be updated again.
TEST(ReleaseTool, KeygenForcedNeverLosesTheExistingPair) {
  // One way of making the public key impossible to replace. public_path prepares it inside the
  // given folder and returns the path to pass to keygen.
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& dir)> public_path;  // makes the old public key, returns its path
    bool needs_permissions;                                    // root writes into read-only folders
  };
  const auto plain = [](const std::string& name) {
    // name is captured by value because the inner function runs later, in the loop, when the
    // parameter of the outer one no longer exists.
    return [name](const fs::path& dir) {
      test::write_file(dir / name, "old public");
      return dir / name;
    };
  };
  const Case cases[] = {
      // No file can be made beside it: its name leaves no room for a temporary suffix.
      {"a name at the length limit", plain(std::string(250, 'p')), false},
      {"a folder at the public key's path",
       [](const fs::path& dir) {
         // A file cannot be renamed over a folder, so the step that puts the new public key in
         // place has to fail. This is the case where the secret key is most at risk, if it was
         // replaced first.
         fs::create_directory(dir / "old.pub");
         test::write_file(dir / "old.pub" / "inside", "old public");
         return dir / "old.pub";
       },
       false},
      {"a read-only folder",
       [](const fs::path& dir) {
         fs::create_directory(dir / "locked");
         test::write_file(dir / "locked" / "old.pub", "old public");
         // Read and execute let the tool enter the folder and see the old key, but not create or
         // rename files in it.
         fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
         return dir / "locked" / "old.pub";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Root may write in spite of the permission bits, so the command would succeed and the case
    // would prove nothing.
    if (c.needs_permissions && ::geteuid() == 0) continue;
    fs::path dir = test::make_work_dir("release-tool");
    // Makes a real pair first, so old.key holds a valid secret key whose loss can be detected. The
    // public half is then removed, as each case supplies its own.
    ASSERT_EQ(tool({"keygen", "--no-password", "--public-key", "old.pub", "--secret-key", "old.key"}, dir).status, 0);
    const std::string old_secret = test::read_file(dir / "old.key");
    fs::remove(dir / "old.pub");
    const fs::path public_path = c.public_path(dir);
    // Must come after public_path has run, because that call adds a file or folder.
    const auto before = entries(dir);

    auto r = tool(
        {"keygen", "--no-password", "--force", "--public-key", public_path.string(), "--secret-key", "old.key"}, dir);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "no key file was changed")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(test::read_file(dir / "old.key"), old_secret);
    EXPECT_EQ(entries(dir), before);
    // False for the case with a folder at this path, where there is no file to compare.
    if (fs::is_regular_file(public_path)) {
      EXPECT_EQ(test::read_file(public_path), "old public");
    }
    if (c.needs_permissions) {
      // Write permission is given back so that the folder can be deleted later. Its own listing is
      // needed because the one above shows just the name "locked", not a temporary file left
      // inside.
      fs::permissions(public_path.parent_path(), fs::perms::owner_all);
      EXPECT_EQ(entries(public_path.parent_path()), (std::vector<std::string>{"old.pub"}));
    }
  }
}

// On a terminal the password is asked for without echo; keygen asks twice.
TEST(ReleaseTool, PasswordsTypedOnTheTerminalAreNotEchoed) {
  fs::path dir = release_dir("release-tool");
  // Builds a callback that plays the person at the keyboard: it gets the screen so far and returns
  // what to type, or nothing. The script pairs each prompt with its answer, in order.
  auto answer = [](std::vector<std::pair<std::string, std::string>> script) {
    // The position lives behind a shared pointer because the callback is called as const and may
    // be copied; all copies then advance the same count.
    auto step = std::make_shared<std::size_t>(0);
    return [script, step](const std::string& screen) -> std::string {
      // Typing waits until the screen ends with the expected prompt, since text sent earlier could
      // still be echoed. Advancing the count at once keeps an answer from being sent twice for the
      // same prompt.
      if (*step < script.size() && screen.ends_with(script[*step].first)) return script[(*step)++].second;
      return {};
    };
  };
  // run_on_terminal takes the complete command line, so unlike with tool() the program has to be
  // named here.
  const std::vector<std::string> keygen = {TW_RELEASE_TOOL, "keygen",       "--public-key",
                                           "typed.pub",     "--secret-key", "typed.key"};

  // The two entries differ in their last letter, "secret" and "secrex". The check must come before
  // anything is saved, so that the next run finds no key file in its way.
  auto differ = test::run_on_terminal(keygen, dir,
                                      answer({{"Password for the new secret key: ", "typed secret\n"},
                                              {"The same password again: ", "typed secrex\n"}}));
  EXPECT_EQ(differ.status, 1) << differ.screen;
  EXPECT_TRUE(contains(differ.screen, "the two passwords differ")) << differ.screen;
  EXPECT_FALSE(fs::exists(dir / "typed.key"));

  auto made = test::run_on_terminal(keygen, dir,
                                    answer({{"Password for the new secret key: ", "typed secret\n"},
                                            {"The same password again: ", "typed secret\n"}}));
  ASSERT_EQ(made.status, 0) << made.screen;
  // A terminal that echoes would have put the typed text on this screen, which holds what the
  // program printed as well.
  EXPECT_FALSE(contains(made.screen, "typed secret")) << made.screen;
  const std::string pub = test::read_file(dir / "typed.pub");
  EXPECT_TRUE(contains(made.screen, text::encode_base64(pub))) << made.screen;

  // "typed secret" has 12 characters. The Enter key that ended the input is not part of the
  // password, so there is no room for a newline.
  auto pw = SecretBytes::allocate(12).value();
  std::string typed = "typed secret";
  std::copy(typed.begin(), typed.end(), pw.data());
  // Opening the key in this process proves that it was sealed with exactly the typed bytes. A
  // wrong password would fail here, and the next check ties the secret key to the public file.
  auto key = open_secret_key(test::read_file(dir / "typed.key"), &pw);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->public_key.key, update::parse_public_key_file(pub).value().key);

  // sign asks once, for a key with cheap scrypt limits.
  write_cheap_encrypted_key(dir, "cheap", "cheap secret");
  // The script holds a single answer, so sign has to manage with one prompt; a request to repeat
  // the password would stay unanswered.
  auto signed_ =
      test::run_on_terminal({TW_RELEASE_TOOL, "sign", "--secret-key", "cheap.key", "--version", "1.0.3", release_name},
                            dir, answer({{"Password of the secret key: ", "cheap secret\n"}}));
  ASSERT_EQ(signed_.status, 0) << signed_.screen;
  EXPECT_FALSE(contains(signed_.screen, "cheap secret")) << signed_.screen;
  expect_minisign_verifies(dir, "cheap.pub", std::string(release_name) + ".minisig", true);
}

}  // namespace
}  // namespace tw::release
