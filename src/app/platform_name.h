// The platform's name as the user agent and the device hash prefix carry it.
#pragma once

#include <string_view>

namespace tw::app {

#if defined(_WIN32)
inline constexpr std::string_view platform_name = "windows";
#else
inline constexpr std::string_view platform_name = "linux";
#endif

}  // namespace tw::app
