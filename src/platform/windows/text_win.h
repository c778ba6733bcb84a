// Text at the Win32 boundary: the program's UTF-8 to and from the system's
// UTF-16, and the system's words for an error code.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace tw::platform::windows {

// UTF-16 form of UTF-8 text; nothing when the text is not valid UTF-8 or is
// too long for the system's conversion.
[[nodiscard]] std::optional<std::wstring> wide_from_utf8(std::string_view text);

// UTF-8 form of UTF-16 text; unpaired surrogates become U+FFFD.
[[nodiscard]] std::string utf8_from_wide(std::wstring_view text);

// "<what the system says> (error <code>)", or "error <code>" when the system
// has no text for it.
[[nodiscard]] std::string system_error_text(DWORD code);

// "0x<code> (<what the system says>)" for a failed HRESULT.
[[nodiscard]] std::string hresult_text(HRESULT hr);

}  // namespace tw::platform::windows
