#include "net/curl_easy.h"

#include <mutex>

namespace tw::net {

Result<EasyHandle> new_easy_handle() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!ready) return fail(ErrorKind::platform, "libcurl could not be initialised");
  EasyHandle easy(curl_easy_init());
  if (!easy) return fail(ErrorKind::platform, "libcurl could not create a transfer");
  return easy;
}

void set_proxy_options(Options& o, const std::optional<ProxyRoute>& route) {
  if (!route) return;
  // An empty proxy is libcurl's "none", whatever the environment says; an
  // empty no-proxy list keeps the environment's from overriding the choice.
  o.set(CURLOPT_PROXY, route->proxy.c_str(), "CURLOPT_PROXY");
  o.set(CURLOPT_NOPROXY, "", "CURLOPT_NOPROXY");
#ifdef _WIN32
  // An HTTP(S) proxy that asks who is there gets the signed-in user
  // (Negotiate or NTLM through SSPI), never a prompt; Basic credentials
  // written in the proxy's address are used as they are.
  if (route->speaks_http && !route->has_credentials) {
    o.set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM), "CURLOPT_PROXYAUTH");
    o.set(CURLOPT_PROXYUSERPWD, ":", "CURLOPT_PROXYUSERPWD");
  }
#endif
}

}  // namespace tw::net
