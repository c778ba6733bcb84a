// Minisign signatures of release files: parsing the signature text and
// verifying a file against the built-in public key.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "update/minisign_key.h"

namespace tw::update {

inline constexpr std::size_t ed25519_signature_bytes = 64;
// Algorithm tag (2) + key id (8) + Ed25519 signature (64).
inline constexpr std::size_t minisign_signature_bytes = 2 + key_id_bytes + ed25519_signature_bytes;
inline constexpr std::size_t blake2b_512_bytes = 64;

// How the file was signed, from the signature's algorithm tag.
enum class SignatureAlgorithm {
  plain,      // "Ed": the Ed25519 signature covers the file itself (minisign -l)
  prehashed,  // "ED": it covers the BLAKE2b-512 digest of the file (minisign's default)
};

// A decoded minisign signature file. The algorithm tag is kept as it was
// found; it is checked when the signature is verified, after the key id.
struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, key_id_bytes> key_id{};
  std::array<std::uint8_t, ed25519_signature_bytes> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, ed25519_signature_bytes> global_signature{};
};

// Parses the four lines of a minisign signature file: a free comment, the
// Base64 signature line, "trusted comment: " and its text, the Base64 global
// signature. Refuses wrong byte lengths, a bad third-line prefix, non-Base64
// lines and anything after the fourth line other than line ends.
[[nodiscard]] Result<MinisignSignature> parse_signature_file(std::string_view text);

// Parses the signature as the update manifest carries it: Base64 of the file text.
[[nodiscard]] Result<MinisignSignature> parse_signature_text(std::string_view base64_text);

// Checks, in this order, that the signature belongs to `key` (equal key ids),
// that its algorithm is "Ed" or "ED", that the Ed25519 signature covers
// `data` (or its BLAKE2b-512 digest for "ED"), and that the global signature
// covers the signature bytes followed by the trusted comment. Returns the
// algorithm that was used.
[[nodiscard]] Result<SignatureAlgorithm> verify_signature(std::string_view data, const PublicKey& key,
                                                          const MinisignSignature& signature);

// A release file as a streamed download leaves it: its BLAKE2b-512 digest,
// computed while the bytes arrived, and a way to read the whole file, which
// only the legacy "Ed" form needs (its Ed25519 signature covers the file
// itself, and libsodium's multi-part Ed25519 is a different, prehashed scheme).
struct SignedFile {
  std::array<std::uint8_t, blake2b_512_bytes> digest{};
  std::function<Result<std::string>()> read_whole;
};

// verify_signature for a file known by its digest: the same checks in the
// same order; the file is read whole only for an "Ed" signature, once the
// key id and the algorithm have been checked.
[[nodiscard]] Result<SignatureAlgorithm> verify_signature(const SignedFile& file, const PublicKey& key,
                                                          const MinisignSignature& signature);

// The value of the first tab-separated field of a trusted comment that begins
// with "version:", or nothing when no field does.
[[nodiscard]] std::optional<std::string_view> signed_version_field(std::string_view trusted_comment);

// Compares the version a file was signed for with the version the manifest
// announced: equal as semantic versions after removing leading "v"s (build
// metadata included), or, when either is not a semantic version, identical
// texts. A comment without a "version:" field passes unless `require_signed_version`.
[[nodiscard]] Result<void> check_signed_version(std::string_view trusted_comment, std::string_view expected_version,
                                                bool require_signed_version);

// The whole check of a downloaded release file, in the fixed order: decode
// the public key setting (Base64 of the key file) and the signature text
// (Base64 of the signature file), verify_signature, then check_signed_version.
// Nothing is touched but memory.
[[nodiscard]] Result<void> verify_release(std::string_view data, std::string_view public_key_setting,
                                          std::string_view signature_text, std::string_view expected_version,
                                          bool require_signed_version);

// verify_release for a file known by its digest (see SignedFile), with the
// key already parsed (the updater parses it once, when it is set up).
[[nodiscard]] Result<void> verify_release(const SignedFile& file, const PublicKey& key, std::string_view signature_text,
                                          std::string_view expected_version, bool require_signed_version);

// verify_release for a file known by its digest (see SignedFile).
[[nodiscard]] Result<void> verify_release(const SignedFile& file, std::string_view public_key_setting,
                                          std::string_view signature_text, std::string_view expected_version,
                                          bool require_signed_version);

}  // namespace tw::update
