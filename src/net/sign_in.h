// Whether the network asks the person to sign in first (a crew-internet or
// school sign-in page, a "captive portal"): such a network answers the
// service's encrypted port with a certificate of its own, and only an
// unencrypted request sees where it wants the person to go.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "net/http.h"

namespace tw::net {

// The unencrypted request, and how long it may take.
inline constexpr std::string_view sign_in_check_path = "/app/assets/favicon.svg";
inline constexpr std::chrono::milliseconds sign_in_check_timeout = std::chrono::seconds(6);
// Far more than a redirect or a sign-in page needs.
inline constexpr std::size_t sign_in_check_max_body = 256 * 1024;

struct SignInCheck {
  std::string site_host{};                // the bare site host
  std::vector<std::string> site_hosts{};  // every host the service answers as (the bare host, its "www." form)
  std::uint16_t http_port = 80;           // the site's unencrypted port
};

// The unencrypted address the check asks for.
[[nodiscard]] std::string sign_in_check_url(const SignInCheck& check);

// What the answer to that request says. The service's own answers are a
// redirect to one of its hosts or the small image itself: no sign-in. A
// redirect to any other host is the network's sign-in page (its target, when
// it is an http or https address); so is a page of any other kind where the
// image should be (2xx), and "511 Network Authentication Required": the
// network then shows its sign-in page at the service's own unencrypted
// address. Anything else (an error status of the service or a proxy) says
// nothing of a sign-in. Returns the sign-in page's address, or nothing.
[[nodiscard]] std::optional<std::string> sign_in_page(const SignInCheck& check, const HttpResponse& answer);

// Makes the unencrypted request (through the proxy the web view would use,
// never following a redirect) and judges its answer. A request that gets no
// answer is an error: nothing is known of a sign-in then.
[[nodiscard]] Result<std::optional<std::string>> find_sign_in_page(const SignInCheck& check,
                                                                   const HttpClientOptions& options);

}  // namespace tw::net
