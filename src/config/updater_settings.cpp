/*
 * Turns the updater's JSON object into a typed UpdaterSettings, checking each value's type before
 * reading it. The first problem ends the read with an error, so no partial settings are returned.
 * Optional keys that are absent keep the struct's defaults, and keys the code does not look up are
 * ignored.
 */
#include "config/updater_settings.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace tw::config {
namespace {

constexpr std::string_view key_path = "plugins.updater";

using json = nlohmann::json;

// The path is joined on without a separator, so it must be empty or begin with a dot: ".pubkey"
// gives "plugins.updater.pubkey: " and then the reason.
Error settings_error(std::string_view path, std::string_view reason) {
  return Error{ErrorKind::malformed, std::string(key_path) + std::string(path) + ": " + std::string(reason)};
}

// Finds a key given in either of its two spellings; both present is an error.
Result<const json*> find_key(const json& object, std::string_view path, const char* camel, const char* kebab) {
  auto a = object.find(camel);
  // A null kebab means the key has one spelling only; end() then stands for "not found" in the
  // tests below.
  auto b = kebab ? object.find(kebab) : object.end();
  if (a != object.end() && b != object.end())
    return std::unexpected(
        settings_error(path, std::string("duplicate field `") + camel + "` (also given as `" + kebab + "`)"));
  if (a != object.end()) return &*a;
  if (b != object.end()) return &*b;
  // A null pointer is a success meaning "absent", so callers test the Result first and the pointer
  // second. A key whose value is JSON null still gives a non-null pointer. The pointer refers into
  // the caller's object and must not outlive it.
  return nullptr;
}

// An empty array gives an empty list; a single item that is not a string rejects the whole array.
Result<std::vector<std::string>> read_strings(const json& value, std::string_view path) {
  if (!value.is_array()) return std::unexpected(settings_error(path, "invalid type: expected an array of strings"));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(settings_error(path, "invalid type: expected an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<void> read_flag(const json& object, const char* camel, const char* kebab, bool& out) {
  auto found = find_key(object, std::string(".") + camel, camel, kebab);
  if (!found) return std::unexpected(found.error());
  // An absent flag leaves the caller's value untouched, which is how the default survives.
  if (!*found) return {};
  if (!(*found)->is_boolean())
    return std::unexpected(settings_error(std::string(".") + camel, "invalid type: expected a boolean"));
  out = (*found)->get<bool>();
  return {};
}

}  // namespace

Result<UpdaterSettings> read_updater_settings(const json& object) {
  if (!object.is_object()) return std::unexpected(settings_error("", "invalid type: expected an object"));
  UpdaterSettings s;

  if (auto endpoints = object.find("endpoints"); endpoints != object.end()) {
    auto list = read_strings(*endpoints, ".endpoints");
    if (!list) return std::unexpected(list.error());
    s.endpoints = std::move(*list);
  }

  auto pubkey = object.find("pubkey");
  if (pubkey == object.end()) return std::unexpected(settings_error("", "missing field `pubkey`"));
  if (!pubkey->is_string()) return std::unexpected(settings_error(".pubkey", "invalid type: expected a string"));
  s.pubkey = pubkey->get<std::string>();

  // A null "windows" counts as absent, whereas a null "endpoints" above is a type error.
  if (auto windows = object.find("windows"); windows != object.end() && !windows->is_null()) {
    if (!windows->is_object()) return std::unexpected(settings_error(".windows", "invalid type: expected an object"));
    auto mode = find_key(*windows, ".windows.installMode", "installMode", "install-mode");
    if (!mode) return std::unexpected(mode.error());
    if (*mode) {
      const json& m = **mode;
      if (!m.is_string())
        return std::unexpected(settings_error(".windows.installMode", "invalid type: expected a string"));
      // The string check above must come first, since get_ref throws on a type mismatch. The
      // comparison is exact and case-sensitive: "Quiet" is an unknown variant.
      const auto& text = m.get_ref<const std::string&>();
      if (text == "basicUi")
        s.install_mode = InstallMode::basic_ui;
      else if (text == "quiet")
        s.install_mode = InstallMode::quiet;
      else if (text == "passive")
        s.install_mode = InstallMode::passive;
      else
        return std::unexpected(settings_error(
            ".windows.installMode", "unknown variant `" + text + "`, expected one of `basicUi`, `quiet`, `passive`"));
    }
    auto args = find_key(*windows, ".windows.installerArgs", "installerArgs", "installer-args");
    if (!args) return std::unexpected(args.error());
    if (*args) {
      auto list = read_strings(**args, ".windows.installerArgs");
      if (!list) return std::unexpected(list.error());
      s.installer_args = std::move(*list);
    }
  }

  // Pairs a flag's two spellings with a pointer to the member it sets, so one loop can fill them
  // all through s.*flag.field. A new flag needs a row here as well as its field in the struct.
  struct Flag {
    const char* camel;
    const char* kebab;
    bool UpdaterSettings::*field;
  };
  static constexpr Flag flags[] = {
      {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
       &UpdaterSettings::dangerous_insecure_transport_protocol},
      {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs",
       &UpdaterSettings::dangerous_accept_invalid_certs},
      {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames",
       &UpdaterSettings::dangerous_accept_invalid_hostnames},
      {"requireSignedVersion", "require-signed-version", &UpdaterSettings::require_signed_version},
      {"allowDowngrades", "allow-downgrades", &UpdaterSettings::allow_downgrades},
  };
  // Rows are read in table order, so with two bad flags the error names the earlier row.
  for (const auto& flag : flags)
    if (auto ok = read_flag(object, flag.camel, flag.kebab, s.*flag.field); !ok) return std::unexpected(ok.error());

  return s;
}

}  // namespace tw::config
