// The Winsock probe against listeners of its own on loopback only.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/system_probe_run.h"
#include "connectivity/probe.h"
#include "connectivity/system_probe.h"
#include "platform/probe.h"
#include "under_wine.h"

namespace tw::platform {
namespace {

using namespace std::chrono_literals;

// Winsock calls fail until WSAStartup has succeeded in the process, so each test starts it and
// balances that with one cleanup. A test's own sockets are locals of its body and are closed
// before TearDown runs.
class Winsock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data_), 0); }
  void TearDown() override { WSACleanup(); }

 private:
  WSADATA data_{};
};

// A TCP socket bound to a free loopback port; listening or not.
class LoopbackPort {
 public:
  // Failure is not thrown but left for ok() to report, because a missing address family is a
  // normal result on some machines and the tests decide whether to skip or fail.
  LoopbackPort(int family, bool listening, int backlog = SOMAXCONN) : family_(family) {
    socket_ = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) return;
    // SOCKADDR_STORAGE is large and aligned enough for both families. Its zeroed port makes bind
    // choose a free one, so tests never collide on a fixed number.
    SOCKADDR_STORAGE storage{};
    int length = 0;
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
    // The order matters: a socket must be bound before it listens, and getsockname can report the
    // chosen port only after bind. It overwrites the storage with the real address, from which the
    // port is read below.
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        (listening && ::listen(socket_, backlog) != 0) ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
      close();
      return;
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  ~LoopbackPort() { close(); }
  // A copy would own the same handle, and the second destructor would close a socket that is
  // already gone or whose number has been reused.
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  // Both parts are needed, since the port stays 0 until every setup step has succeeded.
  [[nodiscard]] bool ok() const { return socket_ != INVALID_SOCKET && port_ != 0; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string host() const { return family_ == AF_INET ? "127.0.0.1" : "::1"; }

 private:
  // Runs both on a failed setup and from the destructor. Resetting the handle makes the second
  // call do nothing.
  void close() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  int family_;
  SOCKET socket_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

// Turns a numeric host into the one address the connect tests need. ASSERT cannot be used in a
// function that returns a value, so a failure is recorded and an empty address returned, which the
// connect tests then see as unusable.
SocketAddress resolved_one(const std::string& host, std::uint16_t port) {
  auto list = resolve_tcp(host, port);
  EXPECT_TRUE(list) << list.error().message;
  if (!list || list->empty()) return {};
  return list->front();
}

using WinsockProbe = Winsock;

TEST_F(WinsockProbe, NumericLoopbackResolvesToItsOwnFamily) {
  auto v4 = resolve_tcp("127.0.0.1", 8443);
  ASSERT_TRUE(v4) << v4.error().message;
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ((*v4)[0].family, AddressFamily::ipv4);
  // The bytes are a raw socket address, so their size must match the structure exactly before they
  // are copied. They are copied and not cast because a byte vector promises no suitable alignment.
  ASSERT_EQ((*v4)[0].bytes.size(), sizeof(sockaddr_in));
  sockaddr_in in{};
  std::memcpy(&in, (*v4)[0].bytes.data(), sizeof in);
  EXPECT_EQ(ntohs(in.sin_port), 8443);
  EXPECT_EQ(ntohl(in.sin_addr.s_addr), INADDR_LOOPBACK);

  auto v6 = resolve_tcp("::1", 443);
  ASSERT_TRUE(v6) << v6.error().message;
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ((*v6)[0].family, AddressFamily::ipv6);
  ASSERT_EQ((*v6)[0].bytes.size(), sizeof(sockaddr_in6));
  sockaddr_in6 in6{};
  std::memcpy(&in6, (*v6)[0].bytes.data(), sizeof in6);
  EXPECT_EQ(ntohs(in6.sin6_port), 443);
}

TEST_F(WinsockProbe, LocalhostResolvesToLoopback) {
  auto list = resolve_tcp("localhost", 443);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_FALSE(list->empty());
  // How many addresses come back and in which order depends on the machine, so only their families
  // are checked.
  for (const auto& address : *list) EXPECT_NE(address.family, AddressFamily::other);
}

TEST_F(WinsockProbe, BadHostNamesAreRefusedBeforeTheResolver) {
  using namespace std::string_literals;
  for (const std::string& host : {""s, "127.0.0.1\0.evil.example"s, "\xff\xfe"s}) {
    SCOPED_TRACE(testing::PrintToString(host));
    auto list = resolve_tcp(host, 443);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind, ErrorKind::invalid_argument);
  }
}

TEST_F(WinsockProbe, ListeningPortConnectsClosedPortFails) {
  // IPv4 goes first because GTEST_SKIP leaves the whole test: a machine without IPv6 has then
  // already run the IPv4 half.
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
    // The socket stays bound during the attempt, so no other program can take the port and answer
    // in its place.
    ASSERT_TRUE(closed.ok());
    auto refused = connect_tcp(resolved_one(closed.host(), closed.port()), 6s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::network);
    EXPECT_NE(refused.error().message.find("10061"), std::string::npos) << refused.error().message;  // WSAECONNREFUSED
  }
}

TEST_F(WinsockProbe, AddressesThatAreNotIpAreNeverConnected) {
  LoopbackPort open(AF_INET, true);
  ASSERT_TRUE(open.ok());
  // The address points at a live listener, so a damaged copy that slipped past the checks could
  // really connect and be noticed.
  const SocketAddress good = resolved_one("127.0.0.1", open.port());
  ASSERT_EQ(good.family, AddressFamily::ipv4);

  // Only the family inside the raw bytes changes here, while the outer field still says IPv4. This
  // catches a check that trusts the outer field alone.
  SocketAddress wrong_family_field = good;
  const ADDRESS_FAMILY other = AF_UNIX;
  std::memcpy(wrong_family_field.bytes.data() + offsetof(sockaddr_in, sin_family), &other, sizeof other);
  // An IPv4 socket address is 16 bytes long, so these two copies have 15 and 17. The size must
  // match exactly and not merely be large enough.
  SocketAddress truncated = good;
  truncated.bytes.pop_back();
  SocketAddress padded = good;
  padded.bytes.push_back(0);

  const std::pair<const char*, SocketAddress> rows[] = {
      {"empty", SocketAddress{}},
      {"other family", SocketAddress{AddressFamily::other, good.bytes}},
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
  // The untouched address still connects, so the rows above failed because of their contents and
  // not because the listener was gone.
  EXPECT_TRUE(connect_tcp(good, 6s));
}

TEST_F(WinsockProbe, AConnectThatGetsNoAnswerTimesOut) {
  // A listener that accepts nothing, with its queue filled: Linux, under
  // wine, drops further connection requests unanswered.
  if (!test_support::running_under_wine()) GTEST_SKIP() << "Windows refuses connections past a full queue";
  LoopbackPort full(AF_INET, true, 1);
  ASSERT_TRUE(full.ok());
  const SocketAddress address = resolved_one("127.0.0.1", full.port());
  std::vector<SOCKET> queued;
  // Eight attempts are well past a backlog of 1. The sockets are non-blocking, so connect returns
  // at once and the loop does not hang on the attempts that get no answer.
  for (int i = 0; i < 8; ++i) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    ::connect(s, reinterpret_cast<const sockaddr*>(address.bytes.data()), static_cast<int>(address.bytes.size()));
    queued.push_back(s);
  }
  Sleep(200);  // let the queued handshakes settle
  // The limit is far below the system's own connect timeout, so the exact message checked below
  // can only come from the limit passed in.
  auto answer = connect_tcp(address, 300ms);
  // Closed before the assertions, because a failing ASSERT returns from the test at once and would
  // leave these handles open.
  for (SOCKET s : queued) closesocket(s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::network);
  EXPECT_EQ(answer.error().message, "connect timed out");
}

using test::ProbeOutcome;

// Runs the whole probe with a fixed offline page address, so that a lost site can be recognised by
// a navigation to exactly that address.
ProbeOutcome probe_loopback(const std::string& host, std::uint16_t port) {
  return test::run_system_probe(host, port, "http://tidewise.localhost/offline/index.html");
}

TEST_F(WinsockProbe, WholeProbeReachableSiteLeavesTheWindowLostSiteShowsTheOfflinePage) {
  LoopbackPort open(AF_INET, true);
  ASSERT_TRUE(open.ok());
  auto reached = probe_loopback("127.0.0.1", open.port());
  // An empty list means the window was left where it was. The in-flight flag must be clear in both
  // outcomes, so a probe that failed also counts as finished.
  EXPECT_TRUE(reached.navigations.empty());
  EXPECT_FALSE(reached.in_flight_after);

  LoopbackPort closed(AF_INET, false);
  ASSERT_TRUE(closed.ok());
  auto lost = probe_loopback("127.0.0.1", closed.port());
  EXPECT_EQ(lost.navigations, std::vector<std::string>{"http://tidewise.localhost/offline/index.html"});
  EXPECT_FALSE(lost.in_flight_after);
}

}  // namespace
}  // namespace tw::platform
