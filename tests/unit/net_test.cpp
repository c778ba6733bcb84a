// The program's own connections through the web view's proxies: which proxy
// is used, the HTTP client and the connectivity probe's tunnel through a real
// proxy (tinyproxy), and the sign-in check against a real unencrypted server.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "net/http.h"
#include "net/proxy.h"
#include "net/sign_in.h"
#include "net/tunnel.h"
#include "test_support.h"

namespace tw::net {
namespace {

using namespace std::chrono_literals;
using Proxies = std::vector<std::string>;

ProxyLookup always(Proxies proxies) {
  return [proxies](std::string_view) -> Result<Proxies> { return proxies; };
}

TEST(ProxyChoice, TheFirstUsableEntryOrDirect) {
  const std::pair<Proxies, std::string> rows[] = {
      {{"direct://"}, ""},
      {{"http://10.0.0.1:3128", "direct://"}, "http://10.0.0.1:3128"},
      {{"direct://", "http://10.0.0.1:3128"}, ""},
      {{"https://proxy.ship:443"}, "https://proxy.ship:443"},
      {{"socks5://10.0.0.2:1080"}, "socks5://10.0.0.2:1080"},
      {{"socks4a://10.0.0.2:1080"}, "socks4a://10.0.0.2:1080"},
      {{"socks5h://10.0.0.2"}, "socks5h://10.0.0.2"},
      {{"socks://10.0.0.2:1080"}, "socks5h://10.0.0.2:1080"},
      {{"http://crew:pw@10.0.0.1:3128"}, "http://crew:pw@10.0.0.1:3128"},
      {{"ftp://10.0.0.1:21", "http://10.0.0.3:8080"}, "http://10.0.0.3:8080"},
      {{"http://", "10.0.0.1:3128", "", "http://10.0.0.4:1"}, "http://10.0.0.4:1"},
      {{"gopher://10.0.0.1:70"}, ""},
      {{}, ""},
  };
  for (const auto& [proxies, chosen] : rows) {
    SCOPED_TRACE(proxies.empty() ? std::string("(none)") : proxies.front());
    EXPECT_EQ(first_usable_proxy(proxies).proxy, chosen);
  }
  EXPECT_FALSE(route_for({}, "https://site.example/"));
  auto failing = [](std::string_view) -> Result<Proxies> { return fail(ErrorKind::network, "no configuration"); };
  ASSERT_TRUE(route_for(failing, "https://site.example/"));
  EXPECT_TRUE(route_for(failing, "https://site.example/")->direct());
}

TEST(ProxyChoice, CredentialsAreNeverLogged) {
  EXPECT_EQ(loggable_proxy("http://crew:s3cret@10.0.0.1:3128"), "http://10.0.0.1:3128");
  EXPECT_EQ(loggable_proxy("socks5://10.0.0.2:1080"), "socks5://10.0.0.2:1080");
  EXPECT_EQ(loggable_proxy(""), "no proxy");
  EXPECT_EQ(loggable_proxy("not an address with s3cret"), "a proxy");
}

// A port where connects hang: a listener with a full accept queue.
class SilentListener {
 public:
  SilentListener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(listen(listener_, 0), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(filler_, reinterpret_cast<sockaddr*>(&address), size), 0);
  }
  ~SilentListener() {
    close(filler_);
    close(listener_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(test::make_work_dir("net-server"));
    proxy_.emplace(test::make_work_dir("net-proxy"));
    options_.user_agent = "tide-wise-updater/1.0.0";
    options_.trusted_ca_pem = server_->certificate_pem();
    server_->route("/latest.json", {{"body", "{\"version\":\"1.0.3\"}"}});
  }
  Result<HttpResponse> get(const HttpClientOptions& options) {
    return http_get(HttpRequest{server_->origin() + "/latest.json", {}, 10s, std::nullopt}, options);
  }
  std::optional<test::HttpsServer> server_;
  std::optional<test::TinyProxy> proxy_;
  HttpClientOptions options_;
};

TEST_F(ThroughProxy, TheClientGoesWhereTheLookupSays) {
  // The environment names a proxy that does not exist: the lookup decides, not libcurl's defaults.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);

  HttpClientOptions via_proxy = options_;
  via_proxy.proxies = always({proxy_->address(), "direct://"});
  auto answer = get(via_proxy);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "{\"version\":\"1.0.3\"}");
  EXPECT_NE(proxy_->log().find("CONNECT"), std::string::npos) << proxy_->log();

  HttpClientOptions direct = options_;
  direct.proxies = always({"direct://"});
  auto straight = get(direct);
  ASSERT_TRUE(straight) << straight.error().message;
  EXPECT_EQ(straight->status, 200);

  // A lookup that fails: directly.
  direct.proxies = [](std::string_view) -> Result<Proxies> { return fail(ErrorKind::network, "none"); };
  EXPECT_TRUE(get(direct));
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(server_->requests().size(), 3u);
}

TEST_F(ThroughProxy, AResumedDownloadAsksForItsRangeThroughTheProxy) {
  std::string file(100'000, 'x');
  test::write_file(server_->data_dir() / "release.bin", file);
  server_->route("/release.bin", {{"body_file", "release.bin"}, {"ranges", true}, {"etag", "\"v1\""}});
  HttpClientOptions via_proxy = options_;
  via_proxy.proxies = always({proxy_->address()});
  std::string received;
  HttpStreamHandlers handlers;
  handlers.on_body = [&](std::string_view bytes) -> Result<void> {
    received += bytes;
    return {};
  };
  auto head = http_get_streamed(
      HttpRequest{server_->origin() + "/release.bin", {"Range: bytes=60000-", "If-Range: \"v1\""}, 10s, std::nullopt},
      via_proxy, handlers);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 206);
  EXPECT_EQ(head->content_range, "bytes 60000-99999/100000");
  EXPECT_EQ(received.size(), 40'000u);
}

TEST_F(ThroughProxy, AProxyThatCannotBeReachedIsAnErrorThatKeepsItsCredentialsToItself) {
  SilentListener silent;
  const std::pair<std::string, const char*> rows[] = {
      {"http://crew:s3cret@127.0.0.1:" + std::to_string(test::free_port()), "refused"},
      {"http://crew:s3cret@127.0.0.1:" + std::to_string(silent.port()), "silent"},
  };
  for (const auto& [proxy, what] : rows) {
    SCOPED_TRACE(what);
    HttpClientOptions options = options_;
    options.proxies = always({proxy});
    auto answer = http_get(HttpRequest{server_->origin() + "/latest.json", {}, 2s, std::nullopt}, options);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ErrorKind::network);
    EXPECT_EQ(answer.error().message.find("s3cret"), std::string::npos) << answer.error().message;
    EXPECT_NE(answer.error().message.find("through http://127.0.0.1:"), std::string::npos) << answer.error().message;
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ThroughProxy, BasicCredentialsInTheProxysAddressAreUsed) {
  test::TinyProxy guarded(test::make_work_dir("net-proxy-auth"), test::TinyProxy::Credentials{"crew", "s3cret"});
  const std::string host_port = "127.0.0.1:" + std::to_string(guarded.port());
  HttpClientOptions options = options_;
  options.proxies = always({"http://crew:s3cret@" + host_port});
  auto answer = get(options);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);

  EXPECT_TRUE(
      open_tunnel("http://crew:s3cret@" + host_port, "127.0.0.1", static_cast<std::uint16_t>(server_->port()), 5s));
  auto refused = open_tunnel("http://" + host_port, "127.0.0.1", static_cast<std::uint16_t>(server_->port()), 5s);
  ASSERT_FALSE(refused);
  auto wrong =
      open_tunnel("http://crew:wrong@" + host_port, "127.0.0.1", static_cast<std::uint16_t>(server_->port()), 5s);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message.find("wrong"), std::string::npos) << wrong.error().message;
}

// The probe's tunnel: only a proxy that opens it counts.
TEST_F(ThroughProxy, ATunnelOpensOnlyWhenTheProxyConnects) {
  SilentListener silent;
  const auto service = static_cast<std::uint16_t>(server_->port());
  const auto closed = static_cast<std::uint16_t>(test::free_port());
  struct Row {
    const char* what;
    std::string proxy;
    std::uint16_t port;
    bool opens;
  };
  const Row rows[] = {
      {"the proxy reaches the service", proxy_->address(), service, true},
      {"the proxy cannot reach the port (its 5xx)", proxy_->address(), closed, false},
      {"the proxy refuses connections", "http://127.0.0.1:" + std::to_string(test::free_port()), service, false},
      {"the proxy is silent", "http://127.0.0.1:" + std::to_string(silent.port()), service, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto tunnel = open_tunnel(row.proxy, "127.0.0.1", row.port, 2s);
    EXPECT_EQ(tunnel.has_value(), row.opens) << (tunnel ? "" : tunnel.error().message);
    if (!tunnel) {
      EXPECT_EQ(tunnel.error().kind, ErrorKind::network);
    }
  }
  // Only a connection was opened: no request reached the service.
  EXPECT_TRUE(server_->requests().empty());
}

// What an unencrypted request for the service's small image says about the network.
TEST(SignInJudgement, ServiceAnswersAreNotSignInPages) {
  const SignInCheck check{
      .site_host = "tidewise.example", .site_hosts = {"tidewise.example", "www.tidewise.example"}, .http_port = 80};
  struct Row {
    const char* what;
    HttpResponse answer;
    std::optional<std::string> sign_in;
  };
  const Row rows[] = {
      {"the service sends the person to https",
       {301, "", "", "https://tidewise.example/app/assets/favicon.svg"},
       std::nullopt},
      {"to its www form", {302, "", "", "https://www.tidewise.example/app/assets/favicon.svg"}, std::nullopt},
      {"the image itself", {200, "<svg/>", "image/svg+xml; charset=utf-8", ""}, std::nullopt},
      {"a redirect elsewhere", {302, "", "text/html", "http://10.1.1.1/login?orig=x"}, "http://10.1.1.1/login?orig=x"},
      {"a redirect elsewhere over https",
       {307, "", "", "https://portal.ship.example/"},
       "https://portal.ship.example/"},
      {"a redirect to an address no browser opens", {302, "", "", "ftp://10.1.1.1/"}, "http://tidewise.example/"},
      {"a page where the image should be", {200, "<html>Sign in</html>", "text/html", ""}, "http://tidewise.example/"},
      {"network authentication required", {511, "<html/>", "text/html", ""}, "http://tidewise.example/"},
      {"a redirect without a target", {302, "", "", ""}, std::nullopt},
      {"the service's error", {503, "busy", "text/plain", ""}, std::nullopt},
      {"a proxy's refusal", {403, "denied", "text/html", ""}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(sign_in_page(check, row.answer), row.sign_in);
  }
  EXPECT_EQ(sign_in_check_url(check), "http://tidewise.example/app/assets/favicon.svg");
  SignInCheck on_port = check;
  on_port.http_port = 47080;
  EXPECT_EQ(sign_in_check_url(on_port), "http://tidewise.example:47080/app/assets/favicon.svg");
  EXPECT_EQ(sign_in_page(on_port, {200, "", "text/html", ""}), "http://tidewise.example:47080/");
}

// The whole check against a real unencrypted server, directly and through a proxy.
TEST(SignInCheck, AsksTheServiceUnencryptedAndNeverFollows) {
  test::HttpsServer plain(test::make_work_dir("net-plain"), true);
  test::TinyProxy proxy(test::make_work_dir("net-plain-proxy"));
  const SignInCheck check{
      .site_host = "127.0.0.1", .site_hosts = {"127.0.0.1"}, .http_port = static_cast<std::uint16_t>(plain.port())};
  const std::string path(sign_in_check_path);
  struct Row {
    const char* what;
    nlohmann::json route;
    std::optional<std::string> sign_in;
  };
  const Row rows[] = {
      {"a portal's redirect",
       {{"status", 302}, {"headers", {{"Location", "http://10.1.1.1/login"}}}},
       "http://10.1.1.1/login"},
      {"the service's own redirect",
       {{"status", 301}, {"headers", {{"Location", "https://127.0.0.1/app/assets/favicon.svg"}}}},
       std::nullopt},
      {"the image", {{"body", "<svg/>"}, {"headers", {{"Content-Type", "image/svg+xml"}}}}, std::nullopt},
      {"a portal's page",
       {{"body", "<html>Welcome aboard</html>"}, {"headers", {{"Content-Type", "text/html"}}}},
       "http://127.0.0.1:" + std::to_string(plain.port()) + "/"},
  };
  for (const bool via_proxy : {false, true}) {
    HttpClientOptions options;
    options.proxies = always({via_proxy ? proxy.address() : "direct://"});
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (via_proxy ? " (through the proxy)" : ""));
      plain.route(path, row.route);
      auto found = find_sign_in_page(check, options);
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ(*found, row.sign_in);
    }
  }
  // Each asked once, never a redirect's target.
  EXPECT_EQ(plain.requests().size(), 8u);

  // No answer: nothing is known.
  SignInCheck nobody = check;
  nobody.http_port = static_cast<std::uint16_t>(test::free_port());
  auto none = find_sign_in_page(nobody, HttpClientOptions{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::network);
}

}  // namespace
}  // namespace tw::net
