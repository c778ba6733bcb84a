// tide-wise-release: see commands.h.
#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include "commands.h"

int main(int argc, char** argv) {
  try {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    return tw::release::run_release_tool(args);
  } catch (const std::exception& e) {
    // Only running out of memory throws in the tool's own code.
    std::fprintf(stderr, "%s: error: %s\n", tw::release::program_name.data(), e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: error: unexpected failure\n", tw::release::program_name.data());
  }
  return tw::release::exit_failed;
}
