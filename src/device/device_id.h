// The device identifier: a one-way digest of the machine identity, offered
// to the service's own pages as the read-only property __TW_NATIVE_DEVICE.
// Everything here is pure: the platform reads the raw identity (registry
// value, machine-id file) and hands the bytes in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tw::device {

// Registry value types that can hold the machine identity, numbered as
// Windows numbers them. Every other type is refused.
inline constexpr std::uint32_t reg_sz = 1;
inline constexpr std::uint32_t reg_expand_sz = 2;  // taken as stored, never expanded
inline constexpr std::uint32_t reg_multi_sz = 7;

// The text of a registry value as it is hashed, or nothing when the type is
// not one of the three above or nothing is left. The data is read as UTF-16LE
// (an odd last byte is ignored, an unpaired surrogate becomes U+FFFD) into
// UTF-8; trailing NULs are removed; for REG_MULTI_SZ every other NUL becomes a
// line feed; white space (Unicode White_Space) is trimmed at both ends.
[[nodiscard]] std::optional<std::string> registry_value_text(std::uint32_t value_type,
                                                             std::span<const std::uint8_t> data);

// "app-" and 64 lowercase hex digits of SHA-256(prefix + text of the value),
// or nothing when registry_value_text gives nothing.
[[nodiscard]] std::optional<std::string> device_id_from_registry_value(std::uint32_t value_type,
                                                                       std::span<const std::uint8_t> data,
                                                                       std::string_view prefix);

// The same from UTF-8 text (a machine-id file): invalid UTF-8 sequences become
// U+FFFD, white space is trimmed at both ends, nothing when nothing is left.
[[nodiscard]] std::optional<std::string> device_id_from_text(std::string_view utf8, std::string_view prefix);

// The initialisation script that defines window.__TW_NATIVE_DEVICE, read-only,
// on the site host and its "www." form only; empty text without an identifier.
[[nodiscard]] std::string device_script(const std::optional<std::string>& device_id, std::string_view site_host);

}  // namespace tw::device
