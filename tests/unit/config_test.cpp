#include <gtest/gtest.h>

#include "build_settings.h"
#include "config/built_in_config.h"
#include "json/strict.h"
#include "update/minisign_key.h"

namespace tw::config {
namespace {

using nlohmann::json;

TEST(BuiltInConfig, HoldsTheProductIdentityAndPackageMetadata) {
  auto c = build_config();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->product_name, "Tide-Wise");
  EXPECT_EQ(c->version_text, "1.0.2");
  EXPECT_EQ(c->version.to_string(), "1.0.2");
  EXPECT_EQ(c->version.major, 1u);
  EXPECT_EQ(c->version.patch, 2u);
  EXPECT_EQ(c->identifier, "com.tidewise.app");
  EXPECT_EQ(c->package.author, "Tide-Wise");
  EXPECT_EQ(c->package.description, "Tide-Wise: ETO exam preparation");
  EXPECT_EQ(c->package.package_name, "tide-wise");
  EXPECT_EQ(c->installer_kind, InstallerKind::nsis);
  EXPECT_TRUE(c->page_grants.empty());
  EXPECT_FALSE(c->own_page_operations);
  EXPECT_EQ(c->icon_files.size(), 5u);
}

TEST(BuiltInConfig, PolicyIsFourDirectivesEndingWithTheSiteOrigin) {
  auto c = build_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' " +
                std::string(build::site_origin));
  EXPECT_EQ(content_security_policy_for("https://tidewise.example"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' "
            "https://tidewise.example");
}

TEST(BuiltInConfig, UpdaterSettingsInForce) {
  auto c = build_config();
  ASSERT_TRUE(c);
  auto s = updater_settings(*c);
  ASSERT_TRUE(s) << s.error().message;
  // The Windows manifest, unless the package manager brings new versions:
  // then no endpoint, and so no update check.
  if (build::package_manager_updates) {
    EXPECT_TRUE(s->endpoints.empty());
  } else {
    ASSERT_EQ(s->endpoints.size(), 1u);
    EXPECT_EQ(s->endpoints[0], std::string(build::site_origin) + "/downloads/windows/latest.json");
  }
  EXPECT_EQ(s->pubkey, build::update_pubkey);
  EXPECT_TRUE(update::parse_public_key_setting(s->pubkey));
  EXPECT_EQ(s->install_mode, InstallMode::passive);
  EXPECT_TRUE(s->installer_args.empty());
  EXPECT_FALSE(s->dangerous_insecure_transport_protocol || s->dangerous_accept_invalid_certs ||
               s->dangerous_accept_invalid_hostnames || s->require_signed_version || s->allow_downgrades);
}

TEST(UpdaterSettings, DefaultsAndBothKeySpellings) {
  struct Case {
    const char* text;
    InstallMode mode;
    std::vector<std::string> args;
    bool allow_downgrades;
  };
  const Case cases[] = {
      {R"({"pubkey":"k"})", InstallMode::passive, {}, false},
      {R"({"pubkey":"k","windows":{}})", InstallMode::passive, {}, false},
      {R"({"pubkey":"k","windows":{"installMode":"quiet"}})", InstallMode::quiet, {}, false},
      {R"({"pubkey":"k","windows":{"install-mode":"basicUi"}})", InstallMode::basic_ui, {}, false},
      {R"({"pubkey":"k","windows":{"installerArgs":["/D=x","y z"]}})", InstallMode::passive, {"/D=x", "y z"}, false},
      {R"({"pubkey":"k","windows":{"installer-args":["a"]}})", InstallMode::passive, {"a"}, false},
      {R"({"pubkey":"k","allowDowngrades":true})", InstallMode::passive, {}, true},
      {R"({"pubkey":"k","allow-downgrades":true})", InstallMode::passive, {}, true},
      {R"({"pubkey":"k","unknownKey":[1,2]})", InstallMode::passive, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = read_updater_settings(json::parse(c.text));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->install_mode, c.mode);
    EXPECT_EQ(s->installer_args, c.args);
    EXPECT_EQ(s->allow_downgrades, c.allow_downgrades);
    EXPECT_TRUE(s->endpoints.empty());
  }
  auto kebab = read_updater_settings(json::parse(
      R"({"pubkey":"k","dangerous-insecure-transport-protocol":true,"dangerous-accept-invalid-certs":true,
          "dangerous-accept-invalid-hostnames":true,"require-signed-version":true})"));
  ASSERT_TRUE(kebab);
  EXPECT_TRUE(kebab->dangerous_insecure_transport_protocol && kebab->dangerous_accept_invalid_certs &&
              kebab->dangerous_accept_invalid_hostnames && kebab->require_signed_version);
}

TEST(UpdaterSettings, ErrorsNameTheKeyPathAndTheReason) {
  struct Case {
    const char* text;
    const char* expected;  // part of the message
  };
  const Case cases[] = {
      {R"({})", "plugins.updater: missing field `pubkey`"},
      {R"({"pubkey":7})", "plugins.updater.pubkey: invalid type"},
      {R"({"pubkey":"k","endpoints":"https://x"})", "plugins.updater.endpoints: invalid type"},
      {R"({"pubkey":"k","endpoints":[1]})", "plugins.updater.endpoints: invalid type"},
      {R"({"pubkey":"k","windows":[]})", "plugins.updater.windows: invalid type"},
      {R"({"pubkey":"k","windows":{"installMode":"loud"}})", "unknown variant `loud`"},
      {R"({"pubkey":"k","windows":{"installMode":1}})", "plugins.updater.windows.installMode: invalid type"},
      {R"({"pubkey":"k","windows":{"installMode":"quiet","install-mode":"quiet"}})", "duplicate field `installMode`"},
      {R"({"pubkey":"k","allowDowngrades":true,"allow-downgrades":false})", "duplicate field `allowDowngrades`"},
      {R"({"pubkey":"k","allowDowngrades":"yes"})", "plugins.updater.allowDowngrades: invalid type"},
      {R"([])", "plugins.updater: invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = read_updater_settings(json::parse(c.text));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find(c.expected), std::string::npos) << s.error().message;
  }
}

TEST(UpdaterSettings, RepeatedKeyInJsonTextIsRefused) {
  auto repeated = strict_json::parse(R"({"pubkey":"a","windows":{"installMode":"quiet"},"pubkey":"b"})");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().message.find("duplicate field `pubkey`"), std::string::npos);
  // The same key in two different objects is fine.
  EXPECT_TRUE(strict_json::parse(R"({"a":{"x":1},"b":{"x":2}})"));
  EXPECT_FALSE(strict_json::parse(R"({"a":)"));
}

}  // namespace
}  // namespace tw::config
