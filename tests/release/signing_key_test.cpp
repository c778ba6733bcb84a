// The signing key in minisign's secret-key format, signing, password files and
// the all-or-nothing file writes of the release tool.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "password.h"
#include "release_format.h"
#include "signing_key.h"
#include "test_support.h"
#include "text/base64.h"
#include "update/minisign_signature.h"

namespace tw::release {
namespace {

namespace fs = std::filesystem;

// Offsets in the decoded second line of a secret-key file.
constexpr std::size_t kdf_at = 2, checksum_tag_at = 4, salt_at = 6, opslimit_at = 38, memlimit_at = 46, key_id_at = 54,
                      secret_at = 62, checksum_at = 126, decoded_size = 158;

// Allocates exactly the size of the text and copies it in, with no terminating zero, so that
// `text()` gives back the same bytes. `value()` makes a failed allocation end the test at this
// point.
SecretBytes secret(std::string_view text) {
  auto out = SecretBytes::allocate(text.size()).value();
  std::copy(text.begin(), text.end(), out.data());
  return out;
}

// Both lines get their line feed, the second included, which is the shape the reader expects of a
// complete file.
std::string lines_joined(const std::string& first, const std::string& second) { return first + "\n" + second + "\n"; }

// `take_line` moves the view it is given past the line it returns. Here that view is the
// parameter, so the caller's own view stays where it was.
std::string first_line(std::string_view text) { return std::string(update::take_line(text)); }

// Two calls of `take_line` on the same view: the first drops the comment line, the second returns
// the Base64 line. Input whose second line does not decode makes `value()` fail, so this is for
// well-formed files only.
std::string decoded(std::string_view file_text) {
  (void)update::take_line(file_text);
  return text::decode_base64(update::take_line(file_text)).value();
}

// The file with its decoded second line changed.
std::string edited(std::string_view file_text, const std::function<void(std::string&)>& edit) {
  // The edit works on decoded bytes, so a test can change one field by its offset. The checksum is
  // not recomputed here: an edit to the key id or secret leaves the stored checksum stale, unless
  // the edit itself calls `checksum_of`.
  std::string raw = decoded(file_text);
  edit(raw);
  return lines_joined(first_line(file_text), text::encode_base64(raw));
}

// Reads from the highest byte down, shifting the earlier ones up. With 0x40 at `at + 3` and zeros
// elsewhere, v becomes 0x40 at i = 3 and three more shifts make it 0x40000000, which is 2^30. The
// cast to unsigned char matters: a negative char would otherwise be sign-extended and set the
// upper bits.
std::uint64_t le64(const std::string& raw, std::size_t at) {
  std::uint64_t v = 0;
  // The condition tests i and then lowers it, so the body sees 7 down to 0 and the unsigned index
  // never has to go below zero.
  for (std::size_t i = 8; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(raw[at + i]);
  return v;
}

// The reverse of `le64`. For v = 1 << 40 only the byte at `at + 5` becomes 1 and the other seven
// become 0. Eight bytes must already exist from `at` on, because the string is not grown.
void put_le64(std::string& raw, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) raw[at + i] = static_cast<char>(v >> (8 * i));
}

// BLAKE2b-256 of "Ed", the key id and the secret key, as the format defines the checksum.
std::string checksum_of(const std::string& raw) {
  // The key id (8 bytes at 54) and the secret key (64 bytes at 62) lie next to each other, so one
  // `substr` takes both and ends at 126, just before the checksum. With the two letters in front,
  // 74 bytes are hashed. The result is meaningful only for a file whose fields are in the clear.
  std::string input = "Ed" + raw.substr(key_id_at, 8 + 64);
  unsigned char out[32];
  // The output size of 32 selects the 256-bit digest, and the null key of length 0 makes the hash
  // unkeyed. Both must match the format or no checksum would compare equal.
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(input.data()), input.size(), nullptr, 0);
  return {reinterpret_cast<const char*>(out), sizeof out};
}

// Copies the bytes into an ordinary string, so the result may outlive the `SecretBytes`. Callers
// here pass a temporary.
std::string file_text(const SecretBytes& bytes) { return std::string(bytes.text()); }

// An ASSERT in a helper returns from the helper only. The calling test goes on after a size
// mismatch, though it is marked as failed.
void expect_same_key(const SigningKey& a, const SigningKey& b) {
  EXPECT_EQ(a.public_key.key_id, b.public_key.key_id);
  EXPECT_EQ(a.public_key.key, b.public_key.key);
  ASSERT_EQ(a.secret.size(), b.secret.size());
  EXPECT_EQ(a.secret.text(), b.secret.text());
}

TEST(SigningKey, UnencryptedKeyReadsBackWithoutPassword) {
  auto key = generate_signing_key().value();
  // A null password asks for the unencrypted form. The limits are still an argument, but the file
  // reads back without any password.
  auto text = secret_key_file_text(key, nullptr, sensitive_kdf_limits()).value();
  EXPECT_FALSE(secret_key_is_encrypted(text.text()).value());
  auto back = open_secret_key(text.text(), nullptr);
  ASSERT_TRUE(back) << back.error().message;
  expect_same_key(*back, key);
  // A password given for an unencrypted key changes nothing.
  auto pw = secret("unused");
  expect_same_key(open_secret_key(text.text(), &pw).value(), key);
}

TEST(SigningKey, EncryptedKeyReadsBackOnlyWithItsPassword) {
  auto key = generate_signing_key().value();
  auto pw = secret("correct horse");
  // The limits are stored in the file, as the layout test checks, so `open_secret_key` is given
  // only the text and the password.
  auto text = secret_key_file_text(key, &pw, interactive_kdf_limits()).value();
  EXPECT_TRUE(secret_key_is_encrypted(text.text()).value());
  auto back = open_secret_key(text.text(), &pw);
  ASSERT_TRUE(back) << back.error().message;
  expect_same_key(*back, key);

  // Near misses as well as a plainly different password: last letter changed, last letter missing,
  // first letter in the other case. They must give the same kind and message, so that the answer
  // does not tell how close a guess was.
  for (const char* wrong : {"correct horsf", "correct hors", "Correct horse", "x"}) {
    SCOPED_TRACE(wrong);
    auto other = secret(wrong);
    auto refused = open_secret_key(text.text(), &other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::verification);
    EXPECT_EQ(refused.error().message, "wrong password for this secret key");
  }
  // A missing password is a different error from a wrong one: `invalid_argument` here,
  // `verification` above. Callers can tell by the kind whether a password has to be supplied.
  auto none = open_secret_key(text.text(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::invalid_argument);
}

TEST(SigningKey, FileLayoutIsMinisignsSecretKeyFormat) {
  auto key = generate_signing_key().value();
  auto pw = secret("pw");
  // One key is written in both forms with the same limits, so the fields that are clear in one
  // file can be looked for in the other.
  const KdfLimits limits = interactive_kdf_limits();
  std::string encrypted = file_text(secret_key_file_text(key, &pw, limits).value());
  std::string plain = file_text(secret_key_file_text(key, nullptr, limits).value());

  EXPECT_EQ(first_line(encrypted), "untrusted comment: minisign encrypted secret key");
  EXPECT_TRUE(first_line(plain).starts_with("untrusted comment: "));
  std::string e = decoded(encrypted), p = decoded(plain);
  // These sizes must hold before the offsets are used: `le64` indexes without a bounds check, and
  // `substr` throws when it starts past the end. 158 is the checksum's offset 126 plus its 32
  // bytes.
  ASSERT_EQ(e.size(), decoded_size);
  ASSERT_EQ(p.size(), decoded_size);
  EXPECT_EQ(e.substr(0, 6), std::string("EdScB2"));
  // The length 6 is given because the key derivation field is two zero bytes. Without it the
  // string would be built as a C string and stop after "Ed".
  EXPECT_EQ(p.substr(0, 6), std::string("Ed\0\0B2", 6));
  EXPECT_EQ(le64(e, opslimit_at), limits.opslimit);
  EXPECT_EQ(le64(e, memlimit_at), limits.memlimit);
  // The salt fills the 32 bytes from 6 to 37. All zeros would mean that no salt had been written.
  EXPECT_NE(e.substr(salt_at, 32), std::string(32, '\0'));

  // Unencrypted, the key id, the secret key (seed and public key) and the checksum are in the clear.
  std::string key_id(reinterpret_cast<const char*>(key.public_key.key_id.data()), 8);
  std::string public_key(reinterpret_cast<const char*>(key.public_key.key.data()), 32);
  EXPECT_EQ(p.substr(key_id_at, 8), key_id);
  EXPECT_EQ(p.substr(secret_at, 64), std::string(key.secret.text()));
  // The 64-byte secret key is the 32-byte seed followed by the 32-byte public key, so the public
  // half starts at 62 + 32 = 94.
  EXPECT_EQ(p.substr(secret_at + 32, 32), public_key);
  EXPECT_EQ(p.substr(checksum_at, 32), checksum_of(p));
  // Encrypted, none of them is.
  EXPECT_NE(e.substr(key_id_at, 8), key_id);
  // Searches the whole 64-byte field, so the public half would be noticed at any position in it
  // and not just at its usual one.
  EXPECT_EQ(e.substr(secret_at, 64).find(public_key), std::string::npos);
}

// minisign's own keys: the scrypt limits it writes, and its keys without a
// password, whose checksum it leaves all zero.
TEST(SigningKey, ReadsMinisignKeysAndUsesItsScryptLimits) {
  fs::path dir = test::make_work_dir("signing-key");
  auto peer = test::make_minisign_key(dir, "peer");
  std::string text = test::read_file(peer.secret_file);
  EXPECT_FALSE(secret_key_is_encrypted(text).value());
  auto key = open_secret_key(text, nullptr);
  ASSERT_TRUE(key) << key.error().message;
  // The public key comes from the .pub file minisign wrote, not from the secret file, so the
  // comparison below checks the reader against a second source.
  auto published = update::parse_public_key_setting(peer.setting).value();
  EXPECT_EQ(key->public_key.key_id, published.key_id);
  EXPECT_EQ(key->public_key.key, published.key);

  // A key minisign encrypts: printf 'pw\npw\n' | minisign -G (it reads the password from standard input).
  fs::path pw_file = dir / "pw.txt";
  test::write_file(pw_file, "pw\npw\n");
  std::string output;
  // The arguments after the script become `$0` to `$3`, so the paths need no quoting of their own
  // inside it. The shell is there for the `<` redirection, since `run` gives its child /dev/null
  // as standard input. `exec` makes the exit status minisign's own.
  ASSERT_EQ(test::run({"sh", "-c", "exec \"$0\" -G -f -p \"$1\" -s \"$2\" < \"$3\"", TW_MINISIGN,
                       (dir / "enc.pub").string(), (dir / "enc.key").string(), pw_file.string()},
                      &output),
            0)
      << output;
  std::string encrypted = decoded(test::read_file(dir / "enc.key"));
  EXPECT_EQ(encrypted.substr(kdf_at, 2), "Sc");
  EXPECT_EQ(encrypted.substr(checksum_tag_at, 2), "B2");
  EXPECT_EQ(le64(encrypted, opslimit_at), sensitive_kdf_limits().opslimit);
  EXPECT_EQ(le64(encrypted, memlimit_at), sensitive_kdf_limits().memlimit);
  // Pins the memory limit to 1 GiB as a number. The lines above only show that the two sides
  // agree.
  EXPECT_EQ(sensitive_kdf_limits().memlimit, 1ULL << 30);
}

TEST(SigningKey, DamagedOrForeignFilesAreRefusedWithTheirReason) {
  auto key = generate_signing_key().value();
  // The unencrypted file is the base for most cases, because its fields can be edited by offset
  // and its checksum recomputed.
  const std::string good = file_text(secret_key_file_text(key, nullptr, sensitive_kdf_limits()).value());
  auto pw = secret("pw");
  const std::string good_encrypted = file_text(secret_key_file_text(key, &pw, interactive_kdf_limits()).value());
  // The Base64 line without its line feed, so that cases can pair it with another first line or
  // shorten it.
  const std::string second = [&] {
    std::string_view rest = good;
    (void)update::take_line(rest);
    return std::string(update::take_line(rest));
  }();
  struct Case {
    std::string name;
    std::string text;
    ErrorKind kind;
  };
  // The expected kinds fall into three groups: text that does not have the file's shape is
  // `malformed`, an unknown algorithm tag or an excessive limit is `unsupported`, and well-formed
  // content that does not agree with itself is `verification`. Cutting four Base64 characters
  // leaves text that still decodes, but to 156 bytes instead of 158.
  const Case cases[] = {
      {"empty", "", ErrorKind::malformed},
      {"comment line only", first_line(good) + "\n", ErrorKind::malformed},
      {"cut in the middle", good.substr(0, good.size() / 2), ErrorKind::malformed},
      {"last characters cut", lines_joined(first_line(good), second.substr(0, second.size() - 4)),
       ErrorKind::malformed},
      {"no comment prefix", lines_joined("comment: x", second), ErrorKind::malformed},
      {"a third line", good + "more\n", ErrorKind::malformed},
      {"not Base64", lines_joined(first_line(good), std::string(second.size(), '*')), ErrorKind::malformed},
      {"another signature algorithm", edited(good, [](std::string& r) { r[1] = 'X'; }), ErrorKind::unsupported},
      {"another key derivation", edited(good, [](std::string& r) { r[kdf_at] = 'Z'; }), ErrorKind::unsupported},
      {"another checksum", edited(good, [](std::string& r) { r[checksum_tag_at + 1] = '3'; }), ErrorKind::unsupported},
      {"a changed secret byte", edited(good, [](std::string& r) { r[secret_at + 3] ^= 1; }), ErrorKind::verification},
      {"a changed key id", edited(good, [](std::string& r) { r[key_id_at] ^= 1; }), ErrorKind::verification},
      {"a changed checksum", edited(good, [](std::string& r) { r[checksum_at + 31] ^= 1; }), ErrorKind::verification},
      {"a public half that is not the seed's, checksum made to match",
       edited(good,
              [](std::string& r) {
                // Byte 40 of the secret key lies past the 32-byte seed, in the public half. The
                // checksum is rewritten after the flip, so it matches, and the refusal has to come
                // from comparing the public half with the seed. In the other order this would only
                // repeat the stale checksum cases.
                r[secret_at + 40] ^= 1;
                r.replace(checksum_at, 32, checksum_of(r));
              }),
       ErrorKind::verification},
      {"scrypt asked for 1 TiB", edited(good_encrypted, [](std::string& r) { put_le64(r, memlimit_at, 1ULL << 40); }),
       ErrorKind::unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The password is given in every case. It is the right one for the encrypted file, so the
    // memory limit is the only thing there to refuse.
    auto refused = open_secret_key(c.text, &pw);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind) << refused.error().message;
    EXPECT_FALSE(refused.error().message.empty());
  }
}

TEST(SigningKey, SignaturesVerifyWithTheClientsCheckInBothAlgorithms) {
  auto key = generate_signing_key().value();
  const std::string data = "MZ" + std::string(70000, '\x90');
  const std::string comment = "timestamp:1797300000\tfile:Tide-Wise-1.0.3-setup.exe\tversion:1.0.3";
  for (auto algorithm : {update::SignatureAlgorithm::prehashed, update::SignatureAlgorithm::plain}) {
    const bool prehashed = algorithm == update::SignatureAlgorithm::prehashed;
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    auto s = sign_data(data, key, algorithm, comment).value();
    // The second letter tells the two forms apart: "ED" is prehashed and "Ed" is plain.
    // `verify_signature` returns the form it found, which is compared below.
    EXPECT_EQ(s.algorithm[1], prehashed ? 'D' : 'd');
    EXPECT_EQ(s.key_id, key.public_key.key_id);
    EXPECT_EQ(s.trusted_comment, comment);
    EXPECT_EQ(update::verify_signature(data, key.public_key, s).value(), algorithm);

    std::string changed = data;
    // Flips a single bit well inside the 70,002 bytes, which must be enough to make the signature
    // fail.
    changed[1000] ^= 1;
    EXPECT_FALSE(update::verify_signature(changed, key.public_key, s));
    // Only the last digit of the version in the comment differs, while data and signatures stay as
    // they were. The refusal shows that the trusted comment is signed too.
    auto other_comment = s;
    other_comment.trusted_comment = "timestamp:1797300000\tfile:Tide-Wise-1.0.3-setup.exe\tversion:1.0.4";
    EXPECT_FALSE(update::verify_signature(data, key.public_key, other_comment));
  }
}

TEST(ReleaseFiles, PasswordFileGivesItsFirstLine) {
  fs::path dir = test::make_work_dir("password");
  // Only the line ending is removed, as LF or CR LF. Spaces and tabs belong to the password, a
  // missing final line feed is accepted, and an empty file gives an empty password rather than an
  // error. The last case shows that the line feed does not count towards the maximum.
  const std::pair<std::string, std::string> cases[] = {
      {"pw\n", "pw"},
      {"pw\r\n", "pw"},
      {"pw", "pw"},
      {"first line\nsecond\n", "first line"},
      {"", ""},
      {" spaces kept \t\n", " spaces kept \t"},
      {std::string(max_password_bytes, 'p') + "\n", std::string(max_password_bytes, 'p')},
  };
  int n = 0;
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content);
    fs::path file = dir / ("pw" + std::to_string(n++));
    test::write_file(file, content);
    auto pw = read_password_file(file.string());
    ASSERT_TRUE(pw) << pw.error().message;
    EXPECT_EQ(pw->text(), expected);
  }
  // One byte over the maximum is refused, not cut to fit. A shortened password would otherwise
  // only show up later as a wrong one.
  test::write_file(dir / "long", std::string(max_password_bytes + 1, 'p'));
  EXPECT_FALSE(read_password_file((dir / "long").string()));
  auto missing = read_password_file((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::io);
}

// Lists names one level deep and sorts them, because directory iteration has no fixed order.
// Comparing the full list is what reveals a leftover temporary file, whatever its name.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReleaseFiles, WritesAreWholeOrNotAtAll) {
  fs::path dir = test::make_work_dir("files");
  fs::path target = dir / "latest.json";
  ASSERT_TRUE(write_file_atomically(target, "first", 0600, Existing::keep));
  EXPECT_EQ(test::read_file(target), "first");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // keep: the existing file stays as it was.
  auto refused = write_file_atomically(target, "second", 0600, Existing::keep);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("already exists"), std::string::npos);
  EXPECT_EQ(test::read_file(target), "first");

  ASSERT_TRUE(write_file_atomically(target, "third", 0644, Existing::replace));
  EXPECT_EQ(test::read_file(target), "third");
  // No temporary file is left beside it either way.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"latest.json"});

  // The parent folder is not created on the way; its absence is reported as an `io` error.
  auto no_folder = write_file_atomically(dir / "missing" / "latest.json", "x", 0644, Existing::replace);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind, ErrorKind::io);
  // A directory where the file should be cannot be replaced by a file.
  fs::create_directory(dir / "taken");
  EXPECT_FALSE(write_file_atomically(dir / "taken", "x", 0644, Existing::replace));
  // The failed replacement must clean up as well: the folder holds just the earlier file and the
  // directory.
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"latest.json", "taken"}));
}

TEST(ReleaseFiles, SecretFilesHaveALimitAndMustBeFiles) {
  fs::path dir = test::make_work_dir("files");
  // 5000 bytes against a limit of 4096: an oversized file is refused, not read in part.
  test::write_file(dir / "big.key", std::string(5000, 'k'));
  EXPECT_FALSE(read_secret_file(dir / "big.key", 4096));
  test::write_file(dir / "ok.key", "key text");
  EXPECT_EQ(read_secret_file(dir / "ok.key", 4096).value().text(), "key text");
  EXPECT_FALSE(read_secret_file(dir, 4096));
  // This is the release tool's `read_file`, which returns a result that can be tested.
  // `test::read_file` would throw instead.
  EXPECT_FALSE(read_file(dir));
  EXPECT_FALSE(read_file(dir / "missing"));
}

}  // namespace
}  // namespace tw::release
