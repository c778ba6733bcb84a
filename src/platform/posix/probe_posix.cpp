/*
 * Turns a host name into TCP addresses and tests whether an address accepts a connection within a
 * time limit. A caller resolves first and then hands over one address per connect attempt; the two
 * steps share no state. The socket lives only inside connect_tcp and is closed on return, so
 * success says the connection came up and leaves nothing open. Failed lookups, refused connects
 * and timeouts are reported as network errors, while failing local socket calls are reported as io
 * errors.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/posix/file_descriptor.h"
#include "platform/probe.h"
#include "platform/socket_address_list.h"

namespace tw::platform {
namespace {

using Socket = platform::posix::FileDescriptor;

// unique_ptr skips its deleter for a null pointer, so a lookup that produced no list frees
// nothing.
struct FreeAddrInfo {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, FreeAddrInfo>;

std::string errno_text(std::string_view what, int error) { return std::string(what) + ": " + std::strerror(error); }

// Changes only O_NONBLOCK and keeps the other status flags.
bool set_non_blocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

// Waits for a started connect to finish. On Linux a refused or unreachable
// connect is reported writable *and* with an error condition, so readiness
// alone proves nothing: the socket's pending error decides in every case.
Result<void> wait_for_connect(int fd, std::chrono::milliseconds timeout) {
  // A fixed end point keeps signals from extending the wait: with a timeout of 3000 ms and an
  // interrupt after 1200, the next poll gets about 1800.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
  for (;;) {
    // Rounding up turns 0.4 ms into 1, where 0 would make poll return at once and report a timeout
    // early. The floor of 0 matters because a negative timeout makes poll wait without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready > 0) break;
    if (ready == 0) return fail(ErrorKind::network, "connect timed out");
    if (errno != EINTR) return fail(ErrorKind::io, errno_text("poll", errno));
  }
  if ((entry.revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
    return fail(ErrorKind::io, "poll reported no connect result");
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
    return fail(ErrorKind::io, errno_text("reading the socket error", errno));
  if (pending != 0) return fail(ErrorKind::network, errno_text("connect", pending));
  return {};
}

}  // namespace

Result<std::vector<SocketAddress>> resolve_tcp(std::string_view host, std::uint16_t port) {
  const std::string host_text(host);
  // c_str() would end at an embedded NUL, and a shorter name than the one given would be looked
  // up.
  if (host_text.empty() || host_text.find('\0') != std::string::npos)
    return fail(ErrorKind::invalid_argument, "host name to resolve is empty or holds a NUL");
  const std::string service = std::to_string(port);
  // AF_UNSPEC asks for IPv4 and IPv6 alike. AI_NUMERICSERV fits the port, which is passed as
  // digits, and avoids a service name lookup.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const int status = ::getaddrinfo(host_text.c_str(), service.c_str(), &hints, &raw);
  AddrInfoList list(raw);
  if (status != 0) {
    // For EAI_SYSTEM the reason is in errno, so it is saved before the message is built.
    const int error = errno;
    return fail(ErrorKind::network, "resolving " + host_text + ": " +
                                        (status == EAI_SYSTEM ? std::strerror(error) : ::gai_strerror(status)));
  }
  return socket_addresses(list.get());
}

Result<void> connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout) {
  sockaddr_storage storage{};
  auto family = checked_socket_address<sockaddr_in, sockaddr_in6>(address, storage);
  if (!family) return std::unexpected(family.error());
  const auto length = static_cast<socklen_t>(address.bytes.size());

  Socket socket(::socket(*family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (socket.get() < 0) return fail(ErrorKind::io, errno_text("creating a socket", errno));
  if (!set_non_blocking(socket.get(), true)) return fail(ErrorKind::io, errno_text("non-blocking mode", errno));
  const int connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&storage), length);
  // Saved at once, because the fcntl calls that follow may overwrite errno.
  const int connect_error = errno;
  if (!set_non_blocking(socket.get(), false)) return fail(ErrorKind::io, errno_text("blocking mode", errno));
  // A connect can finish immediately, as may happen with a local address; then there is nothing to
  // wait for.
  if (connected == 0) return {};
  // EINTR leaves a non-blocking connect going on in the background, like EINPROGRESS.
  if (connect_error != EINPROGRESS && connect_error != EINTR)
    return fail(ErrorKind::network, errno_text("connect", connect_error));
  return wait_for_connect(socket.get(), timeout);
}

}  // namespace tw::platform
