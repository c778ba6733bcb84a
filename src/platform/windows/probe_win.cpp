// Name resolution and a bare TCP connect with Winsock, for the connectivity
// probe.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "platform/probe.h"
#include "platform/socket_address_list.h"
#include "platform/windows/text_win.h"

namespace tw::platform {
namespace {

// Winsock for the length of a scope. WSAStartup counts its callers, so each
// operation can hold its own.
class WinsockSession {
 public:
  WinsockSession() : started_(WSAStartup(MAKEWORD(2, 2), &data_) == 0) {}
  ~WinsockSession() {
    // Only a successful WSAStartup may be paired with WSACleanup.
    if (started_) WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  [[nodiscard]] bool started() const { return started_; }

 private:
  // Must stay declared before `started_`: members are initialized in this order, and WSAStartup
  // writes into `data_` while `started_` is being initialized.
  WSADATA data_{};
  bool started_;
};

// Closes its socket at the end of the scope. The empty value is INVALID_SOCKET, not 0, so the
// pointer-like handle wrappers do not fit here.
class Socket {
 public:
  explicit Socket(SOCKET socket) : socket_(socket) {}
  ~Socket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

struct AddrInfoDeleter {
  void operator()(ADDRINFOW* list) const noexcept { FreeAddrInfoW(list); }
};
using AddrInfoList = std::unique_ptr<ADDRINFOW, AddrInfoDeleter>;

std::string winsock_text(std::string_view what, int error) {
  return std::string(what) + ": " + windows::system_error_text(static_cast<DWORD>(error));
}

bool set_non_blocking(SOCKET socket, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(socket, FIONBIO, &mode) == 0;
}

// Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs. A negative
// timeout becomes 0, which makes select only poll; the upper bound keeps the seconds within a
// 32-bit long.
timeval to_timeval(std::chrono::milliseconds timeout) {
  const auto ms =
      std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, static_cast<long long>(INT_MAX) * 1000);
  timeval tv{};
  tv.tv_sec = static_cast<long>(ms / 1000);
  tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
  return tv;
}

// Waits for a started connect to finish. Winsock reports a finished connect
// as writable, and a failed one in the except set, with the reason as the
// socket's pending error.
Result<void> wait_for_connect(SOCKET socket, std::chrono::milliseconds timeout) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  timeval tv = to_timeval(timeout);
  const int ready = select(0, nullptr, &writable, &failed, &tv);  // the first argument is ignored
  // 0 means that neither set had an event before the time ran out. This is a network error,
  // whereas a failure of select itself is an io error.
  if (ready == 0) return fail(ErrorKind::network, "connect timed out");
  if (ready == SOCKET_ERROR) return fail(ErrorKind::io, winsock_text("select", WSAGetLastError()));
  if (FD_ISSET(socket, &writable)) return {};
  if (!FD_ISSET(socket, &failed)) return fail(ErrorKind::io, "select reported no connect result");
  int pending = 0;
  int length = sizeof pending;
  // The reason comes from the socket, not from WSAGetLastError, which only tells why a call such
  // as this one failed.
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) != 0)
    return fail(ErrorKind::io, winsock_text("reading the socket error", WSAGetLastError()));
  if (pending != 0) return fail(ErrorKind::network, winsock_text("connect", pending));
  return {};
}

}  // namespace

Result<std::vector<SocketAddress>> resolve_tcp(std::string_view host, std::uint16_t port) {
  // The name is later passed as a NUL-terminated string, so an embedded NUL would silently shorten
  // it: "a", NUL, "b" would be looked up as "a".
  if (host.empty() || host.find('\0') != std::string_view::npos)
    return fail(ErrorKind::invalid_argument, "host name to resolve is empty or holds a NUL");
  const auto wide_host = windows::wide_from_utf8(host);
  if (!wide_host) return fail(ErrorKind::invalid_argument, "host name to resolve is not UTF-8");
  const std::wstring service = std::to_wstring(port);

  const WinsockSession winsock;
  if (!winsock.started()) return fail(ErrorKind::io, "Winsock could not be started");
  ADDRINFOW hints{};
  // Asks for IPv4 and IPv6 alike. Fixing the socket type and protocol keeps an address from being
  // listed again for other kinds of socket.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* raw = nullptr;
  const int status = GetAddrInfoW(wide_host->c_str(), service.c_str(), &hints, &raw);
  // Owned before the status is checked, so no return path leaks the list. After a failure `raw` is
  // null and nothing is freed.
  const AddrInfoList list(raw);
  if (status != 0) return fail(ErrorKind::network, winsock_text("resolving " + std::string(host), status));

  // The list is freed when this function returns, after the conversion has read it.
  return socket_addresses(list.get());
}

Result<void> connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout) {
  SOCKADDR_STORAGE storage{};
  // The address is checked and copied into aligned storage before Winsock is started, so a
  // malformed one costs no socket.
  auto family = checked_socket_address<sockaddr_in, sockaddr_in6>(address, storage);
  if (!family) return std::unexpected(family.error());
  const int length = static_cast<int>(address.bytes.size());

  // Declared before the socket so that it is destroyed after it: closesocket must run while
  // Winsock is still started.
  const WinsockSession winsock;
  if (!winsock.started()) return fail(ErrorKind::io, "Winsock could not be started");
  // Not inherited: an installer started later must not hold the probe's socket.
  const Socket socket(
      WSASocketW(*family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (socket.get() == INVALID_SOCKET) return fail(ErrorKind::io, winsock_text("creating a socket", WSAGetLastError()));
  // A blocking connect would wait for the system's own limit; in this mode it returns at once and
  // `timeout` can apply.
  if (!set_non_blocking(socket.get(), true))
    return fail(ErrorKind::io, winsock_text("non-blocking mode", WSAGetLastError()));
  const int connected = connect(socket.get(), reinterpret_cast<const sockaddr*>(&storage), length);
  // Saved right away, because the next Winsock call may replace the last error.
  const int connect_error = connected == 0 ? 0 : WSAGetLastError();
  if (!set_non_blocking(socket.get(), false))
    return fail(ErrorKind::io, winsock_text("blocking mode", WSAGetLastError()));
  if (connected == 0) return {};
  // WSAEWOULDBLOCK only means that the connect is under way. Another code is a final failure, and
  // there is nothing to wait for.
  if (connect_error != WSAEWOULDBLOCK) return fail(ErrorKind::network, winsock_text("connect", connect_error));
  // The timeout covers this wait. Whatever the outcome, the socket is closed on return; only the
  // result is kept.
  return wait_for_connect(socket.get(), timeout);
}

}  // namespace tw::platform
