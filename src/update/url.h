// Reading absolute addresses with libcurl's URL parser. The client's own
// address splitter (navigation/url.h) decides what the window may load; the
// updater's addresses go to libcurl, so they are read by libcurl's rules,
// exactly as the transfer will read them: what this accepts is what is
// fetched.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace tw::update {

struct AbsoluteUrl {
  std::string scheme;  // lower case, as the parser normalises it
  std::string host;
  std::string text;  // the address as the parser writes it back
};

// Parses `text` as an absolute address with a scheme and a host. Relative
// references, addresses without a host, spaces and other malformed text are
// errors. Any scheme is accepted here; callers decide which they allow.
[[nodiscard]] Result<AbsoluteUrl> parse_absolute_url(std::string_view text);

}  // namespace tw::update
