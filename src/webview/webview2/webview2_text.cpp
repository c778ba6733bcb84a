#include "webview/webview2/webview2_text.h"

#include "navigation/url.h"

namespace tw::webview::webview2 {
namespace {

std::string normalised_pem(std::string_view pem) {
  std::string text;
  for (char c : pem)
    if (c != '\r') text += c;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

}  // namespace

std::string request_path(std::string_view uri) {
  auto url = navigation::parse_url(uri);
  return url ? navigation::request_path(*url) : "/";
}

std::string uri_host(std::string_view uri) {
  auto url = navigation::parse_url(uri);
  return url && url->has_authority ? url->host : std::string();
}

std::string response_headers(const bundle::Response& answer) {
  std::string headers = "Content-Type: " + answer.content_type + "\r\n";
  for (const auto& [name, value] : answer.headers) headers += name + ": " + value + "\r\n";
  return headers;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "";
  }
}

std::string top_frame_script(std::string_view script) {
  // Line breaks around the script: a trailing line comment in it cannot
  // swallow the closing brace.
  return "if (window === window.top) {\n" + std::string(script) + "\n}";
}

bool same_pem(std::string_view a, std::string_view b) {
  return !normalised_pem(a).empty() && normalised_pem(a) == normalised_pem(b);
}

}  // namespace tw::webview::webview2
