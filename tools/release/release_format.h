// Writing what the update check and the updater read: the public-key setting,
// the minisign signature file, the trusted comment of a release and the update
// manifest. Each writer is the counterpart of a parser in this folder, and
// what it writes is read back by that parser before anyone relies on it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "update/manifest.h"
#include "update/minisign_key.h"
#include "update/minisign_signature.h"

namespace tw::update {

// The key id as the key file's comment names it: the 8 bytes read as a
// little-endian number, in 16 upper-case hexadecimal digits.
[[nodiscard]] std::string key_id_hex(const std::array<std::uint8_t, key_id_bytes>& key_id);

// The text of a minisign public-key file: the comment line "untrusted comment:
// minisign public key: " and the key id in hex, then the Base64 of "Ed", the
// key id and the key. Two lines of 56 characters, each ended by a line feed.
[[nodiscard]] std::string public_key_file_text(const PublicKey& key);

// The setting form of a key: Base64 of its key-file text. For the text above
// that is 152 characters without padding.
[[nodiscard]] std::string public_key_setting(const PublicKey& key);

// The four lines of a minisign signature file, each ended by a line feed:
// "untrusted comment: " and `untrusted_comment`, the Base64 of the algorithm
// tag, key id and signature, "trusted comment: " and the trusted comment, the
// Base64 of the global signature. A comment holding a line break is refused.
[[nodiscard]] Result<std::string> signature_file_text(const MinisignSignature& signature,
                                                      std::string_view untrusted_comment);

// The trusted comment of a release: "timestamp:SECONDS", "file:NAME" and
// "version:VERSION", separated by tab characters, so that the updater finds
// the signed version (signed_version_field). A file name or version holding a
// tab or a line break is refused, as is a version that is not semantic.
[[nodiscard]] Result<std::string> release_trusted_comment(std::int64_t timestamp, std::string_view file_name,
                                                          std::string_view version);

// One release as the manifest announces it.
struct ManifestRelease {
  std::string version;  // written as given; must parse after leading "v"s are removed
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339
  ReleaseLocation location;             // the same download and signature for every key below
  std::vector<std::string> platform_keys;
};

// The JSON text of a manifest in the platforms form announcing `release`:
// "version", then "notes" and "pub_date" when given, then "platforms" with one
// entry per key. `existing` is the text of the manifest being updated, or
// empty: its other platforms' entries and the keys this function does not set
// are kept in their order, and what would contradict the release is dropped
// (the older "name" spelling of the version, the flat form's "url" and
// "signature", and earlier "notes" and "pub_date"). Fails when `existing` is
// not a JSON object with unique keys. The result is not checked here; see
// parse_manifest.
[[nodiscard]] Result<std::string> manifest_text(const ManifestRelease& release, std::string_view existing);

}  // namespace tw::update
