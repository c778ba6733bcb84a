// The Linux proxy lookup answers what the web view uses: GLib's default
// resolver under each kind of configuration a person may have, each in a
// process of its own (the tool), with nothing of this machine's own settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

// The lookup's answer for `url`, in a clean environment plus `environment`;
// with a session bus of its own when `session_bus` (GLib runs PAC scripts in a
// helper it reaches over the session bus).
std::string lookup(const fs::path& home, const std::vector<std::string>& environment, const std::string& url,
                   bool session_bus = false) {
  std::vector<std::string> argv = {"env",
                                   "-i",
                                   "HOME=" + home.string(),
                                   "XDG_CONFIG_HOME=" + (home / "config").string(),
                                   "XDG_RUNTIME_DIR=" + home.string(),
                                   "PATH=/usr/bin:/bin"};
  argv.insert(argv.end(), environment.begin(), environment.end());
  if (session_bus) {
    argv.emplace_back("dbus-run-session");
    argv.emplace_back("--");
  }
  argv.push_back(TW_PROXY_LOOKUP_TOOL);
  argv.push_back(url);
  std::string output;
  EXPECT_EQ(test::run(argv, &output), 0) << output;
  // Only the tool's lines: the bus and GLib may add notes of their own.
  std::string lines;
  for (std::size_t start = 0; start < output.size();) {
    const std::size_t end = output.find('\n', start);
    const std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.find("://") != std::string::npos && line.find(' ') == std::string::npos) lines += line + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The desktop's proxy settings, as GNOME keeps them, in a private settings file.
std::vector<std::string> gnome_settings(const fs::path& home, const std::string& groups) {
  fs::create_directories(home / "config" / "glib-2.0" / "settings");
  test::write_file(home / "config" / "glib-2.0" / "settings" / "keyfile", groups);
  return {"XDG_CURRENT_DESKTOP=GNOME", "GSETTINGS_BACKEND=keyfile"};
}

TEST(ProxyLookupGlib, FollowsTheEnvironmentAndTheDesktopsSettings) {
  const std::string site = "https://tidewise.example/app/";
  struct Row {
    const char* what;
    std::vector<std::string> environment;
    std::string groups;  // the desktop's settings; none when empty
    std::string url;
    std::string answer;
  };
  const std::string manual =
      "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n"
      "[system/proxy/https]\nhost='10.0.0.2'\nport=8080\n[system/proxy/http]\nhost='10.0.0.3'\nport=3128\n";
  const Row rows[] = {
      {"nothing configured", {"GSETTINGS_BACKEND=memory"}, "", site, "direct://\n"},
      {"https_proxy",
       {"GSETTINGS_BACKEND=memory", "https_proxy=http://10.0.0.1:3128"},
       "",
       site,
       "http://10.0.0.1:3128\n"},
      {"https_proxy with credentials",
       {"GSETTINGS_BACKEND=memory", "https_proxy=http://crew:pw@10.0.0.1:3128"},
       "",
       site,
       "http://crew:pw@10.0.0.1:3128\n"},
      {"https_proxy leaves plain http alone",
       {"GSETTINGS_BACKEND=memory", "https_proxy=http://10.0.0.1:3128"},
       "",
       "http://tidewise.example/",
       "direct://\n"},
      {"no_proxy names the site",
       {"GSETTINGS_BACKEND=memory", "https_proxy=http://10.0.0.1:3128", "no_proxy=tidewise.example"},
       "",
       site,
       "direct://\n"},
      {"the desktop's manual proxy", {}, manual, site, "http://10.0.0.2:8080\n"},
      {"the desktop's proxy for plain http", {}, manual, "http://tidewise.example/", "http://10.0.0.3:3128\n"},
      {"the desktop's settings win over the environment",
       {"https_proxy=http://10.0.0.1:3128"},
       manual,
       site,
       "http://10.0.0.2:8080\n"},
      {"the desktop's ignored hosts",
       {},
       "[system/proxy]\nmode='manual'\nignore-hosts=['tidewise.example']\n[system/proxy/"
       "https]\nhost='10.0.0.2'\nport=8080\n",
       site,
       "direct://\n"},
      {"the desktop says none",
       {"https_proxy=http://10.0.0.1:3128"},
       "[system/proxy]\nmode='none'\n",
       site,
       "direct://\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path home = test::make_work_dir("proxy-lookup");
    std::vector<std::string> environment = row.environment;
    if (!row.groups.empty()) {
      auto desktop = gnome_settings(home, row.groups);
      environment.insert(environment.end(), desktop.begin(), desktop.end());
    }
    EXPECT_EQ(lookup(home, environment, row.url), row.answer);
  }
}

TEST(ProxyLookupGlib, RunsTheDesktopsProxyScript) {
  const fs::path home = test::make_work_dir("proxy-lookup-pac");
  test::write_file(home / "proxy.pac",
                   "function FindProxyForURL(url, host) {\n"
                   "  if (host == 'tidewise.example') return 'PROXY 10.0.0.7:3128; DIRECT';\n"
                   "  return 'DIRECT';\n}\n");
  auto environment = gnome_settings(home, "[system/proxy]\nmode='auto'\nautoconfig-url='file://" +
                                              (home / "proxy.pac").string() + "'\nignore-hosts=@as []\n");
  EXPECT_EQ(lookup(home, environment, "https://tidewise.example/app/", true), "http://10.0.0.7:3128\ndirect://\n");
  EXPECT_EQ(lookup(home, environment, "https://elsewhere.example/", true), "direct://\n");
}

}  // namespace
}  // namespace tw::platform
