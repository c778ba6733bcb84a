// The updater's HTTPS client (libcurl): GET only, certificate and host-name
// checks always on, no scheme but https, not even after a redirect.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace tw::update {

// Largest answer body the client keeps in memory. Far above any real
// installer; it only stops a peer that sends without end from exhausting memory.
inline constexpr std::size_t default_max_body_bytes = std::size_t{1} << 30;  // 1 GiB
inline constexpr long max_redirects = 10;

struct HttpClientOptions {
  std::string user_agent;
  // Test builds only: PEM certificates trusted instead of the system's
  // trust store (a fake service on loopback). Empty in production.
  std::string trusted_ca_pem;
  std::size_t max_body_bytes = default_max_body_bytes;
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // Limit for the whole request, body included; none when empty.
  std::optional<std::chrono::milliseconds> timeout;
  // Give up when not a single byte arrived for this long; none when empty.
  std::optional<std::chrono::seconds> stall_timeout;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Sends a GET request and reads the whole answer, following redirects (to
// https only, at most max_redirects). Any status is returned as a response;
// transport failures, time-outs, a refused redirect and a body above the
// limit are errors (ErrorKind::network).
[[nodiscard]] Result<HttpResponse> http_get(const HttpRequest& request, const HttpClientOptions& options);

}  // namespace tw::update
