// The machine identity of this computer, turned into the device identifier.
// Each platform reads its own source (the registry's MachineGuid on Windows,
// the machine-id file elsewhere) and hashes it with device/device_id.h.
#pragma once

#include <optional>
#include <string>

namespace tw::platform {

// "app-" followed by 64 lowercase hex digits, or nothing when the machine
// identity cannot be read or is empty. Never fails otherwise.
[[nodiscard]] std::optional<std::string> device_id();

}  // namespace tw::platform
