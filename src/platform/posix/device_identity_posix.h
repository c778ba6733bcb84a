// The POSIX machine identity reader, open for tests.
#pragma once

#include <optional>
#include <string>

namespace tw::platform::posix {

// Where systemd and D-Bus keep the machine identity.
inline constexpr const char* machine_id_path = "/etc/machine-id";

// The device identifier from a machine-id file: nothing when the file cannot
// be opened, is not a regular file, is larger than a machine identity can be,
// or holds only white space.
[[nodiscard]] std::optional<std::string> device_id_from_file(const std::string& path);

}  // namespace tw::platform::posix
