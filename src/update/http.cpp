/*
 * Performs one HTTPS GET on the calling thread and returns the status and the whole body in
 * memory. http_get sets up a fresh libcurl handle, collects any refused option before it starts
 * the transfer, and then blocks while libcurl hands the body piece by piece to a callback. The
 * callback cannot return an error text, so it leaves its reason in a shared record that http_get
 * reads before libcurl's own result code.
 */
#include "update/http.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace tw::update {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Runs libcurl's process-wide set-up once, however many threads arrive together; a failure is
// remembered and not tried again.
bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// Shared by http_get and write_body for one transfer; `body` points into the response, which must
// not move until the transfer ends.
struct Sink {
  CURL* easy = nullptr;
  std::string* body = nullptr;
  std::size_t limit = 0;
  bool too_large = false;
  bool out_of_memory = false;
  bool reserved = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // The body never exceeds the limit, so the subtraction cannot wrap: with a limit of 10 and 8
  // held, 3 more bytes are refused.
  if (n > sink->limit - sink->body->size()) {
    sink->too_large = true;
    return 0;  // anything but n aborts the transfer
  }
  try {
    if (!sink->reserved) {
      // One allocation of the announced size instead of repeated doubling,
      // which would briefly need twice the memory of a large installer.
      sink->reserved = true;
      // Stays -1 when the server announces no length; the body then grows as it arrives.
      curl_off_t length = -1;
      if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
          static_cast<std::uint64_t>(length) <= sink->limit)
        sink->body->reserve(static_cast<std::size_t>(length));
    }
    sink->body->append(data, n);
  } catch (...) {  // out of memory: no exception may cross libcurl's C frames
    sink->out_of_memory = true;
    return 0;
  }
  return n;
}

// Sets options one after another and keeps the first refusal.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <typename T>
  void set(CURLoption option, T value, const char* name) {
    // After the first refusal later options are skipped, so the message names the first cause.
    if (failed_) return;
    if (CURLcode rc = curl_easy_setopt(easy_, option, value); rc != CURLE_OK)
      failed_ = std::string("libcurl refused ") + name + ": " + curl_easy_strerror(rc);
  }
  [[nodiscard]] const std::optional<std::string>& failed() const { return failed_; }

 private:
  CURL* easy_;
  std::optional<std::string> failed_;
};

}  // namespace

Result<HttpResponse> http_get(const HttpRequest& request, const HttpClientOptions& options) {
  if (!global_init()) return fail(ErrorKind::platform, "libcurl could not be initialised");
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(ErrorKind::platform, "libcurl could not create a transfer");

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& header : request.headers) {
    curl_slist* appended = curl_slist_append(headers.get(), header.c_str());
    if (!appended) return fail(ErrorKind::platform, "out of memory");
    (void)headers.release();
    // The old pointer is released first because appending returns the same list head; resetting
    // without that would free the list just extended.
    headers.reset(appended);
  }

  HttpResponse response;
  Sink sink{easy.get(), &response.body, options.max_body_bytes};
  char error_text[CURL_ERROR_SIZE] = {};
  Options o(easy.get());

  o.set(CURLOPT_URL, request.url.c_str(), "CURLOPT_URL");
  o.set(CURLOPT_HTTPGET, 1L, "CURLOPT_HTTPGET");
  // Only https, for the first request and for every redirect.
  o.set(CURLOPT_PROTOCOLS_STR, "https", "CURLOPT_PROTOCOLS_STR");
  o.set(CURLOPT_REDIR_PROTOCOLS_STR, "https", "CURLOPT_REDIR_PROTOCOLS_STR");
  o.set(CURLOPT_FOLLOWLOCATION, 1L, "CURLOPT_FOLLOWLOCATION");
  o.set(CURLOPT_MAXREDIRS, max_redirects, "CURLOPT_MAXREDIRS");
  o.set(CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER");
  o.set(CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST");
  // Worker threads: no signals for time-outs.
  o.set(CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
  o.set(CURLOPT_ERRORBUFFER, error_text, "CURLOPT_ERRORBUFFER");
  o.set(CURLOPT_WRITEFUNCTION, write_body, "CURLOPT_WRITEFUNCTION");
  o.set(CURLOPT_WRITEDATA, &sink, "CURLOPT_WRITEDATA");
  // Refuses an announced Content-Length above the limit before any byte;
  // write_body enforces it for answers of unknown length.
  o.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes), "CURLOPT_MAXFILESIZE_LARGE");
  if (!options.user_agent.empty()) o.set(CURLOPT_USERAGENT, options.user_agent.c_str(), "CURLOPT_USERAGENT");
  if (headers) o.set(CURLOPT_HTTPHEADER, headers.get(), "CURLOPT_HTTPHEADER");
  if (request.timeout) o.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()), "CURLOPT_TIMEOUT_MS");
  if (request.stall_timeout) {
    o.set(CURLOPT_LOW_SPEED_LIMIT, 1L, "CURLOPT_LOW_SPEED_LIMIT");
    // Counted in seconds, unlike the total time-out above: the transfer ends after this long below
    // one byte a second.
    o.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()), "CURLOPT_LOW_SPEED_TIME");
  }
  curl_blob ca{};
  if (!options.trusted_ca_pem.empty()) {
    ca.data = const_cast<char*>(options.trusted_ca_pem.data());
    ca.len = options.trusted_ca_pem.size();
    // libcurl keeps its own copy of the certificates.
    ca.flags = CURL_BLOB_COPY;
    o.set(CURLOPT_CAINFO_BLOB, &ca, "CURLOPT_CAINFO_BLOB");
  }

  // No request goes out with only part of the options in force, such as without the https
  // restriction.
  if (o.failed()) return fail(ErrorKind::platform, *o.failed());

  CURLcode rc = curl_easy_perform(easy.get());
  // Tested before the general failure, as an abort by write_body would otherwise read only as a
  // write error.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return fail(ErrorKind::network, "GET " + request.url + ": the answer is larger than the limit of " +
                                        std::to_string(options.max_body_bytes) + " bytes");
  if (sink.out_of_memory)
    return fail(ErrorKind::network, "GET " + request.url + ": out of memory while reading the answer");
  if (rc != CURLE_OK)
    return fail(ErrorKind::network, "GET " + request.url + " failed: " +
                                        (error_text[0] ? std::string(error_text) : curl_easy_strerror(rc)));
  // The status is not judged: a 404 comes back as a normal response with its body.
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace tw::update
