// The minisign public key that verifies update signatures, as the build
// settings carry it: Base64 of the text of a minisign public-key file.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "error.h"

namespace tw::update {

inline constexpr std::size_t key_id_bytes = 8;
inline constexpr std::size_t ed25519_public_key_bytes = 32;
// Algorithm tag (2) + key id (8) + Ed25519 public key (32).
inline constexpr std::size_t minisign_public_key_bytes = 2 + key_id_bytes + ed25519_public_key_bytes;

struct PublicKey {
  std::array<std::uint8_t, key_id_bytes> key_id{};
  std::array<std::uint8_t, ed25519_public_key_bytes> key{};
};

// Splits off the next line of `text` (without its line feed, and without a
// carriage return before it) and advances `text` past it.
[[nodiscard]] std::string_view take_line(std::string_view& text);

// Parses the text of a minisign public-key file: an "untrusted comment:" line,
// then a line with the Base64 of the algorithm tag "Ed", the key id and the key.
[[nodiscard]] Result<PublicKey> parse_public_key_file(std::string_view text);

// Parses the setting form: Base64 of the public-key file text.
[[nodiscard]] Result<PublicKey> parse_public_key_setting(std::string_view base64_text);

}  // namespace tw::update
