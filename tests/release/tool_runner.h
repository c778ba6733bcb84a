// Running the release tool and its peers as a maintainer's shell would: with
// standard input from a text, standard output and error kept apart, or on a
// terminal of their own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

struct ToolRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) in `dir`; standard input reads `input`
// (or /dev/null when there is none).
[[nodiscard]] ToolRun run_tool(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                               const std::optional<std::string>& input = std::nullopt);

// Runs argv[0] on a new pseudo-terminal (standard input, output and error).
// `converse` is called with everything the program has written so far each
// time more arrives, and returns what to type next (empty: nothing yet). The
// whole screen text and the exit status are returned when the program ends.
struct TerminalRun {
  int status = -1;
  std::string screen;
};
[[nodiscard]] TerminalRun run_on_terminal(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                                          const std::function<std::string(const std::string& screen)>& converse);

}  // namespace tw::test
