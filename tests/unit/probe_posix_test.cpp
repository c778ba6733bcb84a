// The BSD-socket probe against listeners of its own on loopback only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/system_probe_run.h"
#include "connectivity/probe.h"
#include "connectivity/system_probe.h"
#include "platform/probe.h"

namespace tw::platform {
namespace {

using namespace std::chrono_literals;

// A TCP socket bound to a free loopback port; listening or not.
class LoopbackPort {
 public:
  // Does not throw: on any failure port_ stays 0 and ok() is false, so a test has to check ok()
  // before using the port. The port in the zeroed address is 0, which lets the system choose a
  // free one.
  LoopbackPort(int family, bool listening) : family_(family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
    // The order matters: bind() assigns the port, listen() runs only when asked for, and
    // getsockname() then overwrites storage with the address that was really assigned.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || (listening && ::listen(fd_, 16) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
      close();
      return;
    }
    // The port is stored in network byte order, and its field is read through the structure of the
    // family in use.
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  ~LoopbackPort() { close(); }
  // A copy would hold the same descriptor, and both destructors would close it.
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0 && port_ != 0; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string host() const { return family_ == AF_INET ? "127.0.0.1" : "::1"; }

 private:
  void close() {
    // The :: is needed, since plain close would name this method. Resetting fd_ afterwards keeps
    // the destructor from closing the descriptor again after a failed constructor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int family_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Uses EXPECT because ASSERT cannot leave a function that returns a value. On failure the caller
// gets an empty address, which connect_tcp refuses, so the test fails without reading a missing
// entry.
SocketAddress resolved_one(const std::string& host, std::uint16_t port) {
  auto list = resolve_tcp(host, port);
  EXPECT_TRUE(list) << list.error().message;
  if (!list || list->empty()) return {};
  return list->front();
}

TEST(PosixProbe, NumericLoopbackResolvesToItsOwnFamily) {
  auto v4 = resolve_tcp("127.0.0.1", 8443);
  ASSERT_TRUE(v4) << v4.error().message;
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ((*v4)[0].family, AddressFamily::ipv4);
  // Guards the copy below, which reads sizeof(sockaddr_in) bytes from the vector.
  ASSERT_EQ((*v4)[0].bytes.size(), sizeof(sockaddr_in));
  sockaddr_in in{};
  // Copied into a real structure, because a byte buffer gives no guarantee of the alignment that
  // sockaddr_in needs.
  std::memcpy(&in, (*v4)[0].bytes.data(), sizeof in);
  EXPECT_EQ(ntohs(in.sin_port), 8443);
  EXPECT_EQ(ntohl(in.sin_addr.s_addr), INADDR_LOOPBACK);

  auto v6 = resolve_tcp("::1", 443);
  ASSERT_TRUE(v6) << v6.error().message;
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ((*v6)[0].family, AddressFamily::ipv6);
  EXPECT_EQ((*v6)[0].bytes.size(), sizeof(sockaddr_in6));
}

TEST(PosixProbe, BadHostNamesAreRefusedBeforeTheResolver) {
  using namespace std::string_literals;
  // The s suffix keeps the characters behind the embedded NUL. Passed on as a C string, the second
  // name would end at the NUL and resolve as plain 127.0.0.1.
  for (const std::string& host : {""s, "127.0.0.1\0.evil.example"s}) {
    SCOPED_TRACE(testing::PrintToString(host));
    auto list = resolve_tcp(host, 443);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind, ErrorKind::invalid_argument);
  }
}

TEST(PosixProbe, ListeningPortConnectsClosedPortFails) {
  // IPv4 comes first on purpose: the skip below leaves the whole test, and by then the IPv4 checks
  // have run.
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    LoopbackPort open(family, true);
    if (!open.ok()) {
      ASSERT_EQ(family, AF_INET6) << "IPv4 loopback must be available";
      GTEST_SKIP() << "no IPv6 loopback here";
    }
    auto reached = connect_tcp(resolved_one(open.host(), open.port()), 6s);
    EXPECT_TRUE(reached) << reached.error().message;

    // Bound but not listening: the port is ours and refuses connections.
    LoopbackPort closed(family, false);
    // No skip here: a listener of this family was opened just above, so loopback is known to work.
    ASSERT_TRUE(closed.ok());
    auto refused = connect_tcp(resolved_one(closed.host(), closed.port()), 6s);
    ASSERT_FALSE(refused);
    // A refused connection is reported as a network error, unlike a bad host name, which is an
    // invalid argument.
    EXPECT_EQ(refused.error().kind, ErrorKind::network);
  }
}

TEST(PosixProbe, AddressesThatAreNotIpAreNeverConnected) {
  // The listener stays open through all the rows, so a row that carries its real address would
  // connect if the mismatch went unnoticed.
  LoopbackPort open(AF_INET, true);
  ASSERT_TRUE(open.ok());
  const SocketAddress good = resolved_one("127.0.0.1", open.port());
  ASSERT_EQ(good.family, AddressFamily::ipv4);

  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  std::strcpy(local.sun_path, "/tmp/tw-not-a-tcp-peer");
  const auto* local_bytes = reinterpret_cast<const std::uint8_t*>(&local);

  SocketAddress wrong_family_field = good;
  const sa_family_t unix_family = AF_UNIX;
  // Changes only the family inside the raw bytes; the separate family tag still says IPv4 and the
  // length still fits.
  std::memcpy(wrong_family_field.bytes.data() + offsetof(sockaddr_in, sin_family), &unix_family, sizeof unix_family);
  SocketAddress truncated = good;
  truncated.bytes.pop_back();
  SocketAddress padded = good;
  padded.bytes.push_back(0);

  // An address has to agree in three places: the tag, the exact length for that tag, and the
  // family inside the bytes. Each row breaks at least one of them. One byte too few or too many is
  // enough, and 100,000 bytes must be refused as well and not copied into a fixed-size structure.
  const std::pair<const char*, SocketAddress> rows[] = {
      {"empty", SocketAddress{}},
      {"other family", SocketAddress{AddressFamily::other, good.bytes}},
      {"local socket marked other", SocketAddress{AddressFamily::other, {local_bytes, local_bytes + sizeof local}}},
      {"local socket marked IPv4", SocketAddress{AddressFamily::ipv4, {local_bytes, local_bytes + sizeof local}}},
      {"IPv4 bytes marked IPv6", SocketAddress{AddressFamily::ipv6, good.bytes}},
      {"family field disagrees", wrong_family_field},
      {"truncated", truncated},
      {"padded", padded},
      {"huge", SocketAddress{AddressFamily::ipv4, std::vector<std::uint8_t>(100000, 2)}},
  };
  for (const auto& [what, address] : rows) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(connect_tcp(address, 6s));
  }
  // The counterpart to the rows: the unchanged address still connects, so the refusals were not
  // caused by a dead listener.
  EXPECT_TRUE(connect_tcp(good, 6s));
}

using test::ProbeOutcome;

// The third argument is the page the probe should navigate to when the host cannot be reached; the
// outcome lists the navigations that took place.
ProbeOutcome probe_loopback(const std::string& host, std::uint16_t port) {
  return test::run_system_probe(host, port, "tidewise://tidewise.localhost/offline/index.html");
}

TEST(PosixProbe, WholeProbeOnLoopback) {
  LoopbackPort open(AF_INET, true);
  ASSERT_TRUE(open.ok());
  auto reached = probe_loopback("127.0.0.1", open.port());
  // A reachable host leaves the window where it is.
  EXPECT_TRUE(reached.navigations.empty());
  EXPECT_FALSE(reached.in_flight_after);

  LoopbackPort closed(AF_INET, false);
  ASSERT_TRUE(closed.ok());
  auto lost = probe_loopback("127.0.0.1", closed.port());
  // Exactly one navigation, to the offline page: the comparison covers the whole list, so a
  // repeated one would fail too.
  EXPECT_EQ(lost.navigations, std::vector<std::string>{"tidewise://tidewise.localhost/offline/index.html"});
  // The in-flight mark is cleared after a failure just as after a success; if it stayed set, the
  // probe would still count as running.
  EXPECT_FALSE(lost.in_flight_after);
}

}  // namespace
}  // namespace tw::platform
