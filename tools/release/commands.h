// tide-wise-release: the maintainers' tool that makes signing keys, signs
// release files, writes the update manifest and checks a release the way the
// client will. Messages go to standard error; standard output carries only
// what a script may want to capture (the public-key setting).
#pragma once

#include <span>
#include <string_view>

namespace tw::release {

inline constexpr std::string_view program_name = "tide-wise-release";

// Exit statuses.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;  // the command was understood but did not succeed
inline constexpr int exit_usage = 2;   // the command line was not understood

// Runs the command named by args[0] with the rest as its arguments.
[[nodiscard]] int run_release_tool(std::span<const std::string_view> args);

}  // namespace tw::release
