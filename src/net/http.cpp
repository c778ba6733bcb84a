/*
 * Runs blocking GETs over libcurl in two shapes: http_get gathers the body in memory,
 * http_get_streamed passes it to handlers piece by piece. Both prepare a Transfer, apply the
 * shared options, hand libcurl a sink as the callbacks' user pointer, and then perform. A callback
 * can only tell libcurl to stop, so it first notes the cause in the sink; after the perform those
 * notes are read before libcurl's own code, which would name just a generic abort. The sink and
 * the header list must stay in place until the perform returns.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "net/curl_easy.h"

namespace tw::net {
namespace {

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The stall rule: a transfer is given up when not a single byte (of the
// headers or the body) arrived for the whole limit. A slow trickle is not a
// stall. libcurl's own low-speed limit averages over its window and would
// give up on one byte every two seconds, so the rule is kept here, checked
// by the progress function libcurl calls about once a second.
struct StallWatch {
  std::optional<std::chrono::seconds> limit;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  curl_off_t seen = 0;
  bool stalled = false;

  void moved() { last = std::chrono::steady_clock::now(); }
  // True when the transfer must end now.
  bool check(curl_off_t received) {
    // Any difference counts as movement, a smaller count too, so a count that starts again does
    // not look like a stall.
    if (received != seen) {
      seen = received;
      moved();
    }
    // With a limit of 30 s and the last movement at second 100, a check at 129 passes and one at
    // 130 stalls. Nothing clears the flag again, so it can still be read after the transfer has
    // ended.
    if (limit && std::chrono::steady_clock::now() - last >= *limit) stalled = true;
    return stalled;
  }
};

Error stall_error(const HttpRequest& request) {
  return Error{ErrorKind::network, "GET " + request.url + ": no byte arrived for " +
                                       std::to_string(request.stall_timeout ? request.stall_timeout->count() : 0) +
                                       " s"};
}

struct Sink {
  CURL* easy = nullptr;
  std::string* body = nullptr;
  std::size_t limit = 0;
  bool too_large = false;
  bool out_of_memory = false;
  bool reserved = false;
  StallWatch stall;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  sink->stall.moved();
  // Written as a subtraction so that no sum can overflow. The body never outgrows the limit, so
  // the difference cannot wrap: with limit 100 and 90 bytes held, a piece of 10 fits and one of 11
  // ends the transfer.
  if (n > sink->limit - sink->body->size()) {
    sink->too_large = true;
    return 0;  // anything but n aborts the transfer
  }
  try {
    if (!sink->reserved) {
      // One allocation of the announced size instead of repeated doubling,
      // which would briefly need twice the memory of a large installer.
      sink->reserved = true;
      // The length is asked for at the first piece, when the headers are in. An unknown length
      // (-1) or one above the limit reserves nothing, and append grows the string as needed.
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

// Case-insensitive ASCII comparison of header names.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Done by hand because tolower depends on the locale; bytes outside A to Z compare as they
    // are.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Ties read_header, stream_body and tick to http_get_streamed. read_header fills `head`, send_head
// completes and delivers it, and `received` counts a piece only once on_body, if set, has accepted
// it, so the figure holds even after a failure.
struct StreamSink {
  CURL* easy = nullptr;
  const HttpStreamHandlers* handlers = nullptr;
  std::size_t limit = 0;
  std::uint64_t received = 0;
  HttpResponseHead head;
  bool head_sent = false;
  bool too_large = false;
  StallWatch stall;
  std::optional<Error> error;  // from a handler, or an exception caught at the C boundary
};

// Called by stream_body before each piece and once more after the perform, for an answer without a
// body; head_sent lets only the first call through. It is set before on_head runs, so a handler
// that failed is not called again.
Result<void> send_head(StreamSink& sink) {
  if (sink.head_sent) return {};
  sink.head_sent = true;
  curl_easy_getinfo(sink.easy, CURLINFO_RESPONSE_CODE, &sink.head.status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    sink.head.content_length = static_cast<std::uint64_t>(length);
  return sink.handlers->on_head ? sink.handlers->on_head(sink.head) : Result<void>{};
}

// Every header line of every answer, redirects included: a status line
// starts a new answer, so only the final one's headers are kept.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<StreamSink*>(user);
  sink->stall.moved();
  std::string_view line(data, size * count);
  try {
    // A 302 with an ETag followed by a 200 without one must end with an empty etag, hence the
    // fresh head. Lines without a colon, such as the blank one that closes the headers, are passed
    // over.
    if (line.starts_with("HTTP/")) {
      sink->head = HttpResponseHead{};
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      std::string_view value = trim(line.substr(colon + 1));
      // Assigning copies the text, which is needed because libcurl's buffer is valid only during
      // this call. When a header repeats, the last one wins.
      if (same_name(name, "ETag"))
        sink->head.etag = value;
      else if (same_name(name, "Last-Modified"))
        sink->head.last_modified = value;
      else if (same_name(name, "Content-Range"))
        sink->head.content_range = value;
    }
  } catch (...) {
    sink->error = Error{ErrorKind::network, "out of memory while reading the headers"};
    return 0;
  }
  return size * count;
}

std::size_t stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<StreamSink*>(user);
  std::size_t n = size * count;
  sink->stall.moved();
  try {
    if (auto sent = send_head(*sink); !sent) {
      sink->error = sent.error();
      return 0;
    }
    // A piece that would cross the limit is dropped whole: with 90 of 100 bytes received, a piece
    // of 11 gives the handler nothing. As `received` never passes the limit, the subtraction
    // cannot wrap.
    if (n > sink->limit - sink->received) {
      sink->too_large = true;
      return 0;
    }
    if (sink->handlers->on_body) {
      if (auto taken = sink->handlers->on_body(std::string_view(data, n)); !taken) {
        sink->error = taken.error();
        return 0;
      }
    }
    sink->received += n;
  } catch (...) {  // no exception may cross libcurl's C frames
    sink->error = Error{ErrorKind::network, "the download's handler failed with an exception"};
    return 0;
  }
  return n;
}

int tick(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* sink = static_cast<StreamSink*>(user);
  if (sink->stall.check(received)) return 1;  // non-zero aborts the transfer
  try {
    if (sink->handlers->on_tick) sink->handlers->on_tick();
  } catch (...) {
    sink->error = Error{ErrorKind::network, "the download's progress handler failed with an exception"};
    return 1;  // non-zero aborts the transfer
  }
  return 0;
}

// The options every GET shares.
void set_common_options(Options& o, const HttpRequest& request, const HttpClientOptions& options,
                        const std::optional<ProxyRoute>& route, curl_slist* headers, char* error_text, curl_blob& ca) {
  o.set(CURLOPT_URL, request.url.c_str(), "CURLOPT_URL");
  o.set(CURLOPT_HTTPGET, 1L, "CURLOPT_HTTPGET");
  // Only https (or, when asked for, only http), for the first request and
  // for every redirect.
  const char* scheme = request.plain_http ? "http" : "https";
  o.set(CURLOPT_PROTOCOLS_STR, scheme, "CURLOPT_PROTOCOLS_STR");
  o.set(CURLOPT_REDIR_PROTOCOLS_STR, scheme, "CURLOPT_REDIR_PROTOCOLS_STR");
  o.set(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L, "CURLOPT_FOLLOWLOCATION");
  o.set(CURLOPT_MAXREDIRS, max_redirects, "CURLOPT_MAXREDIRS");
  set_proxy_options(o, route);
  o.set(CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER");
  o.set(CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST");
  // Worker threads: no signals for time-outs.
  o.set(CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
  o.set(CURLOPT_ERRORBUFFER, error_text, "CURLOPT_ERRORBUFFER");
  // Refuses an announced Content-Length above the limit before any byte;
  // the write functions enforce it for answers of unknown length.
  o.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes), "CURLOPT_MAXFILESIZE_LARGE");
  if (!options.user_agent.empty()) o.set(CURLOPT_USERAGENT, options.user_agent.c_str(), "CURLOPT_USERAGENT");
  if (headers) o.set(CURLOPT_HTTPHEADER, headers, "CURLOPT_HTTPHEADER");
  // Bounds the transfer from start to end, however steadily bytes arrive; libcurl takes 0 as no
  // limit.
  if (request.timeout) o.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()), "CURLOPT_TIMEOUT_MS");
  if (!options.trusted_ca_pem.empty()) {
    ca.data = const_cast<char*>(options.trusted_ca_pem.data());
    ca.len = options.trusted_ca_pem.size();
    ca.flags = CURL_BLOB_COPY;
    o.set(CURLOPT_CAINFO_BLOB, &ca, "CURLOPT_CAINFO_BLOB");
  }
}

int watch_stall(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  return static_cast<Sink*>(user)->stall.check(received) ? 1 : 0;
}

Result<std::unique_ptr<curl_slist, ListDeleter>> header_list(const std::vector<std::string>& lines) {
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& header : lines) {
    curl_slist* appended = curl_slist_append(headers.get(), header.c_str());
    if (!appended) return fail(ErrorKind::platform, "out of memory");
    (void)headers.release();
    // Append returns the head of the list, which from the second line on is the pointer `headers`
    // already held. Without the release above, reset would free the list and then keep the dead
    // pointer.
    headers.reset(appended);
  }
  return headers;
}

// The proxy is named only through loggable_proxy, as its address may carry a password. libcurl may
// leave the error buffer empty, and then the code's general text is used.
Error transfer_error(const HttpRequest& request, const std::optional<ProxyRoute>& route, CURLcode rc,
                     const char* error_text) {
  std::string via = route && !route->direct() ? " (through " + loggable_proxy(route->proxy) + ")" : "";
  return Error{ErrorKind::network, "GET " + request.url + via + " failed: " +
                                       (error_text[0] ? std::string(error_text) : curl_easy_strerror(rc))};
}

Error too_large_error(const HttpRequest& request, std::size_t limit) {
  return Error{ErrorKind::network,
               "GET " + request.url + ": the answer is larger than the limit of " + std::to_string(limit) + " bytes"};
}

// A transfer handle, the request's header list and proxy route, which must
// live as long as it.
struct Transfer {
  EasyHandle easy;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::optional<ProxyRoute> route;
};

Result<Transfer> new_transfer(const HttpRequest& request, const HttpClientOptions& options) {
  auto easy = new_easy_handle();
  if (!easy) return std::unexpected(easy.error());
  auto headers = header_list(request.headers);
  if (!headers) return std::unexpected(headers.error());
  return Transfer{std::move(*easy), std::move(*headers), route_for(options.proxies, request.url)};
}

}  // namespace

Result<HttpResponse> http_get(const HttpRequest& request, const HttpClientOptions& options) {
  auto transfer = new_transfer(request, options);
  if (!transfer) return std::unexpected(transfer.error());
  CURL* easy = transfer->easy.get();

  HttpResponse response;
  Sink sink{easy, &response.body, options.max_body_bytes, false, false, false, {}};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_blob ca{};
  Options o(easy);
  set_common_options(o, request, options, transfer->route, transfer->headers.get(), error_text, ca);
  o.set(CURLOPT_WRITEFUNCTION, write_body, "CURLOPT_WRITEFUNCTION");
  o.set(CURLOPT_WRITEDATA, &sink, "CURLOPT_WRITEDATA");
  sink.stall.limit = request.stall_timeout;
  if (request.stall_timeout) {
    o.set(CURLOPT_XFERINFOFUNCTION, watch_stall, "CURLOPT_XFERINFOFUNCTION");
    o.set(CURLOPT_XFERINFODATA, &sink, "CURLOPT_XFERINFODATA");
    o.set(CURLOPT_NOPROGRESS, 0L, "CURLOPT_NOPROGRESS");
  }
  // Options ignores everything after its first refusal, so this one check covers all the settings
  // above, before anything is sent.
  if (o.failed()) return fail(ErrorKind::platform, *o.failed());

  // Starts the clock here, so the time spent on the set-up does not count as a stall.
  sink.stall.moved();
  CURLcode rc = curl_easy_perform(easy);
  // The order matters: an abort by a callback comes back as CURLE_ABORTED_BY_CALLBACK or
  // CURLE_WRITE_ERROR, which would hide the real cause. CURLE_FILESIZE_EXCEEDED is libcurl's own
  // size refusal, made without the sink's flag.
  if (sink.stall.stalled) return std::unexpected(stall_error(request));
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(too_large_error(request, options.max_body_bytes));
  if (sink.out_of_memory)
    return fail(ErrorKind::network, "GET " + request.url + ": out of memory while reading the answer");
  if (rc != CURLE_OK) return std::unexpected(transfer_error(request, transfer->route, rc, error_text));
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  const char* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &info) == CURLE_OK && info) response.content_type = info;
  info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &info) == CURLE_OK && info) response.redirect_url = info;
  return response;
}

Result<HttpResponseHead> http_get_streamed(const HttpRequest& request, const HttpClientOptions& options,
                                           const HttpStreamHandlers& handlers, HttpTransferFacts* facts) {
  // Cleared first, so that a failure before the transfer starts leaves no figures of an earlier
  // call.
  if (facts) *facts = HttpTransferFacts{};
  auto transfer = new_transfer(request, options);
  if (!transfer) return std::unexpected(transfer.error());
  CURL* easy = transfer->easy.get();

  StreamSink sink;
  sink.easy = easy;
  sink.handlers = &handlers;
  sink.limit = options.max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_blob ca{};
  Options o(easy);
  set_common_options(o, request, options, transfer->route, transfer->headers.get(), error_text, ca);
  o.set(CURLOPT_HEADERFUNCTION, read_header, "CURLOPT_HEADERFUNCTION");
  o.set(CURLOPT_HEADERDATA, &sink, "CURLOPT_HEADERDATA");
  o.set(CURLOPT_WRITEFUNCTION, stream_body, "CURLOPT_WRITEFUNCTION");
  o.set(CURLOPT_WRITEDATA, &sink, "CURLOPT_WRITEDATA");
  o.set(CURLOPT_XFERINFOFUNCTION, tick, "CURLOPT_XFERINFOFUNCTION");
  o.set(CURLOPT_XFERINFODATA, &sink, "CURLOPT_XFERINFODATA");
  o.set(CURLOPT_NOPROGRESS, 0L, "CURLOPT_NOPROGRESS");
  sink.stall.limit = request.stall_timeout;
  if (o.failed()) return fail(ErrorKind::platform, *o.failed());

  sink.stall.moved();
  CURLcode rc = curl_easy_perform(easy);
  if (facts) {
    facts->bytes_received = sink.received;
    facts->stalled = sink.stall.stalled;
    facts->too_large = sink.too_large || rc == CURLE_FILESIZE_EXCEEDED;
  }
  if (sink.error) return std::unexpected(*sink.error);
  if (sink.stall.stalled) return std::unexpected(stall_error(request));
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    Error error = too_large_error(request, options.max_body_bytes);
    // Here a body above the limit is malformed, while http_get leaves it a network error; callers
    // can tell the two apart by the kind.
    error.kind = ErrorKind::malformed;
    return std::unexpected(error);
  }
  if (rc != CURLE_OK) return std::unexpected(transfer_error(request, transfer->route, rc, error_text));
  // Does nothing when a body came; otherwise on_head gets its only call here, and its error still
  // becomes the result.
  if (auto sent = send_head(sink); !sent) return std::unexpected(sent.error());
  return sink.head;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  auto number = [](std::string_view& text) -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      // Nineteen nines still fit in 64 bits and a twentieth digit might not, so n cannot overflow.
      // Leading zeros count as digits.
      if (digits == 19) return std::nullopt;  // above any size this program accepts
      n = n * 10 + static_cast<std::uint64_t>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
    return n;
  };
  value = trim(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  auto first = number(value);
  if (!first || !value.starts_with('-')) return std::nullopt;
  value.remove_prefix(1);
  auto last = number(value);
  if (!last || !value.starts_with('/')) return std::nullopt;
  value.remove_prefix(1);
  auto length = number(value);
  // Positions count from 0 and the last is included, so it must stay below the length: "bytes
  // 0-99/100" is accepted, "bytes 0-100/100" is not, nor is text after the length.
  if (!length || !value.empty() || *first > *last || *last >= *length) return std::nullopt;
  return ContentRange{*first, *last, *length};
}

}  // namespace tw::net
