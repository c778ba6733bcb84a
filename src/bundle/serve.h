// Answering the web view's requests for the local origin from the bundle.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle/bundle.h"
#include "error.h"

namespace tw::bundle {

struct Response {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  [[nodiscard]] const std::string* header(std::string_view name) const;
};

struct ServeOptions {
  std::string_view local_origin;                   // for Access-Control-Allow-Origin
  std::string_view content_security_policy;        // empty: pages get no policy header
  std::span<const std::string> exempt_directives;  // never rewritten
  std::function<std::uint64_t()> random;           // nonce source; the system's when empty
};

// Resolves a request path (query and fragment allowed) to a bundle entry:
// the path itself, then with ".html", then with "/index.html", then the boot
// page. Percent-escapes are decoded; nothing outside the table is ever read.
[[nodiscard]] const Entry* resolve(const Bundle& bundle, std::string_view request_path);

// The content type for a requested path and the bytes found for it.
[[nodiscard]] std::string content_type_for(std::string_view request_path, std::string_view content);

// Rewrites the policy for one page: fills nonce placeholders in `page` and
// returns the header text.
[[nodiscard]] std::string rewrite_policy(std::string_view policy, std::span<const std::string> exempt,
                                         std::span<const std::string_view> script_hashes,
                                         std::span<const std::string_view> style_hashes, std::string& page,
                                         const std::function<std::uint64_t()>& random);

// Answers one request: status 200 with the file, or 500 when nothing could be
// found or decompressed.
[[nodiscard]] Response serve(const Bundle& bundle, std::string_view request_path, const ServeOptions& options);

// Decompresses one entry.
[[nodiscard]] Result<std::string> decompress(const Entry& entry);

}  // namespace tw::bundle
