/*
 * Parses a minisign signature and verifies a release against it. verify_release runs the steps in
 * a fixed order: decode the signature, verify content and trusted comment, then compare the
 * version named in that comment. The version check has to come last because the comment proves
 * nothing until its own signature has verified. Content comes either as bytes in memory or as a
 * SignedFile with a ready digest and a way to read the file back; both reach verify_signature_with
 * through callbacks.
 */
#include "update/minisign_signature.h"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "text/base64.h"
#include "version/version.h"

namespace tw::update {
namespace {

constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view version_prefix = "version:";

// Decodes Base64 that must yield exactly N bytes; the size test guards the copy of N bytes after
// it. `what` names the line in error messages.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_fixed(std::string_view base64, std::string_view what) {
  auto raw = text::decode_base64(base64);
  if (!raw) return fail(ErrorKind::malformed, std::string(what) + " is not Base64");
  if (raw->size() != N)
    return fail(ErrorKind::malformed,
                std::string(what) + " decodes to " + std::to_string(raw->size()) + " bytes, not " + std::to_string(N));
  std::array<std::uint8_t, N> out{};
  std::copy_n(raw->begin(), N, out.begin());
  return out;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<MinisignSignature> parse_signature_file(std::string_view text) {
  std::string_view rest = text;
  // Line 1 is a free, unauthenticated comment: read past it without looking.
  (void)take_line(rest);
  // Only a missing second line is caught here. A missing third or fourth line comes back empty
  // from take_line and fails the prefix or the length check below.
  if (rest.empty()) return fail(ErrorKind::malformed, "the signature has only one line");
  std::string_view signature_line = take_line(rest);
  std::string_view comment_line = take_line(rest);
  std::string_view global_line = take_line(rest);
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c == '\n' || c == '\r'; }))
    return fail(ErrorKind::malformed, "the signature has text after its fourth line");

  auto raw = decode_fixed<minisign_signature_bytes>(signature_line, "the signature's second line");
  if (!raw) return std::unexpected(raw.error());
  if (!comment_line.starts_with(trusted_prefix))
    return fail(ErrorKind::malformed, "the signature's third line does not begin with \"trusted comment: \"");
  auto global = decode_fixed<ed25519_signature_bytes>(global_line, "the signature's fourth line");
  if (!global) return std::unexpected(global.error());

  MinisignSignature s;
  // The decoded second line holds the algorithm tag in bytes 0-1, the key id in 2-9 and the
  // signature from byte 10 on.
  std::copy_n(raw->begin(), 2, s.algorithm.begin());
  std::copy_n(raw->begin() + 2, key_id_bytes, s.key_id.begin());
  std::copy_n(raw->begin() + 2 + key_id_bytes, ed25519_signature_bytes, s.signature.begin());
  // Prefix and line ending are left out, since the global signature covers just the text after
  // them.
  s.trusted_comment = comment_line.substr(trusted_prefix.size());
  s.global_signature = *global;
  return s;
}

Result<MinisignSignature> parse_signature_text(std::string_view base64_text) {
  auto text = text::decode_base64(base64_text);
  if (!text) return fail(ErrorKind::malformed, "the release signature is not Base64 text");
  return parse_signature_file(*text);
}

namespace {

// The checks of verify_signature, with the signed content reached through
// `digest` (for "ED") and `whole` (for "Ed"), each asked only when needed.
Result<SignatureAlgorithm> verify_signature_with(
    const PublicKey& key, const MinisignSignature& signature,
    const std::function<Result<std::array<unsigned char, blake2b_512_bytes>>()>& digest,
    const std::function<Result<std::string_view>()>& whole) {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure and repeated calls do no harm.
  if (sodium_init() < 0) return fail(ErrorKind::platform, "libsodium could not be initialised");
  // The key id is merely a label that gives a clearer error for a wrong key; the signature checks
  // below are what decides.
  if (signature.key_id != key.key_id)
    return fail(ErrorKind::verification, "the release was signed with another key (key ids differ)");

  SignatureAlgorithm algorithm;
  // The two tags differ only in the case of the second letter: "Ed" signs the content itself, "ED"
  // its BLAKE2b-512 digest.
  if (signature.algorithm[0] == 'E' && signature.algorithm[1] == 'd')
    algorithm = SignatureAlgorithm::plain;
  else if (signature.algorithm[0] == 'E' && signature.algorithm[1] == 'D')
    algorithm = SignatureAlgorithm::prehashed;
  else
    return fail(ErrorKind::unsupported, "the signature's algorithm is neither \"Ed\" nor \"ED\"");

  int rc;
  // Just one callback runs, so a prehashed release is not read back, and a plain one in memory is
  // not hashed.
  if (algorithm == SignatureAlgorithm::prehashed) {
    auto hashed = digest();
    if (!hashed) return std::unexpected(hashed.error());
    rc = crypto_sign_verify_detached(signature.signature.data(), hashed->data(), hashed->size(), key.key.data());
  } else {
    auto data = whole();
    if (!data) return std::unexpected(data.error());
    rc = crypto_sign_verify_detached(signature.signature.data(), bytes(*data), data->size(), key.key.data());
  }
  if (rc != 0) return fail(ErrorKind::verification, "the release's signature does not verify");

  // The global signature binds the trusted comment to this very signature.
  std::vector<unsigned char> signed_comment(signature.signature.begin(), signature.signature.end());
  // The signed message is the raw signature bytes followed directly by the comment text, with no
  // separator. Changing this layout would make valid signatures fail.
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  // check_signed_version depends on this step, because it takes the version from the comment.
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail(ErrorKind::verification, "the signature's trusted comment does not verify");
  return algorithm;
}

}  // namespace

Result<SignatureAlgorithm> verify_signature(std::string_view data, const PublicKey& key,
                                            const MinisignSignature& signature) {
  return verify_signature_with(
      key, signature,
      [data]() -> Result<std::array<unsigned char, blake2b_512_bytes>> {
        std::array<unsigned char, blake2b_512_bytes> digest{};
        // The null key of length 0 selects unkeyed hashing, and the size of the array sets the
        // digest length.
        if (crypto_generichash(digest.data(), digest.size(), bytes(data), data.size(), nullptr, 0) != 0)
          return fail(ErrorKind::platform, "BLAKE2b-512 of the release failed");
        return digest;
      },
      [data]() -> Result<std::string_view> { return data; });
}

// file.digest is used as given and not recomputed, so the caller must have taken it as BLAKE2b-512
// over the same bytes that will be installed.
Result<SignatureAlgorithm> verify_signature(const SignedFile& file, const PublicKey& key,
                                            const MinisignSignature& signature) {
  // It lives outside the callback because the view returned there points into it and must stay
  // valid until the signature check is done.
  std::string whole;  // filled only for the legacy form
  return verify_signature_with(
      key, signature, [&file]() -> Result<std::array<unsigned char, blake2b_512_bytes>> { return file.digest; },
      [&file, &whole]() -> Result<std::string_view> {
        // A file without a reader is an error only for an "Ed" signature; "ED" needs just the
        // digest.
        if (!file.read_whole) return fail(ErrorKind::invalid_argument, "the release file cannot be read back");
        auto read = file.read_whole();
        if (!read) return std::unexpected(read.error());
        whole = std::move(*read);
        return std::string_view(whole);
      });
}

// Walks the tab-separated fields and returns the first that begins with the prefix:
// "file:a.exe\tversion:1.0.3" gives "1.0.3". The prefix must open the field, so "appversion:1"
// does not match. The result is a view into trusted_comment.
std::optional<std::string_view> signed_version_field(std::string_view trusted_comment) {
  std::string_view rest = trusted_comment;
  while (true) {
    auto tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    // An empty value after the prefix is still a present field, not a missing one.
    if (field.starts_with(version_prefix)) return field.substr(version_prefix.size());
    if (tab == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(tab + 1);
  }
}

Result<void> check_signed_version(std::string_view trusted_comment, std::string_view expected_version,
                                  bool require_signed_version) {
  auto field = signed_version_field(trusted_comment);
  if (!field) {
    // Whether a signature without a version passes is up to the caller's setting. A version that
    // is present gets compared either way.
    if (require_signed_version)
      return fail(ErrorKind::verification, "the signature names no version, and a signed version is required");
    return {};
  }
  auto signed_version = version::parse_version(version::strip_leading_v(*field));
  auto expected = version::parse_version(version::strip_leading_v(expected_version));
  // If both sides parse, the versions are compared, so "v1.0.3" matches "1.0.3". If either does
  // not, the untouched texts must be identical, including a leading "v".
  bool same = signed_version && expected ? *signed_version == *expected : *field == expected_version;
  if (!same)
    return fail(ErrorKind::verification, "the release was signed as version \"" + std::string(*field) +
                                             "\", but the manifest announced \"" + std::string(expected_version) +
                                             "\"");
  return {};
}

Result<void> verify_release(std::string_view data, std::string_view public_key_setting, std::string_view signature_text,
                            std::string_view expected_version, bool require_signed_version) {
  auto key = parse_public_key_setting(public_key_setting);
  // The original error kind is kept, so callers can still tell a malformed key from an unsupported
  // one.
  if (!key) return fail(key.error().kind, "the update public key is unusable: " + key.error().message);
  auto signature = parse_signature_text(signature_text);
  if (!signature)
    return fail(signature.error().kind, "the release signature is unusable: " + signature.error().message);
  auto verified = verify_signature(data, *key, *signature);
  if (!verified) return std::unexpected(verified.error());
  // Reached only after verify_signature has succeeded, which is what makes the trusted comment
  // usable here.
  return check_signed_version(signature->trusted_comment, expected_version, require_signed_version);
}

Result<void> verify_release(const SignedFile& file, std::string_view public_key_setting,
                            std::string_view signature_text, std::string_view expected_version,
                            bool require_signed_version) {
  auto key = parse_public_key_setting(public_key_setting);
  if (!key) return fail(key.error().kind, "the update public key is unusable: " + key.error().message);
  // The key is parsed before the signature is looked at, so a bad key setting is reported first.
  return verify_release(file, *key, signature_text, expected_version, require_signed_version);
}

// Takes a key that is already parsed, so a caller can check its key setting once, ahead of any
// download, and reuse the result.
Result<void> verify_release(const SignedFile& file, const PublicKey& key, std::string_view signature_text,
                            std::string_view expected_version, bool require_signed_version) {
  auto signature = parse_signature_text(signature_text);
  if (!signature)
    return fail(signature.error().kind, "the release signature is unusable: " + signature.error().message);
  auto verified = verify_signature(file, key, *signature);
  if (!verified) return std::unexpected(verified.error());
  return check_signed_version(signature->trusted_comment, expected_version, require_signed_version);
}

}  // namespace tw::update
