// Reading absolute addresses with libcurl's URL parser.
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
