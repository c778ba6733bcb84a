#include "config/built_in_config.h"

#include <set>
#include <vector>

#include "build_settings.h"

namespace tw::config {
namespace {

constexpr std::string_view product_name = "Tide-Wise";
constexpr std::string_view version_text = "1.0.2";

std::string updater_module_text() {
  nlohmann::json updater = {
      {"endpoints", {std::string(build::site_origin) + "/downloads/windows/latest.json"}},
      {"pubkey", std::string(build::update_pubkey)},
      {"windows", {{"installMode", "passive"}}},
  };
  return updater.dump();
}

// Counts the nesting of arrays and objects and stops the parse at the first
// level too deep; every other event is accepted and dropped.
class DepthCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() {
    too_deep = ++depth_ > max_json_depth;
    return !too_deep;
  }
  bool leave() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

}  // namespace

std::string_view installer_kind_name(InstallerKind kind) {
  switch (kind) {
    case InstallerKind::nsis: return "nsis";
    case InstallerKind::msi: return "msi";
    case InstallerKind::deb: return "deb";
    case InstallerKind::rpm: return "rpm";
    case InstallerKind::app_image: return "appimage";
    case InstallerKind::none: break;
  }
  return "unknown";
}

std::string content_security_policy_for(std::string_view site_origin) {
  return "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' " +
         std::string(site_origin);
}

Result<nlohmann::json> parse_json_unique_keys(std::string_view text) {
  DepthCheck depth;
  if (!nlohmann::json::sax_parse(text, &depth)) {
    if (depth.too_deep)
      return fail(ErrorKind::malformed, "JSON nested deeper than " + std::to_string(max_json_depth) + " levels");
    return fail(ErrorKind::malformed, "not valid JSON");
  }
  // One set of seen keys per open object.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) seen.emplace_back();
    else if (event == E::object_end && !seen.empty()) seen.pop_back();
    else if (event == E::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second &&
             duplicate.empty())
      duplicate = parsed.get<std::string>();
    return true;
  };
  auto value = nlohmann::json::parse(text, callback, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(ErrorKind::malformed, "not valid JSON");
  if (!duplicate.empty()) return fail(ErrorKind::malformed, "duplicate field `" + duplicate + "`");
  return value;
}

Result<BuiltInConfig> build_config() {
  BuiltInConfig c;
  c.product_name = product_name;
  c.version_text = version_text;
  auto version = update::parse_version(version_text);
  if (!version) return fail(ErrorKind::malformed, "the built-in version is invalid: " + version.error().message);
  c.version = *version;
  c.identifier = "com.tidewise.app";
  c.package = PackageMetadata{c.product_name, c.version, "Tide-Wise", "Tide-Wise: ETO exam preparation", "tide-wise"};
  c.page_source = "../shell";
  c.content_security_policy = content_security_policy_for(build::site_origin);
  c.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico", "icons/icon.png"};
  auto updater = parse_json_unique_keys(updater_module_text());
  if (!updater) return fail(ErrorKind::malformed, "plugins.updater: " + updater.error().message);
  c.plugins.emplace("updater", std::move(*updater));
  return c;
}

Result<UpdaterSettings> updater_settings(const BuiltInConfig& config) {
  auto it = config.plugins.find("updater");
  if (it == config.plugins.end()) return fail(ErrorKind::not_found, "plugins.updater: missing module settings");
  return read_updater_settings(it->second);
}

}  // namespace tw::config
