// The maintainers' signing key: an Ed25519 key pair with a random key id, kept
// in minisign's secret-key file format, either encrypted with a password
// (scrypt, as minisign does) or unencrypted. Signing a release file with it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "secret_bytes.h"
#include "update/minisign_key.h"
#include "update/minisign_signature.h"

namespace tw::release {

inline constexpr std::size_t ed25519_secret_key_bytes = 64;

// How hard scrypt works to turn a password into the key stream.
struct KdfLimits {
  std::uint64_t opslimit = 0;
  std::uint64_t memlimit = 0;  // bytes
};
// minisign's choice for new keys: scrypt's "sensitive" limits (1 GiB of memory).
[[nodiscard]] KdfLimits sensitive_kdf_limits();
// scrypt's "interactive" limits (16 MiB); readers honour whatever a key file names.
[[nodiscard]] KdfLimits interactive_kdf_limits();

struct SigningKey {
  update::PublicKey public_key;  // key id and Ed25519 public key
  SecretBytes secret;            // the 64-byte Ed25519 secret key (seed and public key)
};

// A new key pair and a random key id.
[[nodiscard]] Result<SigningKey> generate_signing_key();

// The text of a minisign secret-key file for `key`: a comment line, then the
// Base64 of the algorithm tags ("Ed", "Sc" or two zero bytes, "B2"), the scrypt
// salt and limits, and the key id, secret key and BLAKE2b-256 checksum, the
// last three encrypted with the key stream scrypt derives from `password`.
// Without a password (nullptr) the tag is two zero bytes and nothing is encrypted.
[[nodiscard]] Result<SecretBytes> secret_key_file_text(const SigningKey& key, const SecretBytes* password,
                                                       KdfLimits limits);

// Whether a secret-key file is encrypted (and so needs a password).
[[nodiscard]] Result<bool> secret_key_is_encrypted(std::string_view file_text);

// Reads a minisign secret-key file, decrypting it with `password` when it is
// encrypted (the password is not used otherwise). Errors: not a key file or
// of the wrong length (malformed), another algorithm (unsupported), scrypt
// limits beyond what this tool will spend (unsupported), a checksum that does
// not match: the wrong password, or a damaged file (verification).
[[nodiscard]] Result<SigningKey> open_secret_key(std::string_view file_text, const SecretBytes* password);

// Signs `data`: the Ed25519 signature covers the data itself (plain, "Ed") or
// its BLAKE2b-512 digest (prehashed, "ED"); the global signature covers that
// signature followed by `trusted_comment`.
[[nodiscard]] Result<update::MinisignSignature> sign_data(std::string_view data, const SigningKey& key,
                                                          update::SignatureAlgorithm algorithm,
                                                          std::string trusted_comment);

}  // namespace tw::release
