// Prints the proxies the platform's lookup gives for an address, one a line,
// or "error: …". The lookup reads the process's environment and desktop
// settings once, so the test runs this tool once per configuration.
#include <cstdio>

#include "platform/proxy_lookup.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: proxy_lookup_tool URL\n");
    return 2;
  }
  auto proxies = tw::platform::lookup_proxies(argv[1]);
  if (!proxies) {
    std::printf("error: %s\n", proxies.error().message.c_str());
    return 0;
  }
  for (const auto& proxy : *proxies) std::printf("%s\n", proxy.c_str());
  return 0;
}
