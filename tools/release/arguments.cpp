/*
 * Turns the words after a command's name into named values, flags and positional arguments, guided
 * by that command's CommandSyntax table, and prints the help text from the same table.
 * parse_arguments walks the words once from left to right and returns at the first error; the
 * positional count is checked only after the walk. Callers then ask the result for an option by
 * its dashed name.
 */
#include "arguments.h"

#include <algorithm>

namespace tw::release {

// std::nullopt means the option was not given; "--name=" gives an empty string instead.
std::optional<std::string> Arguments::value(std::string_view name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

bool Arguments::flag(std::string_view name) const { return flags.contains(name); }

Result<Arguments> parse_arguments(std::span<const std::string_view> args, const CommandSyntax& syntax) {
  Arguments out;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is positional here, and after "--" so is every word, even "--help".
    if (options_ended || !arg.starts_with("-") || arg == "-") {
      out.positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // The walk goes on after help, so an unknown option later on the line is still an error.
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (auto eq = arg.find('='); eq != std::string_view::npos && arg.starts_with("--")) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    auto option_it =
        std::find_if(syntax.options.begin(), syntax.options.end(), [&](const OptionSpec& o) { return o.name == name; });
    if (option_it == syntax.options.end())
      return fail(ErrorKind::invalid_argument, "unknown option \"" + std::string(name) + "\"");
    if (option_it->value_name.empty()) {
      if (inline_value) return fail(ErrorKind::invalid_argument, std::string(name) + " takes no value");
      if (!out.flags.emplace(name).second)
        return fail(ErrorKind::invalid_argument, std::string(name) + " is given twice");
      continue;
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // The next word is taken whatever it looks like: "--notes --force" makes "--force" the
      // notes.
      value = args[++i];
    } else {
      return fail(ErrorKind::invalid_argument,
                  std::string(name) + " needs a value (" + std::string(option_it->value_name) + ")");
    }
    if (!out.values.emplace(std::string(name), std::string(value)).second)
      return fail(ErrorKind::invalid_argument, std::string(name) + " is given twice");
  }
  if (out.help) return out;
  if (out.positional.size() < syntax.min_positionals)
    return fail(ErrorKind::invalid_argument, "missing " + std::string(syntax.positionals));
  if (out.positional.size() > syntax.max_positionals)
    return fail(ErrorKind::invalid_argument, "unexpected argument \"" + out.positional[syntax.max_positionals] + "\"");
  return out;
}

std::string command_help(std::string_view program, const CommandSyntax& syntax) {
  std::string text = "Usage: " + std::string(program) + " " + std::string(syntax.name) + " [OPTIONS]";
  if (!syntax.positionals.empty()) text += " " + std::string(syntax.positionals);
  text += "\n\n" + std::string(syntax.summary) + "\n\nOptions:\n";
  std::size_t width = 0;
  auto left = [](const OptionSpec& o) {
    return std::string(o.name) + (o.value_name.empty() ? "" : " " + std::string(o.value_name));
  };
  // The column is at least as wide as "-h, --help" (10), so the padding below cannot wrap around.
  // At width 10, "--url URL" (9) gets 10 - 9 + 2 = 3 blanks.
  for (const auto& o : syntax.options) width = std::max(width, left(o).size());
  width = std::max(width, std::string_view("-h, --help").size());
  for (const auto& o : syntax.options) {
    std::string l = left(o);
    text += "  " + l + std::string(width - l.size() + 2, ' ') + std::string(o.help) + "\n";
  }
  text += "  -h, --help" + std::string(width - 10 + 2, ' ') + "show this help\n";
  if (!syntax.description.empty()) text += "\n" + std::string(syntax.description);
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

}  // namespace tw::release
