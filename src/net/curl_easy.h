// What the net module's libcurl transfers share: the process-wide set-up, a
// handle, option setting that keeps the first refusal, and the proxy of a
// transfer. Internal to the module.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "net/proxy.h"

namespace tw::net {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// A new transfer handle, libcurl set up first (once per process).
[[nodiscard]] Result<EasyHandle> new_easy_handle();

// Sets options one after another and keeps the first refusal.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <typename T>
  void set(CURLoption option, T value, const char* name) {
    if (failed_) return;
    if (CURLcode rc = curl_easy_setopt(easy_, option, value); rc != CURLE_OK)
      failed_ = std::string("libcurl refused ") + name + ": " + curl_easy_strerror(rc);
  }
  [[nodiscard]] const std::optional<std::string>& failed() const { return failed_; }

 private:
  CURL* easy_;
  std::optional<std::string> failed_;
};

// The proxy of a transfer, as the web view's lookup chose it; `route` must
// outlive the transfer. Without a route libcurl keeps its own defaults.
void set_proxy_options(Options& o, const std::optional<ProxyRoute>& route);

}  // namespace tw::net
