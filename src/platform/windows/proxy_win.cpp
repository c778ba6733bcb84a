// The proxies for an address as the WebView2 runtime finds them: the current
// user's Internet Options, read through WinHTTP. Auto-detection (WPAD, by
// DHCP and DNS) and a PAC script are asked first when they are on; when they
// fail or name no proxy, the fixed proxy list and its bypass list decide.
#include <windows.h>

#include <winhttp.h>

#include <optional>
#include <string>
#include <vector>

#include "navigation/url.h"
#include "platform/proxy_lookup.h"
#include "platform/windows/handles_win.h"
#include "platform/windows/proxy_text.h"
#include "platform/windows/text_win.h"

namespace tw::platform {
namespace {

using windows::UniqueHandle;

// Strings WinHTTP allocates for the caller, freed with GlobalFree.
using GlobalText = UniqueHandle<LPWSTR, GlobalFree>;
using WinHttpHandle = UniqueHandle<HINTERNET, WinHttpCloseHandle>;

std::string text_of(const GlobalText& text) { return text ? windows::utf8_from_wide(text.get()) : std::string(); }

// WINHTTP_CURRENT_USER_IE_PROXY_CONFIG with its strings owned.
struct UserProxySettings {
  bool auto_detect = false;
  GlobalText auto_config_url;
  GlobalText proxy;
  GlobalText bypass;
};

Result<UserProxySettings> read_user_settings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG raw{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&raw))
    return fail(ErrorKind::io,
                "cannot read the current user's proxy settings: " + windows::system_error_text(GetLastError()));
  UserProxySettings settings;
  settings.auto_detect = raw.fAutoDetect != FALSE;
  settings.auto_config_url.reset(raw.lpszAutoConfigUrl);
  settings.proxy.reset(raw.lpszProxy);
  settings.bypass.reset(raw.lpszProxyBypass);
  return settings;
}

// What auto-detection or the PAC script says for `url`; nothing when they
// fail or name no proxy that can be used.
std::optional<std::vector<std::string>> automatic_proxies(std::string_view url, const std::wstring& wide_url,
                                                          const UserProxySettings& settings) {
  const WinHttpHandle session(
      WinHttpOpen(L"Tide-Wise", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (settings.auto_detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (settings.auto_config_url) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = settings.auto_config_url.get();
  }
  // A script server that asks for credentials gets the signed-in user's.
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session.get(), wide_url.c_str(), &options, &info)) return std::nullopt;
  const GlobalText proxy(info.lpszProxy);
  const GlobalText bypass(info.lpszProxyBypass);
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY) return std::vector<std::string>{std::string(direct_proxy)};
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return std::nullopt;
  const std::string list = text_of(proxy);
  if (windows::parse_proxy_list(list).empty()) return std::nullopt;
  return windows::proxies_from_lists(url, list, text_of(bypass));
}

}  // namespace

Result<std::vector<std::string>> lookup_proxies(std::string_view url) {
  const auto parsed = navigation::parse_url(url);
  const auto wide_url = windows::wide_from_utf8(url);
  if (!parsed || !parsed->has_host() || !wide_url)
    return fail(ErrorKind::invalid_argument, "no proxy lookup for an address without a host");
  // This machine is always reached directly; no script is asked about it.
  if (windows::is_loopback_address(url)) return std::vector<std::string>{std::string(direct_proxy)};
  auto settings = read_user_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (settings->auto_detect || settings->auto_config_url)
    if (auto found = automatic_proxies(url, *wide_url, *settings)) return std::move(*found);
  return windows::proxies_from_lists(url, text_of(settings->proxy), text_of(settings->bypass));
}

}  // namespace tw::platform
