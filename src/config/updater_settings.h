// The updater's settings, read from its module settings object ("plugins.updater").
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.h"

namespace tw::config {

enum class InstallMode {
  basic_ui,  // "basicUi": the installer's own interface
  quiet,     // "quiet": no interface at all
  passive,   // "passive": progress only, no questions
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  InstallMode install_mode = InstallMode::passive;
  std::vector<std::string> installer_args;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  bool require_signed_version = false;
  bool allow_downgrades = false;
};

// Reads the "updater" module settings object. Each key may be written in
// camelCase or kebab-case; giving both spellings, a value of the wrong JSON
// type, an unknown install mode, or leaving out "pubkey" is an error whose
// message names the key path ("plugins.updater…") and the reason.
[[nodiscard]] Result<UpdaterSettings> read_updater_settings(const nlohmann::json& object);

}  // namespace tw::config
