#include "update/partial_download.h"

#include <sodium.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/utf8_path.h"
#include "update/archive.h"

namespace tw::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t rehash_chunk = 1 << 20;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const fs::path& path, const char* mode) {
#ifdef _WIN32
  std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
  return File(_wfopen(path.c_str(), wide_mode.c_str()));
#else
  return File(std::fopen(path.c_str(), mode));
#endif
}

// What the information file holds.
struct PartialInfo {
  ReleaseIdentity release;
  std::string etag;
  std::string last_modified;
};

std::optional<PartialInfo> read_info(const fs::path& path) {
  File file = open_file(path, "rb");
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    text.append(buffer, n);
    if (text.size() > std::size_t{64} * 1024) return std::nullopt;  // not something this program wrote
  }
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto field = [&json](const char* name) -> std::optional<std::string> {
    auto it = json.find(name);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto url = field("url"), signature = field("signature"), version = field("version"), etag = field("etag"),
       last_modified = field("last_modified");
  if (!url || !signature || !version || !etag || !last_modified) return std::nullopt;
  return PartialInfo{{*url, *signature, *version}, *etag, *last_modified};
}

Result<void> write_info(const fs::path& folder, const PartialInfo& info) {
  const nlohmann::json json = {{"url", info.release.url},
                               {"signature", info.release.signature},
                               {"version", info.release.version},
                               {"etag", info.etag},
                               {"last_modified", info.last_modified}};
  const std::string text = json.dump(2, ' ', true);
  const fs::path path = folder / partial_info_name;
  const fs::path temporary = folder / (std::string(partial_info_name) + ".new");
  {
    File file = open_file(temporary, "wb");
    if (!file) return fail(ErrorKind::io, "cannot create \"" + text::path_to_utf8(temporary) + "\"");
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || std::fflush(file.get()) != 0)
      return fail(ErrorKind::io, "cannot write \"" + text::path_to_utf8(temporary) + "\"");
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) return fail(ErrorKind::io, "cannot write \"" + text::path_to_utf8(path) + "\": " + ec.message());
  return {};
}

bool same_release(const ReleaseIdentity& a, const ReleaseIdentity& b) {
  return a.url == b.url && a.signature == b.signature && a.version == b.version;
}

// The validator an If-Range header may carry: a strong ETag, else the date.
std::string if_range_value(const PartialInfo& info) {
  if (!info.etag.empty() && !info.etag.starts_with("W/")) return info.etag;
  return info.last_modified;
}

Result<void> make_owner_only_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ErrorKind::io, "cannot create \"" + text::path_to_utf8(folder) + "\": " + ec.message());
  // Nobody but this user may read or replace what will become the installer.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(ErrorKind::io, "cannot restrict \"" + text::path_to_utf8(folder) + "\": " + ec.message());
  return {};
}

// Hashes the first `size` bytes of the file into a fresh state.
Result<void> hash_existing(const fs::path& path, std::uint64_t size, crypto_generichash_state& state) {
  crypto_generichash_init(&state, nullptr, 0, blake2b_512_bytes);
  if (size == 0) return {};
  File file = open_file(path, "rb");
  if (!file) return fail(ErrorKind::io, "cannot read \"" + text::path_to_utf8(path) + "\"");
  std::vector<unsigned char> buffer(rehash_chunk);
  std::uint64_t left = size;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    std::size_t got = std::fread(buffer.data(), 1, want, file.get());
    if (got != want) return fail(ErrorKind::io, "cannot read \"" + text::path_to_utf8(path) + "\"");
    crypto_generichash_update(&state, buffer.data(), got);
    left -= got;
  }
  return {};
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// How one request of the download ended.
enum class Outcome {
  complete,    // every byte is on disk
  cut,         // the transfer broke (or ended short) after bytes arrived
  start_over,  // the server's answer does not continue what is on disk
};

}  // namespace

void remove_partial_download(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder / partial_file_name, ec);
  fs::remove(folder / partial_info_name, ec);
  fs::remove(folder / (std::string(partial_info_name) + ".new"), ec);
}

Result<DownloadedRelease> download_release(const ReleaseIdentity& identity, const DownloadOptions& options) {
  if (sodium_init() < 0) return fail(ErrorKind::platform, "libsodium could not be initialised");
  if (auto made = make_owner_only_folder(options.folder); !made) return std::unexpected(made.error());
  const fs::path data_path = options.folder / partial_file_name;
  const std::uint64_t limit = options.http.max_body_bytes;

  // What is on disk, and whether it can be continued.
  PartialInfo info{identity, "", ""};
  std::uint64_t offset = 0;
  if (auto stored = read_info(options.folder / partial_info_name);
      stored && same_release(stored->release, identity) && !if_range_value(*stored).empty()) {
    info = *stored;
    offset = file_size_or_zero(data_path);
    if (offset > limit) offset = 0;
  }
  if (offset == 0) remove_partial_download(options.folder);  // another release's, or nothing worth keeping

  std::uint64_t resumed_from = offset;
  std::optional<std::uint64_t> total;
  int resumes = 0;
  int restarts = 0;

  for (;;) {
    crypto_generichash_state state;
    if (auto hashed = hash_existing(data_path, offset, state); !hashed) {
      // What is on disk cannot be read: start over.
      remove_partial_download(options.folder);
      offset = 0;
      crypto_generichash_init(&state, nullptr, 0, blake2b_512_bytes);
    }
    const bool ranged = offset > 0;
    HttpRequest request{identity.url, {"Accept: application/octet-stream"}, std::nullopt, options.stall_timeout};
    if (ranged) {
      request.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
      request.headers.push_back("If-Range: " + if_range_value(info));
    }
    HttpClientOptions http = options.http;
    http.max_body_bytes = static_cast<std::size_t>(limit - offset);

    File out;
    std::uint64_t base = offset;  // bytes on disk before this answer's body
    bool start_over = false;
    auto report = [&](std::uint64_t received_now) {
      if (options.on_progress) options.on_progress(DownloadProgress{base + received_now, total, resumed_from});
    };
    std::uint64_t received = 0;

    HttpStreamHandlers handlers;
    handlers.on_head = [&](const HttpResponseHead& head) -> Result<void> {
      if (ranged && head.status == 206) {
        auto range = parse_content_range(head.content_range);
        bool validators_differ =
            (!head.etag.empty() && !info.etag.empty() && head.etag != info.etag) ||
            (!head.last_modified.empty() && !info.last_modified.empty() && head.last_modified != info.last_modified);
        if (!range || range->first != offset || range->last + 1 != range->length || validators_differ) {
          start_over = true;
          return fail(ErrorKind::network, "the server's range does not continue the partial download");
        }
        if (range->length > limit)
          return fail(ErrorKind::network,
                      "the release is larger than the limit of " + std::to_string(limit) + " bytes");
        total = range->length;
        out = open_file(data_path, "ab");
      } else if (ranged && head.status == 416) {
        start_over = true;
        return fail(ErrorKind::network, "the server refused the range");
      } else if (head.status >= 200 && head.status <= 299 && head.status != 206) {
        // The whole file from its first byte: what was on disk is of no use.
        base = 0;
        offset = 0;
        crypto_generichash_init(&state, nullptr, 0, blake2b_512_bytes);
        total = head.content_length;
        resumed_from = 0;
        info = PartialInfo{identity, head.etag, head.last_modified};
        remove_partial_download(options.folder);
        if (auto written = write_info(options.folder, info); !written) return written;
        out = open_file(data_path, "wb");
      } else {
        return fail(ErrorKind::http_status, "the download answered status " + std::to_string(head.status));
      }
      if (!out) return fail(ErrorKind::io, "cannot write \"" + text::path_to_utf8(data_path) + "\"");
      report(0);
      return {};
    };
    handlers.on_body = [&](std::string_view bytes) -> Result<void> {
      if (std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size())
        return fail(ErrorKind::io, "cannot write \"" + text::path_to_utf8(data_path) + "\"");
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      received += bytes.size();
      report(received);
      return {};
    };
    // Also while connecting: a link that is down shows as waiting on the page.
    handlers.on_tick = [&] { report(received); };

    HttpTransferFacts facts;
    auto head = http_get_streamed(request, http, handlers, &facts);
    bool flushed = !out || std::fflush(out.get()) == 0;
    out.reset();
    if (!flushed) return fail(ErrorKind::io, "cannot write \"" + text::path_to_utf8(data_path) + "\"");

    Outcome outcome;
    std::optional<Error> failure;
    if (start_over) {
      outcome = Outcome::start_over;
    } else if (!head) {
      // Only a transfer that moved is worth continuing; anything else is
      // the answer (a status, the bound, a stall, a refused redirect).
      if (head.error().kind != ErrorKind::network || received == 0 || facts.stalled)
        return std::unexpected(head.error());
      outcome = Outcome::cut;
      failure = head.error();
    } else if (total && base + received != *total) {
      outcome = Outcome::cut;
      failure = Error{ErrorKind::network, "the download ended after " + std::to_string(base + received) + " of " +
                                              std::to_string(*total) + " bytes"};
    } else {
      DownloadedRelease done{data_path, base + received, {}};
      crypto_generichash_final(&state, done.digest.data(), done.digest.size());
      return done;
    }

    if (outcome == Outcome::start_over) {
      // Once per run is enough: a server that keeps refusing gets a plain download.
      if (++restarts > 1 + options.max_resumes) return fail(ErrorKind::network, "the download keeps starting over");
      remove_partial_download(options.folder);
      info = PartialInfo{identity, "", ""};
      offset = 0;
      resumed_from = 0;
      continue;
    }
    // A cut: continue from what is on disk, if the server told how to check it is the same file.
    if (resumes >= options.max_resumes) return std::unexpected(*failure);
    const auto& waits = options.backoff;
    const auto wait = waits.empty() ? std::chrono::milliseconds{0}
                                    : waits[std::min<std::size_t>(static_cast<std::size_t>(resumes), waits.size() - 1)];
    ++resumes;
    if (options.sleep)
      options.sleep(wait);
    else
      std::this_thread::sleep_for(wait);
    offset = if_range_value(info).empty() ? 0 : file_size_or_zero(data_path);
    if (offset == 0) remove_partial_download(options.folder);
    resumed_from = offset;
  }
}

}  // namespace tw::update
