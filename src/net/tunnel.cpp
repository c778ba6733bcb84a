/*
 * Tests whether a proxy will connect to a host by letting libcurl do the connection phase alone.
 * The proxy address becomes a route, a direct route is refused, and all options are set on one
 * handle before a single blocking perform call, whose result code is the answer.
 */
#include "net/tunnel.h"

#include <curl/curl.h>

#include <optional>
#include <string>

#include "net/curl_easy.h"
#include "net/proxy.h"

namespace tw::net {

Result<void> open_tunnel(std::string_view proxy, std::string_view host, std::uint16_t port,
                         std::chrono::milliseconds timeout) {
  const std::optional<ProxyRoute> route = first_usable_proxy({std::string(proxy)});
  if (route->direct()) return fail(ErrorKind::invalid_argument, "no tunnel without a proxy: " + loggable_proxy(proxy));
  auto easy = new_easy_handle();
  if (!easy) return std::unexpected(easy.error());

  // A plain-http address with connect-only: libcurl opens the tunnel (CONNECT
  // host:port through an HTTP proxy, or the SOCKS proxy's connect) and stops
  // there, before any request or TLS handshake of its own.
  const std::string target = "http://" + std::string(host) + ":" + std::to_string(port) + "/";
  // libcurl writes here during the perform call; it starts empty so that a failure without a text
  // falls back to curl_easy_strerror.
  char error_text[CURL_ERROR_SIZE] = {};
  Options o(easy->get());
  o.set(CURLOPT_URL, target.c_str(), "CURLOPT_URL");
  set_proxy_options(o, route);
  // Without this, libcurl would merely connect to an HTTP proxy for an http address and report
  // success without asking it for the host.
  o.set(CURLOPT_HTTPPROXYTUNNEL, 1L, "CURLOPT_HTTPPROXYTUNNEL");
  o.set(CURLOPT_CONNECT_ONLY, 1L, "CURLOPT_CONNECT_ONLY");
  o.set(CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
  o.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()), "CURLOPT_CONNECTTIMEOUT_MS");
  // For libcurl a zero here means no limit, not an immediate failure.
  o.set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()), "CURLOPT_TIMEOUT_MS");
  o.set(CURLOPT_ERRORBUFFER, error_text, "CURLOPT_ERRORBUFFER");
  if (o.failed()) return fail(ErrorKind::platform, *o.failed());

  const CURLcode rc = curl_easy_perform(easy->get());
  if (rc == CURLE_OK) return {};
  return fail(ErrorKind::network, "no tunnel to " + std::string(host) + " port " + std::to_string(port) + " through " +
                                      loggable_proxy(proxy) + ": " +
                                      (error_text[0] ? std::string(error_text) : curl_easy_strerror(rc)));
}

}  // namespace tw::net
