/*
 * Builds the texts of a release as strings in memory, without file access or shared mutable state.
 * The forms of a public key are layered: public_key_setting encodes the result of
 * public_key_file_text, which in turn names the key through key_id_hex. The signature,
 * trusted-comment and manifest writers first test the input that could break their line, field or
 * JSON structure, and return an error in place of a text. A caller therefore gets a complete text
 * or none.
 */
#include "release_format.h"

#include <algorithm>
#include <ranges>

#include <nlohmann/json.hpp>

#include "json/strict.h"
#include "text/base64.h"
#include "version/version.h"

namespace tw::update {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view public_key_comment = "minisign public key: ";

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

template <std::size_t N>
std::string_view as_text(const std::array<std::uint8_t, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

}  // namespace

std::string key_id_hex(const std::array<std::uint8_t, key_id_bytes>& key_id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // The last byte holds the highest digits, so the bytes are walked backwards: 01 02 03 04 05 06
  // 07 08 gives "0807060504030201".
  for (std::uint8_t byte : key_id | std::views::reverse) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
  }
  return out;
}

std::string public_key_file_text(const PublicKey& key) {
  // 2 + 8 + 32 = 42 bytes, a multiple of three, so the Base64 needs no padding.
  std::string raw = "Ed";
  raw += as_text(key.key_id);
  raw += as_text(key.key);
  return std::string(untrusted_prefix) + std::string(public_key_comment) + key_id_hex(key.key_id) + "\n" +
         text::encode_base64(raw) + "\n";
}

// The line feeds are encoded too: two lines of 57 bytes make 114, or 38 groups of three, hence 38
// * 4 = 152 characters.
std::string public_key_setting(const PublicKey& key) { return text::encode_base64(public_key_file_text(key)); }

Result<std::string> signature_file_text(const MinisignSignature& signature, std::string_view untrusted_comment) {
  // The file is read by line position, so a break inside a comment would push the Base64 after it
  // onto the wrong line.
  if (has_line_break(untrusted_comment))
    return fail(ErrorKind::invalid_argument, "the untrusted comment holds a line break");
  if (has_line_break(signature.trusted_comment))
    return fail(ErrorKind::invalid_argument, "the trusted comment holds a line break");
  std::string raw;
  raw += as_text(signature.algorithm);
  raw += as_text(signature.key_id);
  raw += as_text(signature.signature);
  return std::string(untrusted_prefix) + std::string(untrusted_comment) + "\n" + text::encode_base64(raw) + "\n" +
         std::string(trusted_prefix) + signature.trusted_comment + "\n" +
         text::encode_base64(as_text(signature.global_signature)) + "\n";
}

Result<std::string> release_trusted_comment(std::int64_t timestamp, std::string_view file_name,
                                            std::string_view version) {
  // A tab would start a field of its own, a line break would end the comment.
  if (file_name.empty() || file_name.find_first_of("\t\r\n") != std::string_view::npos)
    return fail(ErrorKind::invalid_argument, "the file name is empty or holds a tab or a line break");
  // The leading "v"s are removed for this test only: "v1.2.3" is checked as 1.2.3 but written
  // below as "version:v1.2.3".
  if (auto parsed = version::parse_version(version::strip_leading_v(version)); !parsed)
    return fail(ErrorKind::invalid_argument, "\"" + std::string(version) + "\" is not a semantic version");
  return "timestamp:" + std::to_string(timestamp) + "\tfile:" + std::string(file_name) +
         "\tversion:" + std::string(version);
}

Result<std::string> manifest_text(const ManifestRelease& release, std::string_view existing) {
  using ordered = nlohmann::ordered_json;
  // Stays an empty object when there is no manifest to update, so the lookups and the loop below
  // need no special case.
  ordered old = ordered::object();
  if (!existing.empty()) {
    // The client refuses a key named twice; so does the update of a manifest.
    if (auto unique = strict_json::parse(existing); !unique)
      return fail(ErrorKind::malformed, "the existing manifest is not JSON: " + unique.error().message);
    // The strict parse above only gives a verdict; this second one keeps the order of the keys.
    // With exceptions off, a failure yields a discarded value, which the object test below turns
    // into an error.
    old = ordered::parse(existing, nullptr, false);
    if (!old.is_object()) return fail(ErrorKind::malformed, "the existing manifest is not a JSON object");
  }

  ordered out = ordered::object();
  out["version"] = release.version;
  if (release.notes) out["notes"] = *release.notes;
  if (release.pub_date) out["pub_date"] = *release.pub_date;

  ordered platforms = ordered::object();
  if (auto it = old.find("platforms"); it != old.end() && it->is_object()) platforms = *it;
  for (const auto& key : release.platform_keys)
    platforms[key] = ordered{{"url", release.location.url}, {"signature", release.location.signature}};
  // A "platforms" that was not an object is lost here, because the loop below skips that key as
  // well.
  out["platforms"] = std::move(platforms);

  static constexpr std::string_view replaced[] = {"version",   "name", "notes",    "pub_date",
                                                  "platforms", "url",  "signature"};
  for (const auto& [key, value] : old.items()) {
    // Copying one of the listed keys would overwrite what was just set, for example the new
    // "version" with the old one.
    if (std::find(std::begin(replaced), std::end(replaced), key) == std::end(replaced)) out[key] = value;
  }
  try {
    return out.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    // Only text that is not UTF-8 makes the writer throw.
    return fail(ErrorKind::invalid_argument, "the manifest's texts are not all valid UTF-8");
  }
}

}  // namespace tw::update
