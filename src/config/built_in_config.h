// The read-only record of every built-in setting, built once per process
// before the window system starts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/updater_settings.h"
#include "error.h"
#include "version/version.h"

namespace tw::config {

// Which kind of setup program delivered this build; the update check uses it
// to choose the manifest entry made for it.
enum class InstallerKind { none, nsis, msi, deb, rpm, app_image };

[[nodiscard]] std::string_view installer_kind_name(InstallerKind kind);

struct PackageMetadata {
  std::string name;
  version::Version version;
  std::string author;
  std::string description;
  std::string package_name;
};

struct BuiltInConfig {
  // Identity.
  std::string product_name;
  std::string version_text;
  version::Version version;
  std::string identifier;
  PackageMetadata package;

  // Local pages and their security.
  std::string page_source;              // folder of local pages at build time, relative to the config
  std::string content_security_policy;  // applied to local pages only
  std::vector<std::string> csp_exempt;  // directives never rewritten (none)
  bool freeze_prototype = false;
  bool global_scripting_object = false;
  bool own_page_operations = false;      // the program defines no page-callable operations
  std::vector<std::string> page_grants;  // operations pages may call (none)

  // Packaging icons, relative to the config folder.
  std::vector<std::string> icon_files;
  int icon_group_resource = 32512;

  // Module settings: module name to its JSON settings object.
  std::map<std::string, nlohmann::json, std::less<>> plugins;

  InstallerKind installer_kind = InstallerKind::nsis;
};

// The content-security policy of the local pages for a service site origin.
[[nodiscard]] std::string content_security_policy_for(std::string_view site_origin);

// Builds the record from the compiled-in settings.
[[nodiscard]] Result<BuiltInConfig> build_config();

// Reads the updater's settings from the record ("plugins.updater").
[[nodiscard]] Result<UpdaterSettings> updater_settings(const BuiltInConfig& config);

}  // namespace tw::config
