// The updater's HTTPS client against the test server on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "net/http.h"
#include "test_support.h"

namespace tw::net {
namespace {

using namespace std::chrono_literals;

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is held in an optional so that it starts here, anew for each test, and its list
    // of requests begins empty.
    server_.emplace(test::make_work_dir("http"));
    options_.user_agent = "tide-wise-updater/1.0.0";
    // The client is told to trust the test server's own certificate; without this the HTTPS
    // requests below would fail before they are sent.
    options_.trusted_ca_pem = server_->certificate_pem();
  }
  // The last two fields of a request are separate limits: the time for the whole transfer and the
  // longest silence within it. This helper sets only the first, and it reads options_ at each
  // call, so a test may change them beforehand.
  Result<HttpResponse> get(const std::string& path, std::optional<std::chrono::milliseconds> timeout = 10s) {
    return http_get(HttpRequest{server_->origin() + path, {"Accept: application/json"}, timeout, std::nullopt},
                    options_);
  }
  std::optional<test::HttpsServer> server_;
  HttpClientOptions options_;
};

TEST_F(Http, GetsBodyAndStatusAndSendsTheHeaders) {
  server_->route("/ok", {{"body", "{\"a\":1}"}});
  server_->route("/missing", {{"status", 404}, {"body", "nope"}});
  server_->route("/broken", {{"status", 500}, {"body", "oops"}});
  auto ok = get("/ok");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"a\":1}");
  // An error status is still a complete answer: the result holds a response, and judging the
  // status is left to the caller.
  for (auto [path, status] : {std::pair{"/missing", 404L}, std::pair{"/broken", 500L}}) {
    auto r = get(path);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, status);
  }
  // The server keeps requests in order of arrival, so index 0 is the one for "/ok".
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], "/ok");
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "tide-wise-updater/1.0.0");
}

TEST_F(Http, CertificateAndHostNameAreChecked) {
  server_->route("/ok", {{"body", "fine"}});
  HttpClientOptions system_trust = options_;
  // With no certificate text given, nothing vouches for the test server's certificate.
  system_trust.trusted_ca_pem.clear();
  auto untrusted = http_get(HttpRequest{server_->origin() + "/ok", {}, 10s, std::nullopt}, system_trust);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ErrorKind::network);

  // The certificate names 127.0.0.1 only; "localhost" reaches the same server.
  auto wrong_name = http_get(
      HttpRequest{"https://localhost:" + std::to_string(server_->port()) + "/ok", {}, 10s, std::nullopt}, options_);
  ASSERT_FALSE(wrong_name);
  // Both attempts ended before a request was sent, so the server has seen neither path nor
  // headers.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Http, OnlyHttpsEvenAfterARedirect) {
  const std::string http_origin = "http://127.0.0.1:" + std::to_string(server_->port());
  server_->route("/final", {{"body", "arrived"}});
  server_->route("/to-https", {{"status", 302}, {"headers", {{"Location", server_->origin() + "/final"}}}});
  server_->route("/to-http", {{"status", 302}, {"headers", {{"Location", http_origin + "/final"}}}});
  server_->route("/loop", {{"status", 302}, {"headers", {{"Location", "/loop"}}}});

  // A redirect that stays on HTTPS is followed; this shows that the refusal below is about the
  // scheme and not about redirects as such.
  auto followed = get("/to-https");
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->body, "arrived");

  auto refused = get("/to-http");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::network);

  auto plain = http_get(HttpRequest{http_origin + "/final", {}, 10s, std::nullopt}, options_);
  ASSERT_FALSE(plain);

  auto loop = get("/loop");
  ASSERT_FALSE(loop);
  // Each comparison adds 0 or 1. The count is the first request plus one for each redirect
  // followed: with a limit of 3, for example, it would be 4.
  std::size_t loops = 0;
  for (const auto& request : server_->requests()) loops += request["target"] == "/loop";
  EXPECT_EQ(loops, static_cast<std::size_t>(max_redirects) + 1);
}

TEST_F(Http, BodySizeIsBounded) {
  // 1 << 20 is 1048576, the number the error message has to name.
  options_.max_body_bytes = 1 << 20;
  server_->route("/endless", {{"mode", "endless"}});
  // Announces 2^40 bytes but sends 10, so the limit can only be found exceeded from the announced
  // length; counting received bytes would never get there.
  server_->route("/announced", {{"mode", "stall"}, {"length", 1LL << 40}, {"sent", 10}});
  auto endless = get("/endless");
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().message.find("larger than the limit of 1048576 bytes"), std::string::npos)
      << endless.error().message;
  auto announced = get("/announced");
  ASSERT_FALSE(announced);
  EXPECT_NE(announced.error().message.find("larger than the limit"), std::string::npos) << announced.error().message;

  // The limit is inclusive: 1048576 bytes pass and 1048577 do not.
  server_->serve_file("/exact", std::string(1 << 20, 'x'));
  server_->serve_file("/one-more", std::string((1 << 20) + 1, 'x'));
  auto exact = get("/exact");
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 1u << 20);
  EXPECT_FALSE(get("/one-more"));
}

TEST_F(Http, SilentPeersEndInTimeOuts) {
  server_->route("/hang", {{"mode", "hang"}});
  // No body byte at all: libcurl averages the speed over its last seconds, so
  // a few early bytes would delay the verdict by that long.
  server_->route("/stall", {{"mode", "stall"}, {"length", 1000}, {"sent", 0}});
  // Here the limit on the whole request has to end the wait, since no answer ever begins.
  auto hang = get("/hang", 300ms);
  ASSERT_FALSE(hang);
  EXPECT_EQ(hang.error().kind, ErrorKind::network);

  // Without a limit on the whole request, only the stall limit of 1 s can end this one.
  auto stall = http_get(HttpRequest{server_->origin() + "/stall", {}, std::nullopt, 1s}, options_);
  ASSERT_FALSE(stall);
  EXPECT_EQ(stall.error().kind, ErrorKind::network);
}

TEST_F(Http, OnlyASilenceAsLongAsTheStallLimitEndsATransfer) {
  // One byte every 1.5 s is slow, not stalled: below one byte a second, but
  // never 3 s without a byte.
  server_->route("/trickle", {{"mode", "trickle"}, {"length", 4}, {"interval_ms", 1500}});
  // Sends 10 of 1000 bytes and then falls silent, so the silence is measured after data has
  // already flowed.
  server_->route("/silent", {{"mode", "stall"}, {"length", 1000}, {"sent", 10}});
  struct Row {
    const char* path;
    bool completes;
  };
  for (const Row& row : {Row{"/trickle", true}, Row{"/silent", false}}) {
    SCOPED_TRACE(row.path);
    // Both entry points must judge a silence alike, so each row runs once with the body collected
    // and once with it streamed.
    for (bool streamed : {false, true}) {
      const HttpRequest request{server_->origin() + row.path, {}, std::nullopt, 3s};
      // Starts out as success; only a failed call below replaces it with an error.
      Result<void> outcome;
      std::string body;
      HttpTransferFacts facts;
      if (streamed) {
        HttpStreamHandlers handlers;
        // An empty result tells the client to go on with the transfer.
        handlers.on_body = [&body](std::string_view bytes) -> Result<void> {
          body += bytes;
          return {};
        };
        auto head = http_get_streamed(request, options_, handlers, &facts);
        if (!head) outcome = std::unexpected(head.error());
      } else {
        auto response = http_get(request, options_);
        if (response) body = response->body;
        if (!response) outcome = std::unexpected(response.error());
      }
      EXPECT_EQ(outcome.has_value(), row.completes) << (outcome ? "" : outcome.error().message);
      if (row.completes) {
        // One "B" for each of the 4 bytes: with pauses of 1.5 s the transfer outlasts the 3 s
        // limit as a whole, yet no single pause reaches it.
        EXPECT_EQ(body, "BBBB");
      } else {
        EXPECT_NE(outcome.error().message.find("no byte arrived for 3 s"), std::string::npos);
      }
      if (streamed) {
        // The facts are filled in only by the streamed call, so the other variant has nothing to
        // compare.
        EXPECT_EQ(facts.stalled, !row.completes);
      }
    }
  }
}

TEST_F(Http, NobodyListening) {
  // A port that was just free: bind, read it, close.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the system pick a free one; getsockname then tells which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  // The port is stored in network byte order and has to be converted before it is written as text.
  auto r =
      http_get(HttpRequest{"https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", {}, 10s, std::nullopt},
               options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::network);
}

}  // namespace
}  // namespace tw::net
