// The program's HTTP client (libcurl): GET only, certificate and host-name
// checks always on, no scheme but https, not even after a redirect, unless a
// request asks for plain http alone (the sign-in page check). Every request
// goes through the proxy the web view would use for its address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "net/proxy.h"

namespace tw::net {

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
  // Which proxies serve an address; asked for each request. Without it,
  // libcurl's own defaults apply (the proxy environment variables).
  ProxyLookup proxies;
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // Limit for the whole request, body included; none when empty.
  std::optional<std::chrono::milliseconds> timeout;
  // Give up when not a single byte arrived for this long; none when empty.
  std::optional<std::chrono::seconds> stall_timeout;
  // Plain http only, instead of https only: for asking what a network does
  // with an unencrypted request. Certificates play no part then.
  bool plain_http = false;
  // Follow redirects (of the request's own scheme only); when false, a
  // redirect is the answer, with its target in redirect_url.
  bool follow_redirects = true;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string content_type{};  // the Content-Type header's value, empty when absent
  std::string redirect_url{};  // the absolute target of a redirect not followed, else empty
};

// Sends a GET request and reads the whole answer, following redirects (to
// https only, at most max_redirects). Any status is returned as a response;
// transport failures, time-outs, a refused redirect and a body above the
// limit are errors (ErrorKind::network).
[[nodiscard]] Result<HttpResponse> http_get(const HttpRequest& request, const HttpClientOptions& options);

// Status and headers of the answer a streamed GET ended on (after redirects).
struct HttpResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // of this answer's body
  std::string etag;                             // the ETag header's value, empty when absent
  std::string last_modified;                    // the Last-Modified header's value, empty when absent
  std::string content_range;                    // the Content-Range header's value, empty when absent
};

// What a streamed GET hands its caller. Every function runs on the calling
// thread, inside http_get_streamed; an error returned by one stops the
// transfer and becomes the result.
struct HttpStreamHandlers {
  // Once, before the first byte of the final answer's body (or after the
  // transfer when that answer has no body).
  std::function<Result<void>(const HttpResponseHead&)> on_head;
  // Each piece of the body, in order.
  std::function<Result<void>(std::string_view bytes)> on_body;
  // At least about once a second while the transfer runs, moving or not.
  std::function<void()> on_tick;
};

// How a streamed transfer went, also when it failed.
struct HttpTransferFacts {
  std::uint64_t bytes_received = 0;  // body bytes handed to on_body
  bool stalled = false;              // ended by the stall time-out
  bool too_large = false;            // ended by the body bound
};

// Sends a GET request as http_get does, but hands the body on piece by piece
// instead of keeping it, so memory does not grow with the answer.
// `max_body_bytes` of the options bounds this answer's body. Returns the
// final head; transport failures (a cut connection included), time-outs, a
// refused redirect, a body above the bound (ErrorKind::malformed) and errors
// of the handlers are errors. `facts`, when given, says how it went.
[[nodiscard]] Result<HttpResponseHead> http_get_streamed(const HttpRequest& request, const HttpClientOptions& options,
                                                         const HttpStreamHandlers& handlers,
                                                         HttpTransferFacts* facts = nullptr);

// The first and last byte positions and the full length of a "bytes a-b/n"
// Content-Range value; nothing when it is not of that form (a "*" length included).
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length = 0;
};
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace tw::net
