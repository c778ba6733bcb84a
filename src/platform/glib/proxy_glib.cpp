// The proxy lookup on Linux: GLib's default proxy resolver, the one
// WebKitGTK's network stack asks. It follows the desktop's settings (GNOME's
// org.gnome.system.proxy through glib-networking), else the proxy
// environment variables, and runs PAC scripts where the configuration names one.
#include <gio/gio.h>

#include <memory>

#include "platform/proxy_lookup.h"

namespace tw::platform {
namespace {

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct StrvDeleter {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};

}  // namespace

Result<std::vector<std::string>> lookup_proxies(std::string_view url) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();  // owned by GLib
  if (!resolver) return fail(ErrorKind::platform, "no proxy resolver");
  const std::string address(url);
  GError* raw_error = nullptr;
  std::unique_ptr<gchar*, StrvDeleter> proxies(g_proxy_resolver_lookup(resolver, address.c_str(), nullptr, &raw_error));
  std::unique_ptr<GError, ErrorDeleter> error(raw_error);
  if (error) return fail(ErrorKind::network, std::string("proxy lookup failed: ") + error->message);
  std::vector<std::string> list;
  for (gchar** entry = proxies.get(); entry && *entry; ++entry) list.emplace_back(*entry);
  if (list.empty()) list.emplace_back(direct_proxy);
  return list;
}

}  // namespace tw::platform
