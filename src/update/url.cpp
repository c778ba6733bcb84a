/*
 * Runs a text through libcurl's URL parser and copies the scheme, the host and the rewritten
 * address into plain strings. The parser handle and the strings it hands out each have an owner
 * that frees them, so an early return releases them too.
 */
#include "update/url.h"

#include <curl/curl.h>

#include <memory>

namespace tw::update {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Null stands for a part the parser could not give, which the caller can tell from an empty one.
CurlString get_part(CURLU* url, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, 0) != CURLUE_OK) return nullptr;
  return CurlString(out);
}

}  // namespace

Result<AbsoluteUrl> parse_absolute_url(std::string_view text) {
  std::string copy(text);
  // c_str() ends at the first NUL, so without this check the parser would see only the front of
  // the text.
  if (copy.find('\0') != std::string::npos) return fail(ErrorKind::malformed, "the address contains a NUL byte");
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail(ErrorKind::platform, "out of memory");
  // Without CURLU_DEFAULT_SCHEME or CURLU_GUESS_SCHEME a reference without a
  // scheme is refused, which is what "absolute" means here.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return fail(ErrorKind::malformed, "\"" + copy + "\" is not an absolute address: " + curl_url_strerror(rc));
  auto scheme = get_part(url.get(), CURLUPART_SCHEME);
  auto host = get_part(url.get(), CURLUPART_HOST);
  auto full = get_part(url.get(), CURLUPART_URL);
  if (!scheme || !full) return fail(ErrorKind::malformed, "\"" + copy + "\" is not an absolute address");
  if (!host || *host.get() == '\0') return fail(ErrorKind::malformed, "\"" + copy + "\" names no host");
  return AbsoluteUrl{scheme.get(), host.get(), full.get()};
}

}  // namespace tw::update
