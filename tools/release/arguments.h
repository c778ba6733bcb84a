// Command-line options of the release tool's commands: "--name VALUE",
// "--name=VALUE" and flags, then the positional arguments ("--" ends options).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tw::release {

struct OptionSpec {
  std::string_view name;        // with its dashes: "--secret-key"
  std::string_view value_name;  // "FILE"; empty for a flag
  std::string_view help;
};

struct CommandSyntax {
  std::string_view name;         // "sign"
  std::string_view positionals;  // how the positional arguments are written in the usage line: "FILE"
  std::size_t min_positionals = 0;
  std::size_t max_positionals = 0;
  std::string_view summary;      // one line
  std::string_view description;  // paragraphs after the option list
  std::vector<OptionSpec> options;
};

struct Arguments {
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;
  std::vector<std::string> positional;
  bool help = false;

  [[nodiscard]] std::optional<std::string> value(std::string_view name) const;
  [[nodiscard]] bool flag(std::string_view name) const;
};

// Errors (ErrorKind::invalid_argument): an unknown option, a missing value, an
// option given twice, too few or too many positional arguments. "--help" or
// "-h" anywhere before "--" sets `help` and skips the positional count.
[[nodiscard]] Result<Arguments> parse_arguments(std::span<const std::string_view> args, const CommandSyntax& syntax);

// The text of "COMMAND --help".
[[nodiscard]] std::string command_help(std::string_view program, const CommandSyntax& syntax);

}  // namespace tw::release
