// lookup_proxies against the current user's real proxy settings: each case
// sets them, reads them back through WinHTTP as the program does, and puts
// the user's own settings back afterwards. A PAC script is served by the test
// on loopback; nothing here leaves this machine.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/proxy_lookup.h"
#include "under_wine.h"

namespace tw::platform {
namespace {

// The LAN settings of Internet Options.
struct Settings {
  DWORD flags = PROXY_TYPE_DIRECT;  // PROXY_TYPE_*
  std::wstring proxy;
  std::wstring bypass;
  // Takes effect only while flags holds PROXY_TYPE_AUTO_PROXY_URL.
  std::wstring auto_config_url;
};

// WinINet writes the LAN settings to the registry value WinHTTP reads them
// from on Windows. Wine's WinINet (8.0) keeps them elsewhere, where its WinHTTP
// does not look, so under wine the test also writes that value, in the layout
// WinINet gives it: version, change counter, flags, then the proxy list, the
// bypass list and the PAC address, each a length and its ANSI bytes.
constexpr wchar_t connections_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t lan_settings_value[] = L"DefaultConnectionSettings";

// The first call passes no buffer and yields only the size; the second fills the vector and
// reports the bytes it stored, hence the resize. If either call fails the result is empty, which
// write_lan_settings_value() takes as "no such value".
std::optional<std::vector<BYTE>> read_lan_settings_value() {
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, connections_key, lan_settings_value, RRF_RT_REG_BINARY, nullptr, nullptr,
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::vector<BYTE> bytes(size);
  if (RegGetValueW(HKEY_CURRENT_USER, connections_key, lan_settings_value, RRF_RT_REG_BINARY, nullptr, bytes.data(),
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  bytes.resize(size);
  return bytes;
}

// Takes what read_lan_settings_value() returned: bytes are stored as they are, and an empty
// optional deletes the value, so a user who had none ends with none. A value that is already
// missing counts as deleted.
bool write_lan_settings_value(const std::optional<std::vector<BYTE>>& bytes) {
  if (!bytes) {
    const LSTATUS deleted = RegDeleteKeyValueW(HKEY_CURRENT_USER, connections_key, lan_settings_value);
    return deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND;
  }
  return RegSetKeyValueW(HKEY_CURRENT_USER, connections_key, lan_settings_value, REG_BINARY, bytes->data(),
                         static_cast<DWORD>(bytes->size())) == ERROR_SUCCESS;
}

// Numbers are four bytes each, lowest byte first. With all three texts empty the result is three
// numbers and three zero lengths, 24 bytes, plus the 32 zero bytes at the end: 56.
std::vector<BYTE> lan_settings_bytes(const Settings& settings) {
  std::vector<BYTE> bytes;
  const auto put_number = [&bytes](DWORD value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<BYTE>(value >> shift));
  };
  const auto put_text = [&](const std::wstring& text) {
    put_number(static_cast<DWORD>(text.size()));
    for (wchar_t c : text) bytes.push_back(static_cast<BYTE>(c));  // ASCII only here
  };
  put_number(0x46);
  put_number(1);
  put_number(settings.flags);
  put_text(settings.proxy);
  put_text(settings.bypass);
  put_text(settings.auto_config_url);
  bytes.resize(bytes.size() + 32, 0);  // auto-detection's state: none
  return bytes;
}

// The current user's LAN proxy settings, changed through WinINet for one test
// and put back when it ends.
class UserProxySettings {
 public:
  // Reads all four options because set() writes all four; one left out here could not be put back.
  // Nothing is changed yet.
  UserProxySettings() {
    INTERNET_PER_CONN_OPTIONW options[4]{};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    // The connection name stays null, which addresses the LAN settings and not those of a dial-up
    // connection.
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.dwOptionCount = 4;
    list.pOptions = options;
    DWORD size = sizeof list;
    saved_ok_ = InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size) != FALSE;
    if (saved_ok_) {
      saved_.flags = options[0].Value.dwValue;
      saved_.proxy = take(options[1].Value.pszValue);
      saved_.bypass = take(options[2].Value.pszValue);
      saved_.auto_config_url = take(options[3].Value.pszValue);
    }
    // Has to be read before the first set(), which under wine replaces this value.
    if (test_support::running_under_wine()) saved_value_ = read_lan_settings_value();
  }
  ~UserProxySettings() {
    if (saved_ok_) {
      // Passes false because the registry value is not to be rebuilt from saved_: the bytes kept
      // in saved_value_ go back below exactly as they were, with the parts that Settings does not
      // hold.
      EXPECT_TRUE(set(saved_, false)) << "the user's proxy settings could not be put back";
    }
    if (test_support::running_under_wine()) {
      EXPECT_TRUE(write_lan_settings_value(saved_value_));
    }
  }
  UserProxySettings(const UserProxySettings&) = delete;
  UserProxySettings& operator=(const UserProxySettings&) = delete;

  // To be checked before set(): when the settings could not be read, the destructor has nothing to
  // give back to WinINet.
  [[nodiscard]] bool saved() const { return saved_ok_; }

  // True when WinINet took the settings and, under wine with write_value, the registry value was
  // written as well.
  [[nodiscard]] bool set(const Settings& settings, bool write_value = true) {
    // The options want pointers to writable text, so copies are handed over; they must live until
    // InternetSetOptionW returns. An empty text goes in as an empty string, not as null, and so
    // replaces what the previous case had set.
    std::wstring proxy = settings.proxy, bypass = settings.bypass, auto_config_url = settings.auto_config_url;
    INTERNET_PER_CONN_OPTIONW options[4]{};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[0].Value.dwValue = settings.flags;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[1].Value.pszValue = proxy.data();
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[2].Value.pszValue = bypass.data();
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    options[3].Value.pszValue = auto_config_url.data();
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.dwOptionCount = 4;
    list.pOptions = options;
    if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list)) return false;
    // Announces the change and has WinINet read the settings again. The outcome of these two calls
    // does not affect the result.
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    if (write_value && test_support::running_under_wine())
      return write_lan_settings_value(lan_settings_bytes(settings));
    return true;
  }

 private:
  // Copies a string that the query allocated and frees it, which WinINet leaves to the caller, so
  // a pointer may pass through here only once. An option without text comes as null and becomes an
  // empty string.
  static std::wstring take(wchar_t* text) {
    std::wstring copy = text ? text : L"";
    if (text) GlobalFree(text);
    return copy;
  }

  bool saved_ok_ = false;
  Settings saved_;
  // Stays empty outside wine, where the destructor does not use it.
  std::optional<std::vector<BYTE>> saved_value_;
};

// An HTTP server on a loopback port of its own that answers every request
// with one PAC script.
class PacServer {
 public:
  // Returns early when a socket call fails, leaving port_ at 0 and thread_ not started; ok()
  // reports this and the destructor allows for it.
  explicit PacServer(std::string script) : script_(std::move(script)) {
    WSADATA data{};
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0, so bind() lets the system choose a free one; getsockname() then puts
    // the chosen port into address, from where url() gets it.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener_ == INVALID_SOCKET || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    // Started last, when script_ and listener_ have their final values: the thread reads both
    // without a lock, and neither changes until it has been joined.
    thread_ = std::thread([this] { serve(); });
  }
  ~PacServer() {
    if (thread_.joinable()) {
      // Must be set before the connection below is made. serve() looks at the flag only after
      // accept() returns; with the order reversed it could answer the connection as a request and
      // wait again, and join() would not return.
      stopping_ = true;
      // One more connection wakes the accepting thread, which then ends.
      SOCKET wake = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port_);
      ::connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof address);
      thread_.join();
      closesocket(wake);
    }
    // Closed only after the join, since the thread uses the listener until it ends.
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    if (started_) WSACleanup();
  }
  PacServer(const PacServer&) = delete;
  PacServer& operator=(const PacServer&) = delete;

  [[nodiscard]] bool ok() const { return port_ != 0; }
  [[nodiscard]] std::wstring url() const { return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/proxy.pac"; }

 private:
  // Runs on thread_ and takes one connection at a time until stopping_ is seen or accept() fails.
  void serve() {
    while (true) {
      const SOCKET client = ::accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET || stopping_) {
        if (client != INVALID_SOCKET) closesocket(client);
        return;
      }
      // The request's head, then the script.
      std::string request;
      char buffer[1024];
      // The head may arrive in pieces, so reading goes on to the blank line that ends it. The
      // limit is tested before each recv(), so request can reach 16383 + 1024 = 17407 bytes. A
      // client that stops sending early is answered all the same, and the request is not examined:
      // every path gets the script.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        const int got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
          std::to_string(script_.size()) + "\r\nConnection: close\r\n\r\n" + script_;
      ::send(client, answer.data(), static_cast<int>(answer.size()), 0);
      ::shutdown(client, SD_SEND);
      closesocket(client);
    }
  }

  std::string script_;
  bool started_ = false;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  // Atomic because the destructor sets it on one thread while serve() reads it on another.
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// A loopback address where nothing listens: a port bound and not listened on.
class RefusingPort {
 public:
  // The socket stays bound until the destructor runs, so the system does not hand the port to a
  // program that might listen there. As listen() is not called, connections to it are refused.
  RefusingPort() {
    WSADATA data{};
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (socket_ != INVALID_SOCKET && ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    if (started_) WSACleanup();
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  [[nodiscard]] bool ok() const { return port_ != 0; }
  [[nodiscard]] std::wstring url() const { return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/proxy.pac"; }

 private:
  bool started_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

using Proxies = std::vector<std::string>;
// The expected answer wherever no proxy is to be used.
const Proxies direct = {"direct://"};

struct Lookup {
  const char* url;
  Proxies proxies;
};

// A failed ASSERT leaves only this function: the remaining lookups of the case are skipped, but
// the caller goes on to its next case.
void expect_lookups(const std::vector<Lookup>& lookups) {
  for (const auto& [url, proxies] : lookups) {
    SCOPED_TRACE(url);
    const auto found = lookup_proxies(url);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, proxies);
  }
}

TEST(ProxyLookup, FixedProxiesAndTheirBypassList) {
  UserProxySettings user;
  // Stops before anything is changed if the user's settings could not be read and so could not be
  // restored.
  ASSERT_TRUE(user.saved());
  struct Case {
    const char* what;
    Settings settings;
    std::vector<Lookup> lookups;
  };
  const Case cases[] = {
      {"one proxy for every scheme",
       {PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, L"127.0.0.1:3128", L"<local>;*.internal", L""},
       {{"https://site.example/app/", {"http://127.0.0.1:3128"}},
        {"http://site.example/", {"http://127.0.0.1:3128"}},
        {"https://db.internal/x", direct},
        {"http://printer/", direct},
        {"https://localhost:47443/", direct},
        {"http://127.0.0.1:8080/", direct}}},
      {"a proxy per scheme, SOCKS for the rest",
       {PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, L"http=127.0.0.1:3128;https=127.0.0.1:3129 socks=127.0.0.1:1080",
        L"*.Internal:443", L""},
       {{"https://site.example/app/", {"http://127.0.0.1:3129"}},
        {"http://site.example/", {"http://127.0.0.1:3128"}},
        {"ftp://files.example/", {"socks4a://127.0.0.1:1080"}},
        {"https://db.internal/", direct},
        {"http://db.internal/", {"http://127.0.0.1:3128"}}}},
      {"a proxy named but not used",
       {PROXY_TYPE_DIRECT, L"127.0.0.1:3128", L"", L""},
       {{"https://site.example/app/", direct}}},
  };
  // Each set() replaces all four settings, so no case inherits from the one before; the user's own
  // return once, when user is destroyed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(user.set(c.settings));
    expect_lookups(c.lookups);
  }
}

TEST(ProxyLookup, PacScriptFirstThenTheFixedProxy) {
  // Declared before the servers and so destroyed after them: they have stopped by the time the
  // settings are put back.
  UserProxySettings user;
  ASSERT_TRUE(user.saved());
  // Answers with port 3129 while the fixed proxy in the cases is on 3128, so the port in a result
  // shows whether the script or the fixed setting decided.
  PacServer script(
      "function FindProxyForURL(url, host) {\n"
      "  if (shExpMatch(host, \"*.internal\")) return \"DIRECT\";\n"
      "  return \"PROXY 127.0.0.1:3129\";\n"
      "}\n");
  // Delivered like a good script but impossible to parse, which tests a different failure from
  // no_script, where the download itself fails.
  PacServer broken_script("function FindProxyForURL(url, host) { return (;");
  RefusingPort no_script;
  ASSERT_TRUE(script.ok() && broken_script.ok() && no_script.ok());
  struct Case {
    const char* what;
    Settings settings;
    std::vector<Lookup> lookups;
  };
  const Case cases[] = {
      // The script decides, its DIRECT included; the fixed proxy is not asked.
      {"a script",
       {PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY | PROXY_TYPE_AUTO_PROXY_URL, L"127.0.0.1:3128", L"", script.url()},
       {{"https://site.example/app/", {"http://127.0.0.1:3129"}}, {"https://db.internal/x", direct}}},
      {"a script alone",
       {PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL, L"", L"", script.url()},
       {{"https://site.example/app/", {"http://127.0.0.1:3129"}}, {"http://localhost:8080/", direct}}},
      // A script that cannot be had or run leaves the fixed settings.
      {"no script to be had",
       {PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY | PROXY_TYPE_AUTO_PROXY_URL, L"127.0.0.1:3128", L"*.internal",
        no_script.url()},
       {{"https://site.example/app/", {"http://127.0.0.1:3128"}}, {"https://db.internal/x", direct}}},
      {"a broken script",
       {PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY | PROXY_TYPE_AUTO_PROXY_URL, L"127.0.0.1:3128", L"", broken_script.url()},
       {{"https://site.example/app/", {"http://127.0.0.1:3128"}}}},
      {"no script and no proxy",
       {PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL, L"", L"", no_script.url()},
       {{"https://site.example/app/", direct}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(user.set(c.settings));
    expect_lookups(c.lookups);
  }
}

TEST(ProxyLookup, AddressesWithoutAHostAreRefused) {
  // An empty text, one without a scheme, a scheme that has no host and a host left empty. No
  // settings are prepared, as the error must be the same whatever the user has set.
  for (const char* url : {"", "not an address", "mailto:officer@site.example", "https://"}) {
    SCOPED_TRACE(url);
    const auto found = lookup_proxies(url);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, ErrorKind::invalid_argument);
  }
}

}  // namespace
}  // namespace tw::platform
