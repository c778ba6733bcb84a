// Errors as values: every fallible function of the client returns
// Result<T>, with an Error that says what failed in words a developer can act on.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tw {

enum class ErrorKind {
  invalid_argument,  // the caller handed a value the function cannot work with
  malformed,         // data from outside (network, registry, file) is not in the expected form
  not_found,         // the thing asked for does not exist
  io,                // the operating system refused a file, socket or process operation
  network,           // a transfer failed or timed out
  http_status,       // the server answered with a status that is not accepted
  verification,      // a signature or digest did not verify
  unsupported,       // recognised, but not something this program handles
  platform,          // the windowing system or web engine failed
  busy,              // another process holds what was asked for (a folder, the program's instance)
};

struct Error {
  ErrorKind kind;
  std::string message;
};

template <typename T = void>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error{kind, std::move(message)});
}

}  // namespace tw
