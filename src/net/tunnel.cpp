#include "net/tunnel.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "net/curl_global.h"
#include "net/proxy.h"

namespace tw::net {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

Result<void> open_tunnel(std::string_view proxy, std::string_view host, std::uint16_t port,
                         std::chrono::milliseconds timeout) {
  if (!curl_ready()) return fail(ErrorKind::platform, "libcurl could not be initialised");
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(ErrorKind::platform, "libcurl could not create a transfer");

  // A plain-http address with connect-only: libcurl opens the tunnel (CONNECT
  // host:port through an HTTP proxy, or the SOCKS proxy's connect) and stops
  // there, before any request or TLS handshake of its own.
  const std::string target = "http://" + std::string(host) + ":" + std::to_string(port) + "/";
  const std::string proxy_text(proxy);
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  bool set = curl_easy_setopt(e, CURLOPT_URL, target.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_PROXY, proxy_text.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_NOPROXY, "") == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK;
#ifdef _WIN32
  // As the HTTP client does: the signed-in user for a proxy that asks.
  if (set && proxy_text.find('@') == std::string::npos && proxy_text.starts_with("http"))
    set = curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM)) == CURLE_OK &&
          curl_easy_setopt(e, CURLOPT_PROXYUSERPWD, ":") == CURLE_OK;
#endif
  if (!set) return fail(ErrorKind::platform, "libcurl refused the tunnel's options");

  const CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OK) return {};
  return fail(ErrorKind::network, "no tunnel to " + std::string(host) + " port " + std::to_string(port) + " through " +
                                      loggable_proxy(proxy) + ": " +
                                      (error_text[0] ? std::string(error_text) : curl_easy_strerror(rc)));
}

}  // namespace tw::net
