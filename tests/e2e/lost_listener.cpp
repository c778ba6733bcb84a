// A service whose link is lost, for the end-to-end tests: for each address
// given, a TCP listener with an accept queue of one, filled by a connection
// of its own that is never accepted. The kernel then drops every further
// handshake, so connects hang as they do when a ship's link goes down.
// Prints "ready" once every queue is full; runs until it is killed.
//
//   lost_listener PORT ADDRESS...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "lost_listener: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_storage address_of(const char* text, int port, socklen_t& length) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    errno = EINVAL;
    die(std::string("not an address: ") + text);
  }
  return storage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: lost_listener PORT ADDRESS...\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  std::vector<int> kept;
  for (int i = 2; i < argc; ++i) {
    socklen_t length = 0;
    const sockaddr_storage address = address_of(argv[i], port, length);
    const int listener = socket(address.ss_family, SOCK_STREAM, 0);
    if (listener < 0) die("socket");
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0) die(std::string("bind ") + argv[i]);
    if (listen(listener, 0) != 0) die("listen");
    // The one connection the queue holds, never accepted.
    const int parked = socket(address.ss_family, SOCK_STREAM, 0);
    if (parked < 0) die("socket");
    if (connect(parked, reinterpret_cast<const sockaddr*>(&address), length) != 0) die("connect");
    kept.push_back(listener);
    kept.push_back(parked);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
