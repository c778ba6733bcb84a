/*
 * Answers requests for local pages from the compiled-in bundle. A request path is resolved to an
 * entry, the entry is decompressed, a content type is chosen, and an HTML entry also gets a
 * content security policy. Page and policy are made in one pass: the nonces written into the body
 * are the ones the header lists, so a body must go out with its own header. The lookups are binary
 * searches and rely on the order of the bundle's tables.
 */
#include "bundle/serve.h"

#include <brotli/decode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "text/percent.h"

namespace tw::bundle {
namespace {

// Only the characters of `s` are lowered, so `suffix` must be given in lower case: ".HTML" as the
// suffix would match nothing.
bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         std::equal(
             suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
             [](char lower_suffix, char c) { return std::tolower(static_cast<unsigned char>(c)) == lower_suffix; });
}

// Nonces must not be predictable, so the default source is libsodium's random generator rather
// than a seeded one.
std::uint64_t system_random() {
  std::uint64_t value = 0;
  randombytes_buf(&value, sizeof value);
  return value;
}

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at semicolons, then at spaces and tabs; the first word of a part is the directive's name,
// the rest its sources. Empty parts are dropped: "img-src a b; ;" gives one directive with two
// sources. Order is kept, and a repeated name stays a separate directive.
std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    std::string_view part = trim(policy.substr(0, semi));
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    if (part.empty()) continue;
    Directive d;
    while (!part.empty()) {
      auto space = part.find_first_of(" \t");
      std::string_view word = part.substr(0, space);
      part = space == std::string_view::npos ? std::string_view{} : trim(part.substr(space));
      if (d.name.empty())
        d.name = word;
      else
        d.sources.emplace_back(word);
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Replaces each occurrence of `placeholder` with a new decimal nonce; returns the nonces.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder,
                                     const std::function<std::uint64_t()>& random) {
  std::vector<std::string> nonces;
  for (auto pos = page.find(placeholder); pos != std::string::npos; pos = page.find(placeholder, pos)) {
    nonces.push_back(std::to_string(random ? random() : system_random()));
    page.replace(pos, placeholder.size(), nonces.back());
    // The nonce rarely has the placeholder's length, so the search goes on from the end of what
    // was written, not of what was replaced.
    pos += nonces.back().size();
  }
  return nonces;
}

}  // namespace

// Header names compare without regard to case and the first match wins. The pointer leads into
// `headers`, so it must not be used after that list changes.
const std::string* Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &value;
  return nullptr;
}

const Entry* find_entry(const Bundle& bundle, std::string_view path) {
  auto it = std::lower_bound(bundle.entries.begin(), bundle.entries.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  // lower_bound gives the first path not less than the one sought, which may be a different one,
  // hence the equality test.
  return it != bundle.entries.end() && it->path == path ? &*it : nullptr;
}

const PageHashes* find_page_hashes(const Bundle& bundle, std::string_view page) {
  auto it = std::lower_bound(bundle.page_hashes.begin(), bundle.page_hashes.end(), page,
                             [](const PageHashes& e, std::string_view p) { return e.page < p; });
  return it != bundle.page_hashes.end() && it->page == page ? &*it : nullptr;
}

// Tries the exact file, then the name with ".html", then the folder's index page, and last the
// start page. "/offline/?x=1" loses its query and final slash, then tries "/offline",
// "/offline.html" and "/offline/index.html". Because "/index.html" ends every list, nullptr comes
// back only from a bundle without that page.
const Entry* resolve(const Bundle& bundle, std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  // The query is cut before decoding, so an encoded "%3F" stays part of the file name instead of
  // starting a query.
  std::string decoded = text::percent_decode(path);
  std::string name = decoded.empty() ? std::string("index.html") : decoded.substr(decoded.starts_with('/') ? 1 : 0);
  for (const std::string& candidate :
       {"/" + name, "/" + name + ".html", "/" + name + "/index.html", std::string("/index.html")})
    if (const Entry* entry = find_entry(bundle, candidate)) return entry;
  return nullptr;
}

// Goes by the extension in the request first, then by the content. A request such as "/" or
// "/offline" has no extension though it yields a page, so its type comes from the markup at the
// start of the body.
std::string content_type_for(std::string_view request_path, std::string_view content) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  struct Known {
    std::string_view extension, type;
  };
  static constexpr Known known[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".svg", "image/svg+xml"}};
  for (const auto& k : known)
    if (iends_with(path, k.extension)) return std::string(k.type);

  // Recognise the content by its signature.
  std::string_view head = content.substr(0, 512);
  // Markup may follow blank space, so that is skipped within the first 512 bytes; the image
  // signatures below are tested on the untrimmed content, as they must begin at its first byte.
  auto first = head.find_first_not_of(" \t\r\n");
  head = first == std::string_view::npos ? std::string_view{} : head.substr(first);
  auto starts_i = [&head](std::string_view prefix) {
    return head.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), head.begin(), [](char p, char c) {
             return std::tolower(static_cast<unsigned char>(c)) == p;
           });
  };
  if (starts_i("<!doctype html") || starts_i("<html") || starts_i("<head") || starts_i("<body")) return "text/html";
  if (starts_i("<svg") || (starts_i("<?xml") && head.find("<svg") != std::string_view::npos)) return "image/svg+xml";
  if (content.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (content.starts_with("GIF87a") || content.starts_with("GIF89a")) return "image/gif";
  if (content.starts_with("\xff\xd8\xff")) return "image/jpeg";
  return "application/octet-stream";
}

// Changes `page` in place and returns the header that matches it. With "default-src 'self'", one
// script token and the random value 42, and no hashes, the result is "default-src 'self';
// script-src 'self' 'nonce-42'".
std::string rewrite_policy(std::string_view policy, std::span<const std::string> exempt,
                           std::span<const std::string_view> script_hashes,
                           std::span<const std::string_view> style_hashes, std::string& page,
                           const std::function<std::uint64_t()>& random) {
  std::vector<Directive> directives = split_policy(policy);
  struct Rewrite {
    std::string_view directive, placeholder;
    std::span<const std::string_view> hashes;
  };
  const Rewrite rewrites[] = {{"script-src", script_nonce_placeholder, script_hashes},
                              {"style-src", style_nonce_placeholder, style_hashes}};
  for (const auto& r : rewrites) {
    // An exempt directive is left as configured, and its tokens stay in the page unreplaced.
    if (std::find(exempt.begin(), exempt.end(), r.directive) != exempt.end()) continue;
    std::vector<std::string> nonces = fill_nonces(page, r.placeholder, random);
    // With nothing to add, the directive is neither extended nor created; creating it would end
    // the fallback to default-src.
    if (nonces.empty() && r.hashes.empty()) continue;
    auto it =
        std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == r.directive; });
    if (it == directives.end()) it = directives.insert(directives.end(), Directive{std::string(r.directive), {}});
    // A new script-src or style-src takes the place of default-src for its kind, so the page's own
    // origin has to be named or its own files would be blocked.
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
      it->sources.emplace_back("'self'");
    for (const auto& n : nonces) it->sources.push_back("'nonce-" + n + "'");
    for (const auto& h : r.hashes) it->sources.emplace_back(h);
  }
  std::string header;
  for (const auto& d : directives) {
    if (!header.empty()) header += "; ";
    header += d.name;
    for (const auto& s : d.sources) header += ' ' + s;
  }
  return header;
}

// The output buffer has exactly the recorded plain size. A stream that needs more fails in the
// decoder, and one that gives less is caught by comparing the size written.
Result<std::string> decompress(const Entry& entry) {
  std::string out(entry.plain_size, '\0');
  std::size_t size = out.size();
  // An empty file still has a valid one-byte stream; give the decoder room for it.
  if (BrotliDecoderDecompress(entry.stored.size(), entry.stored.data(), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry.plain_size)
    return fail(ErrorKind::malformed, "bundle entry " + std::string(entry.path) + " does not decompress");
  return out;
}

Response serve(const Bundle& bundle, std::string_view request_path, const ServeOptions& options) {
  Response response;
  const Entry* entry = resolve(bundle, request_path);
  Result<std::string> body =
      entry ? decompress(*entry) : fail(ErrorKind::not_found, "no bundle file for " + std::string(request_path));
  // A path without an entry and an entry that does not decompress both end here, as a plain text
  // 500 without the headers added below.
  if (!body) {
    response.status = 500;
    response.content_type = "text/plain";
    response.body = body.error().message;
    return response;
  }
  response.body = std::move(*body);
  response.content_type = content_type_for(request_path, response.body);
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(options.local_origin));
  // The entry's path decides, not the request's: "/offline" carries no extension but may resolve
  // to an HTML file that needs the policy. An empty policy means no header and no token
  // replacement.
  if (entry->path.ends_with(".html") && !options.content_security_policy.empty()) {
    const PageHashes* own = find_page_hashes(bundle, entry->path);
    std::vector<std::string_view> script(bundle.script_hashes.begin(), bundle.script_hashes.end());
    if (own) script.insert(script.end(), own->script.begin(), own->script.end());
    // Script hashes come from the shared list plus the page's own; style hashes come from the page
    // alone.
    std::span<const std::string_view> style = own ? own->style : std::span<const std::string_view>{};
    // The body has to be in the response by now, because this call writes the nonces into it.
    response.headers.emplace_back("Content-Security-Policy",
                                  rewrite_policy(options.content_security_policy, options.exempt_directives, script,
                                                 style, response.body, options.random));
  }
  return response;
}

}  // namespace tw::bundle
