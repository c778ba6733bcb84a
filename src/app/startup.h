// The program's start-up: configuration, application, event loop.
#pragma once

namespace tw::app {

// Exit status of a start-up failure.
inline constexpr int startup_failure_status = 101;

// Runs the program and returns the process exit status: 0 when the window was
// closed, 101 when start-up failed (with the reason on standard error).
[[nodiscard]] int run_program(int argc, char** argv);

}  // namespace tw::app
