#include "update/partial_download.h"

#include <sodium.h>

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/utf8_path.h"
#include "update/archive.h"

namespace tw::update {
namespace {

namespace fs = std::filesystem;
using platform::FileAccess;
using platform::PrivateFile;
using platform::PrivateFolder;

constexpr std::size_t rehash_chunk = 1 << 20;
constexpr std::size_t max_info_bytes = std::size_t{64} * 1024;
const std::string info_temporary_name = std::string(partial_info_name) + ".new";

// What the information file holds.
struct PartialInfo {
  ReleaseIdentity release;
  std::string etag;
  std::string last_modified;
  std::optional<std::uint64_t> size;  // the release's full length, when an answer told it
};

// Opens a file of the folder. Something there that is not a file of this
// user (a link, a pipe, a folder, another user's file) is removed: the
// caller then finds nothing and starts over.
Result<std::unique_ptr<PrivateFile>> open_trusted(PrivateFolder& folder, std::string_view name, FileAccess access) {
  auto opened = folder.open(name, access);
  if (opened || opened.error().kind != ErrorKind::malformed) return opened;
  if (auto removed = folder.remove(name); !removed) return std::unexpected(removed.error());
  return fail(ErrorKind::not_found, opened.error().message + "; removed");
}

std::optional<PartialInfo> read_info(PrivateFolder& folder) {
  auto file = open_trusted(folder, partial_info_name, FileAccess::read);
  if (!file) return std::nullopt;
  std::string text(max_info_bytes + 1, '\0');
  auto got = (*file)->read_at(0, text);
  if (!got || *got > max_info_bytes) return std::nullopt;  // not something this program wrote
  text.resize(*got);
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
  PartialInfo info{{*url, *signature, *version}, *etag, *last_modified, std::nullopt};
  if (auto size = json.find("size"); size != json.end()) {
    if (!size->is_number_unsigned()) return std::nullopt;
    info.size = size->get<std::uint64_t>();
  }
  return info;
}

Result<void> write_info(PrivateFolder& folder, const PartialInfo& info) {
  nlohmann::json json = {{"url", info.release.url},
                         {"signature", info.release.signature},
                         {"version", info.release.version},
                         {"etag", info.etag},
                         {"last_modified", info.last_modified}};
  if (info.size) json["size"] = *info.size;
  const std::string text = json.dump(2, ' ', true);
  if (auto removed = folder.remove(info_temporary_name); !removed) return removed;
  {
    auto file = folder.open(info_temporary_name, FileAccess::create);
    if (!file) return std::unexpected(file.error());
    if (auto written = (*file)->append(text); !written) return written;
  }
  return folder.rename(info_temporary_name, partial_info_name);
}

bool same_release(const ReleaseIdentity& a, const ReleaseIdentity& b) {
  return a.url == b.url && a.signature == b.signature && a.version == b.version;
}

// The validator an If-Range header may carry: a strong ETag, else the date.
std::string if_range_value(const PartialInfo& info) {
  if (is_strong_etag(info.etag)) return info.etag;
  if (is_http_date(info.last_modified)) return info.last_modified;
  return {};
}

// Hashes the first `size` bytes of the file into a fresh state.
Result<void> hash_existing(PrivateFile& file, std::uint64_t size, crypto_generichash_state& state) {
  crypto_generichash_init(&state, nullptr, 0, blake2b_512_bytes);
  std::vector<char> buffer(rehash_chunk);
  std::uint64_t done = 0;
  while (done < size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buffer.size()));
    auto got = file.read_at(done, std::span<char>(buffer.data(), want));
    if (!got) return std::unexpected(got.error());
    if (*got != want) return fail(ErrorKind::io, "the partial download is shorter than it was");
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), want);
    done += want;
  }
  return {};
}

// How one request of the download ended.
enum class Outcome {
  complete,    // every byte is on disk
  cut,         // the transfer broke (or ended short) after bytes arrived
  start_over,  // the server's answer does not continue what is on disk
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_strong_etag(std::string_view value) {
  // entity-tag without "W/": DQUOTE *etagc DQUOTE, etagc = %x21 / %x23-7E / obs-text.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
  for (char c : value.substr(1, value.size() - 2)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == 0x22 || byte == 0x7F) return false;
  }
  return true;
}

bool is_http_date(std::string_view value) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  static constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (value.size() != 29) return false;
  auto one_of = [](std::string_view text, const auto& names) {
    for (std::string_view name : names)
      if (text == name) return true;
    return false;
  };
  auto digits = [&value](std::size_t at, std::size_t count) {
    for (std::size_t i = at; i < at + count; ++i)
      if (!is_digit(value[i])) return false;
    return true;
  };
  return one_of(value.substr(0, 3), days) && value.substr(3, 2) == ", " && digits(5, 2) && value[7] == ' ' &&
         one_of(value.substr(8, 3), months) && value[11] == ' ' && digits(12, 4) && value[16] == ' ' && digits(17, 2) &&
         value[19] == ':' && digits(20, 2) && value[22] == ':' && digits(23, 2) && value.substr(25) == " GMT";
}

void remove_partial_download(PrivateFolder& folder) {
  for (std::string_view name : {partial_file_name, partial_info_name, std::string_view(info_temporary_name)})
    (void)folder.remove(name);
}

void remove_partial_download(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  if (auto held = platform::hold_private_folder(folder)) remove_partial_download(**held);
}

void remove_folder_if_empty(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  // Only its holder may remove it: another run may be about to fill it.
  auto held = platform::hold_private_folder(folder);
  if (!held) return;
  if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
}

Result<DownloadedRelease> download_release(const ReleaseIdentity& identity, const DownloadOptions& options) {
  if (sodium_init() < 0) return fail(ErrorKind::platform, "libsodium could not be initialised");
  auto held = platform::hold_private_folder(options.folder);
  if (!held) return std::unexpected(held.error());
  const std::shared_ptr<PrivateFolder> folder = std::move(*held);
  const fs::path data_path = folder->path() / partial_file_name;
  const std::uint64_t limit = options.http.max_body_bytes;

  // What is on disk, and whether it can be continued.
  PartialInfo info{identity, "", "", std::nullopt};
  std::uint64_t offset = 0;
  std::shared_ptr<PrivateFile> data;
  std::optional<std::uint64_t> total;
  if (auto stored = read_info(*folder);
      stored && same_release(stored->release, identity) && !if_range_value(*stored).empty()) {
    auto opened = open_trusted(*folder, partial_file_name, FileAccess::append);
    if (opened) {
      data = std::move(*opened);
      auto size = data->size();
      offset = size ? *size : 0;
    }
    if (offset > limit || (stored->size && offset > *stored->size)) offset = 0;
    if (offset > 0) {
      info = *stored;
      total = stored->size;
    }
  }
  if (offset == 0) {  // another release's, or nothing worth keeping
    data.reset();
    remove_partial_download(*folder);
  }

  std::uint64_t resumed_from = offset;
  int resumes = 0;
  int restarts = 0;

  for (;;) {
    crypto_generichash_state state;
    if (auto hashed = data ? hash_existing(*data, offset, state) : Result<void>{}; !hashed || !data) {
      // Nothing, or what is on disk cannot be read: start over.
      data.reset();
      remove_partial_download(*folder);
      offset = 0;
      crypto_generichash_init(&state, nullptr, 0, blake2b_512_bytes);
    }
    const bool ranged = offset > 0;
    net::HttpRequest request{identity.url, {"Accept: application/octet-stream"}, std::nullopt, options.stall_timeout};
    if (ranged) {
      request.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
      request.headers.push_back("If-Range: " + if_range_value(info));
    }
    net::HttpClientOptions http = options.http;
    http.max_body_bytes = static_cast<std::size_t>(limit - offset);

    std::uint64_t base = offset;  // bytes on disk before this answer's body
    bool start_over = false;
    bool overlong = false;
    auto report = [&](std::uint64_t received_now) {
      if (options.on_progress) options.on_progress(DownloadProgress{base + received_now, total, resumed_from});
    };
    std::uint64_t received = 0;

    net::HttpStreamHandlers handlers;
    handlers.on_head = [&](const net::HttpResponseHead& head) -> Result<void> {
      if (ranged && head.status == 206) {
        auto range = net::parse_content_range(head.content_range);
        bool validators_differ =
            (!head.etag.empty() && !info.etag.empty() && head.etag != info.etag) ||
            (!head.last_modified.empty() && !info.last_modified.empty() && head.last_modified != info.last_modified);
        if (!range || range->first != offset || range->last + 1 != range->length || validators_differ ||
            (total && range->length != *total)) {
          start_over = true;
          return fail(ErrorKind::network, "the server's range does not continue the partial download");
        }
        if (range->length > limit)
          return fail(ErrorKind::network,
                      "the release is larger than the limit of " + std::to_string(limit) + " bytes");
        if (!total) {
          info.size = range->length;
          if (auto written = write_info(*folder, info); !written) return written;
        }
        total = range->length;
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
        // Only validators of a known form are kept for a later If-Range.
        info = PartialInfo{identity, head.etag.starts_with("W/") || is_strong_etag(head.etag) ? head.etag : "",
                           is_http_date(head.last_modified) ? head.last_modified : "", head.content_length};
        data.reset();
        remove_partial_download(*folder);
        if (auto written = write_info(*folder, info); !written) return written;
        auto created = folder->open(partial_file_name, FileAccess::create);
        if (!created) return std::unexpected(created.error());
        data = std::move(*created);
      } else {
        return fail(ErrorKind::http_status, "the download answered status " + std::to_string(head.status));
      }
      report(0);
      return {};
    };
    handlers.on_body = [&](std::string_view bytes) -> Result<void> {
      // No more than the answer announced: the rest would not be this release.
      if (total && bytes.size() > *total - (base + received)) {
        overlong = true;
        return fail(ErrorKind::malformed,
                    "the download sent more than the " + std::to_string(*total) + " bytes it announced");
      }
      if (auto written = data->append(bytes); !written) return written;
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      received += bytes.size();
      report(received);
      return {};
    };
    // Also while connecting: a link that is down shows as waiting on the page.
    handlers.on_tick = [&] { report(received); };

    net::HttpTransferFacts facts;
    auto head = net::http_get_streamed(request, http, handlers, &facts);

    Outcome outcome;
    std::optional<Error> failure;
    if (overlong) {
      // A broken answer: nothing of it is kept.
      data.reset();
      remove_partial_download(*folder);
      return std::unexpected(head ? Error{ErrorKind::malformed, "the download sent more than it announced"}
                                  : head.error());
    }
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
      if (!data) return fail(ErrorKind::network, "the download answered without a body");
      DownloadedRelease done{data_path, base + received, {}, folder, data};
      crypto_generichash_final(&state, done.digest.data(), done.digest.size());
      return done;
    }

    if (outcome == Outcome::start_over) {
      // Once per run is enough: a server that keeps refusing gets a plain download.
      if (++restarts > 1 + options.max_resumes) return fail(ErrorKind::network, "the download keeps starting over");
      data.reset();
      remove_partial_download(*folder);
      info = PartialInfo{identity, "", "", std::nullopt};
      total.reset();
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
    offset = 0;
    if (data && !if_range_value(info).empty()) {
      auto size = data->size();
      offset = size ? *size : 0;
    }
    if (offset == 0) data.reset();
    resumed_from = offset;
  }
}

}  // namespace tw::update
