#include "arguments.h"

#include <algorithm>

namespace tw::release {

std::optional<std::string> Arguments::value(std::string_view name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

bool Arguments::flag(std::string_view name) const { return flags.contains(name); }

Result<Arguments> parse_arguments(std::span<const std::string_view> args, const CommandSpec& spec) {
  Arguments out;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (options_ended || !arg.starts_with("-") || arg == "-") {
      out.positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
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
    auto spec_it =
        std::find_if(spec.options.begin(), spec.options.end(), [&](const OptionSpec& o) { return o.name == name; });
    if (spec_it == spec.options.end())
      return fail(ErrorKind::invalid_argument, "unknown option \"" + std::string(name) + "\"");
    if (spec_it->value_name.empty()) {
      if (inline_value) return fail(ErrorKind::invalid_argument, std::string(name) + " takes no value");
      if (!out.flags.emplace(name).second)
        return fail(ErrorKind::invalid_argument, std::string(name) + " is given twice");
      continue;
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fail(ErrorKind::invalid_argument,
                  std::string(name) + " needs a value (" + std::string(spec_it->value_name) + ")");
    }
    if (!out.values.emplace(std::string(name), std::string(value)).second)
      return fail(ErrorKind::invalid_argument, std::string(name) + " is given twice");
  }
  if (out.help) return out;
  if (out.positional.size() < spec.min_positionals)
    return fail(ErrorKind::invalid_argument, "missing " + std::string(spec.positionals));
  if (out.positional.size() > spec.max_positionals)
    return fail(ErrorKind::invalid_argument, "unexpected argument \"" + out.positional[spec.max_positionals] + "\"");
  return out;
}

std::string command_help(std::string_view program, const CommandSpec& spec) {
  std::string text = "Usage: " + std::string(program) + " " + std::string(spec.name) + " [OPTIONS]";
  if (!spec.positionals.empty()) text += " " + std::string(spec.positionals);
  text += "\n\n" + std::string(spec.summary) + "\n\nOptions:\n";
  std::size_t width = 0;
  auto left = [](const OptionSpec& o) {
    return std::string(o.name) + (o.value_name.empty() ? "" : " " + std::string(o.value_name));
  };
  for (const auto& o : spec.options) width = std::max(width, left(o).size());
  width = std::max(width, std::string_view("-h, --help").size());
  for (const auto& o : spec.options) {
    std::string l = left(o);
    text += "  " + l + std::string(width - l.size() + 2, ' ') + std::string(o.help) + "\n";
  }
  text += "  -h, --help" + std::string(width - 10 + 2, ' ') + "show this help\n";
  if (!spec.description.empty()) text += "\n" + std::string(spec.description);
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

}  // namespace tw::release
