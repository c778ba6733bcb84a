// Passwords of secret keys: asked for on the terminal without echo, or read
// from a file or standard input for scripts. Never taken from the command line.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "secret_bytes.h"

namespace tw::release {

inline constexpr std::size_t max_password_bytes = 1024;

// The first line of the file at `path` ("-": standard input), without its line
// end. Errors: the file cannot be read, or its first line is longer than
// max_password_bytes.
[[nodiscard]] Result<SecretBytes> read_password_file(const std::string& path);

// Shows `prompt` on standard error and reads one line from the terminal on
// standard input with echo turned off (restored afterwards, also when the
// program is interrupted). Fails when standard input is not a terminal.
[[nodiscard]] Result<SecretBytes> prompt_password(std::string_view prompt);

}  // namespace tw::release
