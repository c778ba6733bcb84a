#include "config/built_in_config.h"

#include "build_settings.h"

namespace tw::config {
namespace {

constexpr std::string_view product_name = "Tide-Wise";
constexpr std::string_view version_text = "1.0.2";

// The updater's module settings, written as the JSON object it reads. A build
// whose new versions come from the system's package manager lists no endpoint,
// which the launch sequence takes as "no update check": no request at start.
nlohmann::json updater_module_settings() {
  // Made as an explicit array because a default json value is null, which the settings reader
  // refuses; with no endpoint added the key still holds [].
  nlohmann::json endpoints = nlohmann::json::array();
  if (!build::package_manager_updates)
    endpoints.push_back(std::string(build::site_origin) + "/downloads/windows/latest.json");
  return {
      {"endpoints", std::move(endpoints)},
      {"pubkey", std::string(build::update_pubkey)},
      {"windows", {{"installMode", "passive"}}},
  };
}

}  // namespace

std::string_view installer_kind_name(InstallerKind kind) {
  switch (kind) {
    case InstallerKind::nsis:
      return "nsis";
    case InstallerKind::msi:
      return "msi";
    case InstallerKind::deb:
      return "deb";
    case InstallerKind::rpm:
      return "rpm";
    case InstallerKind::app_image:
      return "appimage";
    case InstallerKind::none:
      // Leaves the switch for the shared "unknown" below, which also covers a value outside the
      // enumerators.
      break;
  }
  return "unknown";
}

std::string content_security_policy_for(std::string_view site_origin) {
  return "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' " +
         std::string(site_origin);
}

Result<BuiltInConfig> build_config() {
  BuiltInConfig c;
  c.product_name = product_name;
  c.version_text = version_text;
  auto version = version::parse_version(version_text);
  if (!version) return fail(ErrorKind::malformed, "the built-in version is invalid: " + version.error().message);
  c.version = *version;
  c.identifier = "com.tidewise.app";
  c.package = PackageMetadata{c.product_name, c.version, "Tide-Wise", "Tide-Wise: ETO exam preparation", "tide-wise"};
  c.page_source = "../pages";
  c.content_security_policy = content_security_policy_for(build::site_origin);
  c.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico", "icons/icon.png"};
  c.plugins.emplace("updater", updater_module_settings());
  return c;
}

Result<UpdaterSettings> updater_settings(const BuiltInConfig& config) {
  auto it = config.plugins.find("updater");
  if (it == config.plugins.end()) return fail(ErrorKind::not_found, "plugins.updater: missing module settings");
  return read_updater_settings(it->second);
}

}  // namespace tw::config
