/*
 * Turns Ed25519 key pairs into minisign secret-key files and back, and signs data with them.
 * Writing fills a fixed 158-byte record, adds a checksum, optionally XORs the tail with a key
 * stream made from the password, and encodes the result as Base64. Opening undoes these steps in
 * reverse order and then tests that the two halves of the key belong together. Both directions
 * share the offsets, the checksum and the XOR routine below, so a change to one of these changes
 * what is written and what can be read.
 */
#include "signing_key.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <vector>

namespace tw::release {
namespace {

using update::key_id_bytes;

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view encrypted_comment = "minisign encrypted secret key";
constexpr std::string_view unencrypted_comment = "minisign unencrypted secret key";

// The decoded second line of a secret-key file, field by field.
constexpr std::size_t algorithm_bytes = 2;
constexpr std::size_t salt_bytes = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr std::size_t limit_bytes = 8;
constexpr std::size_t checksum_bytes = crypto_generichash_BYTES;  // BLAKE2b-256
// Each offset is the one before it plus the size of that field: the tags lie at 0, 2 and 4, the
// salt at 6, and the two limits at 38 and 46. All of these stay readable without the password.
constexpr std::size_t signature_algorithm_at = 0;
constexpr std::size_t kdf_algorithm_at = signature_algorithm_at + algorithm_bytes;
constexpr std::size_t checksum_algorithm_at = kdf_algorithm_at + algorithm_bytes;
constexpr std::size_t salt_at = checksum_algorithm_at + algorithm_bytes;
constexpr std::size_t opslimit_at = salt_at + salt_bytes;
constexpr std::size_t memlimit_at = opslimit_at + limit_bytes;
// The encrypted part: key id, secret key and checksum.
constexpr std::size_t key_id_at = memlimit_at + limit_bytes;
// The key id lies at 54, the secret key at 62 and the checksum at 126. The encrypted part is thus
// the last 8 + 64 + 32 = 104 bytes of the record.
constexpr std::size_t secret_at = key_id_at + key_id_bytes;
constexpr std::size_t checksum_at = secret_at + ed25519_secret_key_bytes;
constexpr std::size_t encrypted_bytes = key_id_bytes + ed25519_secret_key_bytes + checksum_bytes;
constexpr std::size_t secret_key_file_bytes = checksum_at + checksum_bytes;
// The layout is a file format, so a field that changes size must stop the build and not shift the
// fields after it.
static_assert(secret_key_file_bytes == 158);
// libsodium writes keys and signatures without being told the size of the buffer, so buffers sized
// by this program's constants must match its own.
static_assert(ed25519_secret_key_bytes == crypto_sign_SECRETKEYBYTES);
static_assert(update::ed25519_public_key_bytes == crypto_sign_PUBLICKEYBYTES);
static_assert(update::ed25519_signature_bytes == crypto_sign_BYTES);

constexpr unsigned char signature_algorithm[] = {'E', 'd'};
constexpr unsigned char scrypt_algorithm[] = {'S', 'c'};
constexpr unsigned char no_kdf_algorithm[] = {0, 0};
constexpr unsigned char checksum_algorithm[] = {'B', '2'};

// Beyond these a damaged or hostile key file would have the tool allocate or
// compute without end; minisign's own keys use the "sensitive" limits.
constexpr std::uint64_t max_opslimit = 4ULL * crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
constexpr std::uint64_t max_memlimit = 2ULL * crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;

bool tag_is(const unsigned char* at, const unsigned char (&tag)[2]) { return at[0] == tag[0] && at[1] == tag[1]; }

// Lowest byte first, whatever the byte order of the machine: 0x0102 is stored as 02 01 followed by
// six zero bytes.
void put_le64(unsigned char* at, std::uint64_t value) {
  for (std::size_t i = 0; i < limit_bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get_le64(const unsigned char* at) {
  std::uint64_t value = 0;
  // Starts at the highest byte, so that each shift makes room for the next lower one. Testing
  // before the decrement lets the unsigned index reach 0 and stop there.
  for (std::size_t i = limit_bytes; i-- > 0;) value = (value << 8) | at[i];
  return value;
}

std::string_view take_line(std::string_view& text) { return update::take_line(text); }

// BLAKE2b-256 of the signature algorithm, key id and secret key.
void checksum(const unsigned char* key_id, const unsigned char* secret, unsigned char* out) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, checksum_bytes);
  // The tag comes from the constant and not from the record; decode_file has already refused a
  // record with another tag.
  crypto_generichash_update(&state, signature_algorithm, sizeof signature_algorithm);
  crypto_generichash_update(&state, key_id, key_id_bytes);
  crypto_generichash_update(&state, secret, ed25519_secret_key_bytes);
  crypto_generichash_final(&state, out, checksum_bytes);
  // The state has taken in the secret key, so it is wiped before the stack is reused.
  sodium_memzero(&state, sizeof state);
}

// XORs the encrypted part of `raw` with the key stream scrypt derives from the password.
Result<void> apply_key_stream(SecretBytes& raw, const SecretBytes& password, std::uint64_t opslimit,
                              std::uint64_t memlimit) {
  // XOR is its own inverse, so the same call encrypts a new record and decrypts a stored one,
  // provided that password, salt and limits are the same. If scrypt fails, the record is left
  // unchanged.
  auto stream = SecretBytes::allocate(encrypted_bytes);
  if (!stream) return std::unexpected(stream.error());
  if (crypto_pwhash_scryptsalsa208sha256(stream->data(), stream->size(), reinterpret_cast<const char*>(password.data()),
                                         password.size(), raw.data() + salt_at, opslimit,
                                         static_cast<std::size_t>(memlimit)) != 0)
    return fail(ErrorKind::platform, "scrypt could not derive a key from the password (out of memory?)");
  for (std::size_t i = 0; i < encrypted_bytes; ++i) raw.data()[key_id_at + i] ^= stream->data()[i];
  return {};
}

Result<SecretBytes> encode_file(const SecretBytes& raw, std::string_view comment) {
  // This length counts the ending NUL: 158 bytes give 53 groups of four characters, 212 in all,
  // plus one.
  const std::size_t base64_size = sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL);
  // The single 1 is the line feed between the two lines. The final one needs no extra room because
  // it takes the place of the NUL.
  auto text = SecretBytes::allocate(untrusted_prefix.size() + comment.size() + 1 + base64_size);
  if (!text) return std::unexpected(text.error());
  char* out = reinterpret_cast<char*>(text->data());
  out = std::copy(untrusted_prefix.begin(), untrusted_prefix.end(), out);
  out = std::copy(comment.begin(), comment.end(), out);
  *out++ = '\n';
  sodium_bin2base64(out, base64_size, raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoder ends its text with a NUL, which becomes the final line feed.
  out[base64_size - 1] = '\n';
  return text;
}

Result<SecretBytes> decode_file(std::string_view file_text) {
  std::string_view rest = file_text;
  // Only the prefix counts. Whether the key is encrypted is decided by the tag in the record, not
  // by the words of the comment.
  if (!take_line(rest).starts_with(untrusted_prefix))
    return fail(ErrorKind::malformed,
                "not a minisign secret key: the first line is not an \"untrusted comment:\" line");
  std::string_view encoded = take_line(rest);
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c == '\n' || c == '\r'; }))
    return fail(ErrorKind::malformed, "not a minisign secret key: there is text after the second line");
  // Rounded up so that an incomplete last group also fits: 212 characters give 162 bytes for the
  // 158 needed, and an empty line still gives 3.
  auto raw = SecretBytes::allocate(encoded.size() / 4 * 3 + 3);
  if (!raw) return std::unexpected(raw.error());
  std::size_t written = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, the decoder reports success even when it stops at a foreign
  // character. Only comparing that pointer with the end of the line shows that the whole line was
  // read.
  if (sodium_base642bin(raw->data(), raw->size(), encoded.data(), encoded.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != encoded.data() + encoded.size())
    return fail(ErrorKind::malformed,
                "not a minisign secret key: the second line is not Base64 (is the file cut short?)");
  // The exact length is tested before any field is read, which makes every offset above valid here
  // and in the callers.
  if (written != secret_key_file_bytes)
    return fail(ErrorKind::malformed, "not a minisign secret key: the second line decodes to " +
                                          std::to_string(written) + " bytes, not " +
                                          std::to_string(secret_key_file_bytes) + " (is the file cut short?)");
  raw->shrink(written);
  if (!tag_is(raw->data() + signature_algorithm_at, signature_algorithm))
    return fail(ErrorKind::unsupported, "the secret key is not an Ed25519 (\"Ed\") key");
  if (!tag_is(raw->data() + checksum_algorithm_at, checksum_algorithm))
    return fail(ErrorKind::unsupported, "the secret key's checksum is not BLAKE2b (\"B2\")");
  // Just these two tags get through, so callers may take anything other than scrypt to mean an
  // unencrypted key.
  const unsigned char* kdf = raw->data() + kdf_algorithm_at;
  if (!tag_is(kdf, scrypt_algorithm) && !tag_is(kdf, no_kdf_algorithm))
    return fail(ErrorKind::unsupported, "the secret key is encrypted with an unknown method");
  return raw;
}

}  // namespace

KdfLimits sensitive_kdf_limits() {
  return {crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE, crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE};
}

KdfLimits interactive_kdf_limits() {
  return {crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE,
          crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE};
}

Result<SigningKey> generate_signing_key() {
  // Allocating also initialises libsodium, which has to happen before the key generation and
  // random bytes below.
  auto secret = SecretBytes::allocate(ed25519_secret_key_bytes);
  if (!secret) return std::unexpected(secret.error());
  SigningKey key{{}, std::move(*secret)};
  if (crypto_sign_keypair(key.public_key.key.data(), key.secret.data()) != 0)
    return fail(ErrorKind::platform, "Ed25519 key generation failed");
  // The id is random and not computed from the key; it only lets a signature name the key it was
  // made with.
  randombytes_buf(key.public_key.key_id.data(), key.public_key.key_id.size());
  return key;
}

Result<SecretBytes> secret_key_file_text(const SigningKey& key, const SecretBytes* password, KdfLimits limits) {
  if (key.secret.size() != ed25519_secret_key_bytes)
    return fail(ErrorKind::invalid_argument, "the secret key is not 64 bytes long");
  // A null password asks for an unencrypted file. An empty one is an error, so that it is not
  // mistaken for that request.
  if (password && password->empty()) return fail(ErrorKind::invalid_argument, "the password is empty");
  // The memory starts zeroed, so the salt and limits of an unencrypted key stay zero without being
  // written.
  auto raw = SecretBytes::allocate(secret_key_file_bytes);
  if (!raw) return std::unexpected(raw.error());
  unsigned char* r = raw->data();
  std::copy_n(signature_algorithm, algorithm_bytes, r + signature_algorithm_at);
  std::copy_n(password ? scrypt_algorithm : no_kdf_algorithm, algorithm_bytes, r + kdf_algorithm_at);
  std::copy_n(checksum_algorithm, algorithm_bytes, r + checksum_algorithm_at);
  if (password) {
    // A new salt on each call gives a new key stream. Two files encrypted with the same stream
    // would reveal the XOR of their contents.
    randombytes_buf(r + salt_at, salt_bytes);
    put_le64(r + opslimit_at, limits.opslimit);
    put_le64(r + memlimit_at, limits.memlimit);
  }
  std::copy(key.public_key.key_id.begin(), key.public_key.key_id.end(), r + key_id_at);
  std::copy_n(key.secret.data(), ed25519_secret_key_bytes, r + secret_at);
  // The checksum is taken over the plain key and then encrypted along with it. This order is what
  // lets open_secret_key recognise a wrong password.
  checksum(r + key_id_at, r + secret_at, r + checksum_at);
  if (password) {
    if (auto encrypted = apply_key_stream(*raw, *password, limits.opslimit, limits.memlimit); !encrypted)
      return std::unexpected(encrypted.error());
  }
  return encode_file(*raw, password ? encrypted_comment : unencrypted_comment);
}

Result<bool> secret_key_is_encrypted(std::string_view file_text) {
  auto raw = decode_file(file_text);
  if (!raw) return std::unexpected(raw.error());
  // The tag lies outside the encrypted part, so a caller can learn whether to ask for a password
  // before having one.
  return tag_is(raw->data() + kdf_algorithm_at, scrypt_algorithm);
}

Result<SigningKey> open_secret_key(std::string_view file_text, const SecretBytes* password) {
  auto raw = decode_file(file_text);
  if (!raw) return std::unexpected(raw.error());
  unsigned char* r = raw->data();
  // A password given for an unencrypted key is ignored.
  const bool encrypted = tag_is(r + kdf_algorithm_at, scrypt_algorithm);
  if (encrypted) {
    if (!password) return fail(ErrorKind::invalid_argument, "the secret key is encrypted and no password was given");
    const std::uint64_t opslimit = get_le64(r + opslimit_at);
    const std::uint64_t memlimit = get_le64(r + memlimit_at);
    // The limits come straight from the file and the checksum can be tested only after scrypt has
    // run, so they are bounded before any work is spent on them.
    if (opslimit > max_opslimit || memlimit > max_memlimit)
      return fail(ErrorKind::unsupported, "the secret key asks scrypt for more work or memory than this tool spends");
    if (auto decrypted = apply_key_stream(*raw, *password, opslimit, memlimit); !decrypted)
      return std::unexpected(decrypted.error());
  }

  std::array<unsigned char, checksum_bytes> expected{};
  checksum(r + key_id_at, r + secret_at, expected.data());
  const unsigned char* stored = r + checksum_at;
  // A wrong password gives a different key stream, which turns key id, secret key and checksum
  // into noise that no longer agrees.
  const bool matches = sodium_memcmp(expected.data(), stored, checksum_bytes) == 0;
  // minisign leaves the checksum of a key it stores without a password all zero.
  const bool zero = !encrypted && sodium_is_zero(stored, checksum_bytes);
  if (!matches && !zero) {
    if (encrypted) return fail(ErrorKind::verification, "wrong password for this secret key");
    return fail(ErrorKind::verification, "the secret key is damaged: its checksum does not match");
  }

  auto secret = SecretBytes::allocate(ed25519_secret_key_bytes);
  if (!secret) return std::unexpected(secret.error());
  SigningKey key{{}, std::move(*secret)};
  std::copy_n(r + key_id_at, key_id_bytes, key.public_key.key_id.begin());
  std::copy_n(r + secret_at, ed25519_secret_key_bytes, key.secret.data());
  // The secret key carries its public half; it must be the one its seed gives.
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> derived{};
  // An Ed25519 secret key is 64 bytes, the 32-byte seed followed by the public key. This call
  // merely copies the second half, so the value still has to be compared with one computed from
  // the seed.
  if (crypto_sign_ed25519_sk_to_pk(derived.data(), key.secret.data()) != 0)
    return fail(ErrorKind::platform, "the public key could not be derived from the secret key");
  auto seed = SecretBytes::allocate(crypto_sign_SEEDBYTES);
  if (!seed) return std::unexpected(seed.error());
  // The recomputed secret key is not used, but the call has to write it somewhere, and it contains
  // the seed.
  auto check = SecretBytes::allocate(ed25519_secret_key_bytes);
  if (!check) return std::unexpected(check.error());
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> from_seed{};
  if (crypto_sign_ed25519_sk_to_seed(seed->data(), key.secret.data()) != 0 ||
      crypto_sign_seed_keypair(from_seed.data(), check->data(), seed->data()) != 0)
    return fail(ErrorKind::platform, "the key pair could not be recomputed from its seed");
  // Signing hashes the stored public half, so a key with unequal halves would make signatures that
  // fail to verify. A key accepted with a zero checksum goes through this test too.
  if (from_seed != derived) return fail(ErrorKind::verification, "the secret key is damaged: its two halves differ");
  std::copy(derived.begin(), derived.end(), key.public_key.key.begin());
  return key;
}

Result<update::MinisignSignature> sign_data(std::string_view data, const SigningKey& key,
                                            update::SignatureAlgorithm algorithm, std::string trusted_comment) {
  if (sodium_init() < 0) return fail(ErrorKind::platform, "libsodium could not be initialised");
  if (key.secret.size() != ed25519_secret_key_bytes)
    return fail(ErrorKind::invalid_argument, "the secret key is not 64 bytes long");
  update::MinisignSignature s;
  // The tag tells the verifier what was signed: "ED" stands for the digest of the data, "Ed" for
  // the data itself.
  s.algorithm = algorithm == update::SignatureAlgorithm::prehashed ? std::array<std::uint8_t, 2>{'E', 'D'}
                                                                   : std::array<std::uint8_t, 2>{'E', 'd'};
  s.key_id = key.public_key.key_id;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int rc;
  if (algorithm == update::SignatureAlgorithm::prehashed) {
    // The signature then covers a 64-byte digest, however long the data is.
    std::array<unsigned char, update::blake2b_512_bytes> digest{};
    if (crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0) != 0)
      return fail(ErrorKind::platform, "BLAKE2b-512 of the file failed");
    rc = crypto_sign_detached(s.signature.data(), nullptr, digest.data(), digest.size(), key.secret.data());
  } else {
    rc = crypto_sign_detached(s.signature.data(), nullptr, bytes, data.size(), key.secret.data());
  }
  if (rc != 0) return fail(ErrorKind::platform, "Ed25519 signing failed");

  // The second signature covers the first one followed by the trusted comment, which ties the
  // comment to this signature. A comment of 20 bytes gives 64 + 20 = 84 signed bytes; the "trusted
  // comment: " prefix and the line feed are not among them.
  std::vector<unsigned char> global(s.signature.begin(), s.signature.end());
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  if (crypto_sign_detached(s.global_signature.data(), nullptr, global.data(), global.size(), key.secret.data()) != 0)
    return fail(ErrorKind::platform, "Ed25519 signing of the trusted comment failed");
  // Moved only now, since the bytes to sign were copied from it above. Line breaks in it are not
  // tested here but in signature_file_text.
  s.trusted_comment = std::move(trusted_comment);
  return s;
}

}  // namespace tw::release
