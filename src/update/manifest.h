// The update manifest: decoding it and deciding what it offers.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "version/version.h"

namespace tw::update {

// Where a release file is and the text of its minisign signature.
struct ReleaseLocation {
  std::string url;        // absolute download address
  std::string signature;  // Base64 of the minisign signature file
};

struct Manifest {
  version::Version version;             // parsed after leading "v"s were removed
  std::optional<std::string> notes;     // carried along, not used
  std::optional<std::string> pub_date;  // RFC 3339 text, checked, carried along, not used
  // Platforms form: platform key to its entry. Empty in the flat form.
  std::map<std::string, ReleaseLocation, std::less<>> platforms;
  // Flat form ("platforms" absent): the one location for every platform.
  std::optional<ReleaseLocation> flat;
};

// Largest manifest body the update check reads: a manifest is a few
// kilobytes; anything far larger is refused before it is parsed.
inline constexpr std::size_t max_manifest_bytes = std::size_t{1} << 20;  // 1 MiB

// Decodes a manifest from JSON text. Keys it does not know are ignored;
// null counts as absent for the optional ones. Errors: not JSON, not an
// object, a key named twice, "version" (or "name" when "version" is absent)
// missing or not a semantic version, "pub_date" not RFC 3339, "platforms"
// not an object, an entry without a string "url" and "signature", a "url"
// that is not an absolute address, the flat form lacking either, or JSON
// nested deeper than strict_json::max_depth.
[[nodiscard]] Result<Manifest> parse_manifest(std::string_view json_text);

// True for an RFC 3339 "date-time" ("1985-04-12T23:20:50.52Z",
// "1996-12-19T16:39:57-08:00") naming a real calendar day and time; a leap
// second (:60) only at 23:59 UTC.
[[nodiscard]] bool is_rfc3339_date_time(std::string_view s);

// The platform keys a build looks for, in order: "os-arch-kind", then
// "os-arch"; only the second when the build carries no installer kind.
[[nodiscard]] std::vector<std::string> platform_keys(std::string_view os, std::string_view arch,
                                                     std::optional<std::string_view> installer_kind);

// Whether a manifest version is an update for the running version: strictly
// greater by precedence with build metadata as the last tie-breaker, or,
// with `allow_downgrades`, any version that differs (build metadata included).
[[nodiscard]] bool offers_update(const version::Version& offered, const version::Version& running,
                                 bool allow_downgrades);

// The location to download: the flat one, or the entry of the first of `keys`
// present in "platforms". None present is an error.
[[nodiscard]] Result<ReleaseLocation> select_release(const Manifest& manifest, std::span<const std::string> keys);

}  // namespace tw::update
