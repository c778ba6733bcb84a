// Prints the script the client runs to write a progress line into the
// updating page, so that the page tests run the very same text.
//
//   progress_script PAGE_URL TEXT ANNOUNCE(0|1)
#include <cstdio>
#include <string>

#include "update/progress.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: progress_script PAGE_URL TEXT ANNOUNCE\n");
    return 2;
  }
  const std::string script =
      tw::update::progress_script(argv[1], tw::update::ProgressLine{argv[2], std::string(argv[3]) == "1"});
  std::fwrite(script.data(), 1, script.size(), stdout);
  return 0;
}
