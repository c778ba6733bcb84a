// Standard Base64 (RFC 4648, section 4), the one encoding of bytes as text in
// the client and its release tool: keys, signatures and manifest fields.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace tw::text {

// Standard Base64 with padding, on one line.
[[nodiscard]] std::string encode_base64(std::string_view bytes);

// Decodes standard Base64 (padding optional, no line breaks or other
// characters) into bytes.
[[nodiscard]] Result<std::string> decode_base64(std::string_view text);

}  // namespace tw::text
