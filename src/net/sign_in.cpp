/*
 * Finds out whether a network answers in place of the site, and which page to open for signing in.
 * find_sign_in_page sends one plain http request to the site without following redirects, and
 * sign_in_page judges the answer by status, redirect target and media type. The result is an
 * address to open or nothing; a failed request stays an error, so it is not mistaken for "no
 * sign-in page".
 */
#include "net/sign_in.h"

#include <algorithm>

#include "navigation/url.h"

namespace tw::net {
namespace {

bool is_web_address(const navigation::Url& url) {
  return (url.scheme == "http" || url.scheme == "https") && url.has_host();
}

bool is_site_host(const SignInCheck& check, std::string_view host) {
  return std::ranges::find(check.site_hosts, host) != check.site_hosts.end();
}

// The media type of a Content-Type value: lower case, without parameters.
std::string media_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  std::string type(value);
  std::ranges::transform(type, type.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return type;
}

// The site's own unencrypted root: where a network that intercepts every
// unencrypted request shows its sign-in page.
std::string site_root(const SignInCheck& check) {
  std::string root = "http://" + check.site_host;
  if (check.http_port != 80) root += ":" + std::to_string(check.http_port);
  return root + "/";
}

}  // namespace

std::string sign_in_check_url(const SignInCheck& check) {
  std::string url = site_root(check);
  // Drops the root's closing "/", so the path is joined straight to the host or port.
  url.pop_back();
  return url + std::string(sign_in_check_path);
}

std::optional<std::string> sign_in_page(const SignInCheck& check, const HttpResponse& answer) {
  const long status = answer.status;
  if (status >= 300 && status < 400) {
    if (answer.redirect_url.empty()) return std::nullopt;
    auto target = navigation::parse_url(answer.redirect_url);
    if (!target || !target->has_host()) return std::nullopt;
    // parse_url gives the host in lower case and the comparison is exact, so site_hosts must hold
    // lower-case names.
    if (is_site_host(check, target->host)) return std::nullopt;
    // Somewhere else entirely: the person's browser is shown the network's
    // own address for the page, when it is one a browser opens.
    return is_web_address(*target) ? answer.redirect_url : site_root(check);
  }
  // 511 is Network Authentication Required, so some page is always returned: the redirect target
  // if it is a web address off the site, else the site's root.
  if (status == 511) {
    if (!answer.redirect_url.empty()) {
      auto target = navigation::parse_url(answer.redirect_url);
      if (target && is_web_address(*target) && !is_site_host(check, target->host)) return answer.redirect_url;
    }
    return site_root(check);
  }
  if (status >= 200 && status < 300) {
    // An SVG image is taken as the site's own answer; a 2xx of any other type, or of none, counts
    // as the network's page.
    if (media_type(answer.content_type) == "image/svg+xml") return std::nullopt;
    return site_root(check);
  }
  return std::nullopt;
}

Result<std::optional<std::string>> find_sign_in_page(const SignInCheck& check, const HttpClientOptions& options) {
  HttpClientOptions bounded = options;
  // The smaller bound wins, so a caller's tighter limit is kept.
  bounded.max_body_bytes = std::min(options.max_body_bytes, sign_in_check_max_body);
  HttpRequest request{sign_in_check_url(check), {}, sign_in_check_timeout, std::nullopt};
  request.plain_http = true;
  request.follow_redirects = false;
  auto answer = http_get(request, bounded);
  if (!answer) return std::unexpected(answer.error());
  return sign_in_page(check, *answer);
}

}  // namespace tw::net
