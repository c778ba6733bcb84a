/*
 * Decodes the JSON manifest into a Manifest, then answers whether its version is an update and
 * which download location fits. parse_manifest checks everything before it returns and fills
 * either the platforms map or the flat location, a split select_release relies on. platform_keys
 * supplies the ordered keys for that lookup. Decoding failures are built by manifest_error, so
 * they share one kind and one message prefix.
 */
#include "update/manifest.h"

#include <nlohmann/json.hpp>

#include "json/strict.h"
#include "update/url.h"

namespace tw::update {
namespace {

using json = nlohmann::json;

Error manifest_error(std::string reason) {
  return Error{ErrorKind::malformed, "invalid update manifest: " + std::move(reason)};
}

// The value of an optional key; null counts as absent.
const json* find_present(const json& object, const char* key) {
  // The returned pointer refers into object and is valid only while that object lives unchanged.
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Has three outcomes: an error for a wrong type, an empty optional for an absent or null key, and
// otherwise the string, which may be empty. Callers therefore test the result first and the
// optional inside it second.
Result<std::optional<std::string>> optional_string(const json& object, const char* key) {
  const json* value = find_present(object, key);
  if (!value) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(manifest_error(std::string("\"") + key + "\" is not a string"));
  return std::optional<std::string>(value->get<std::string>());
}

// Reads one complete location. `where` names the place in the manifest and is worked into each
// error, so that a bad entry among several platforms can be found.
Result<ReleaseLocation> read_location(const json& object, const std::string& where) {
  auto url = optional_string(object, "url");
  if (!url) return std::unexpected(Error{url.error().kind, url.error().message + " in " + where});
  if (!*url) return std::unexpected(manifest_error(where + " has no \"url\""));
  auto signature = optional_string(object, "signature");
  if (!signature) return std::unexpected(Error{signature.error().kind, signature.error().message + " in " + where});
  if (!*signature) return std::unexpected(manifest_error(where + " has no \"signature\""));
  // Parsing serves as a check here; the address is stored as it was written.
  if (auto parsed = parse_absolute_url(**url); !parsed)
    return std::unexpected(manifest_error("the \"url\" of " + where + " is not an absolute address: " + **url));
  return ReleaseLocation{std::move(**url), std::move(**signature)};
}

// Reads exactly `count` ASCII digits at `pos`, so "07" gives 7. It checks the bounds itself; after
// a false result `out` may hold a partial value.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The month must already be known to lie in 1 to 12, since it indexes the table. By the leap rule
// 2000 has a 29 February and 1900 has none.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

bool is_rfc3339_date_time(std::string_view s) {
  // full-date "T" partial-time time-offset; "T" and "Z" in either case.
  int year, month, day, hour, minute, second;
  // 19 is the length of "1985-04-12T23:20:50". The size test stands before the first direct index,
  // so the fixed positions below exist when they are read.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  // Second 60 passes for now; whether it is allowed depends on the offset, which is read further
  // down.
  if (hour > 23 || minute > 59 || second > 60) return false;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    // Start is the first character after the dot, so "50." without a digit is refused. The
    // fraction may have any length and its value is dropped.
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The minutes' digits call checks the end of the text itself; only the colon needs its own
    // bounds test.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return false;
    if (oh > 23 || om > 59) return false;
    // "-08:00" gives -480.
    offset_minutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  // UTC is local time minus the offset: 15:59:60-08:00 gives 959 + 480 = 1439, which is 23:59.
  // Adding 1440 before the second remainder handles negative results: 00:59:60+01:00 gives -1,
  // then 1439 as well.
  if (second == 60) {
    // A leap second is inserted at the end of a UTC day only.
    int utc = ((hour * 60 + minute - offset_minutes) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

Result<Manifest> parse_manifest(std::string_view json_text) {
  auto parsed = strict_json::parse(json_text);
  if (!parsed) return std::unexpected(manifest_error(parsed.error().message));
  const json& root = *parsed;
  if (!root.is_object()) return std::unexpected(manifest_error("not a JSON object"));

  Manifest m;
  // "name" is the older spelling of "version"; "version" wins when both are there.
  const char* version_key = root.contains("version") ? "version" : "name";
  // A "version" that is null still counts as contained, so it ends in the error below and "name"
  // is not consulted.
  auto it = root.find(version_key);
  if (it == root.end() || it->is_null()) return std::unexpected(manifest_error("no \"version\""));
  if (!it->is_string()) return std::unexpected(manifest_error(std::string("\"") + version_key + "\" is not a string"));
  auto version = version::parse_version(version::strip_leading_v(it->get_ref<const std::string&>()));
  if (!version) return std::unexpected(manifest_error("\"" + it->get<std::string>() + "\" is not a semantic version"));
  m.version = std::move(*version);

  auto notes = optional_string(root, "notes");
  if (!notes) return std::unexpected(notes.error());
  m.notes = std::move(*notes);

  auto pub_date = optional_string(root, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  if (*pub_date && !is_rfc3339_date_time(**pub_date))
    return std::unexpected(manifest_error("\"pub_date\" is not an RFC 3339 date and time: " + **pub_date));
  m.pub_date = std::move(*pub_date);

  // With "platforms" set to null the manifest is read as the flat form. An empty object is
  // accepted and leaves both forms empty, so select_release then reports not_found.
  if (const json* platforms = find_present(root, "platforms")) {
    if (!platforms->is_object()) return std::unexpected(manifest_error("\"platforms\" is not an object"));
    // Every entry must be complete, also those of other platforms.
    for (const auto& [key, entry] : platforms->items()) {
      std::string where = "platform \"" + key + "\"";
      if (!entry.is_object()) return std::unexpected(manifest_error(where + " is not an object"));
      auto location = read_location(entry, where);
      if (!location) return std::unexpected(location.error());
      m.platforms.emplace(key, std::move(*location));
    }
  } else {
    auto location = read_location(root, "the manifest");
    if (!location) return std::unexpected(location.error());
    m.flat = std::move(*location);
  }
  return m;
}

std::vector<std::string> platform_keys(std::string_view os, std::string_view arch,
                                       std::optional<std::string_view> installer_kind) {
  std::string plain = std::string(os) + "-" + std::string(arch);
  if (!installer_kind) return {plain};
  return {plain + "-" + std::string(*installer_kind), plain};
}

bool offers_update(const version::Version& offered, const version::Version& running, bool allow_downgrades) {
  // The second test also catches build metadata that differs where the comparison yields 0.
  if (allow_downgrades) return version::compare_with_build(offered, running) != 0 || offered.build != running.build;
  return version::compare_with_build(offered, running) > 0;
}

Result<ReleaseLocation> select_release(const Manifest& manifest, std::span<const std::string> keys) {
  if (manifest.flat) return *manifest.flat;
  // The order of the keys decides, not that of the map, so an entry for the specific installer
  // kind wins over the plain "os-arch" one.
  for (const auto& key : keys)
    if (auto it = manifest.platforms.find(key); it != manifest.platforms.end()) return it->second;
  std::string tried;
  for (const auto& key : keys) tried += (tried.empty() ? "\"" : ", \"") + key + "\"";
  return fail(ErrorKind::not_found, "the manifest has no entry for this platform (looked for " + tried + ")");
}

}  // namespace tw::update
