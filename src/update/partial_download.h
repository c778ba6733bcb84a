// Downloading a release to a file that survives a cut: within a run the
// transfer is continued with a range request a few times, and a later run
// continues the same release from what is on disk. The BLAKE2b-512 digest is
// computed while the bytes arrive (what is already on disk is hashed again
// first; no hashing state is ever stored).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "net/http.h"
#include "platform/private_folder.h"
#include "update/minisign_signature.h"
#include "update/progress.h"

namespace tw::update {

// What a partial file must belong to for it to be continued: the same
// download address, the same signature text and the same version.
struct ReleaseIdentity {
  std::string url;
  std::string signature;
  std::string version;
};

// File names inside the download folder: the bytes, and what identifies them
// (the release and the server's validators, as JSON).
inline constexpr std::string_view partial_file_name = "release.part";
inline constexpr std::string_view partial_info_name = "release.part.json";

// Range requests after a cut within one run, and the waits before each.
inline constexpr int max_resumes_per_run = 4;
inline const std::vector<std::chrono::milliseconds> resume_backoff = {
    std::chrono::milliseconds{1000}, std::chrono::milliseconds{2000}, std::chrono::milliseconds{4000},
    std::chrono::milliseconds{4000}};

struct DownloadOptions {
  std::filesystem::path folder;  // the partial download's folder; made owner-only
  net::HttpClientOptions http;   // max_body_bytes bounds the whole file
  std::optional<std::chrono::seconds> stall_timeout;
  int max_resumes = max_resumes_per_run;
  std::vector<std::chrono::milliseconds> backoff = resume_backoff;  // the last one repeats
  std::function<void(std::chrono::milliseconds)> sleep;             // empty: std::this_thread::sleep_for
  std::function<void(const DownloadProgress&)> on_progress;         // optional
};

// The finished download: the file in the folder, its size and digest. The
// folder stays held, and the file open, for as long as this lives: the
// digest is of the open file, which no other run of the program can touch
// meanwhile; whoever uses the file reads it through `data`.
struct DownloadedRelease {
  std::filesystem::path file;
  std::uint64_t size = 0;
  std::array<std::uint8_t, blake2b_512_bytes> digest{};
  std::shared_ptr<platform::PrivateFolder> folder;
  std::shared_ptr<platform::PrivateFile> data;
};

// Downloads the release at identity.url (Accept "application/octet-stream")
// into options.folder, continuing a partial file of the same release when
// one is there. A partial file of another release is removed first.
// The folder is held from the first look at it (platform::hold_private_folder):
// when another process holds it, the download fails at once (ErrorKind::busy).
// A partial file or its information that is not a regular file of this user
// with one name (a link, a pipe, a folder, another user's file) is removed
// and the download starts over. A stored validator is used only when it has
// the form of an ETag or an HTTP date; anything else means starting over.
// A continued request carries "Range: bytes=N-" and "If-Range" with the
// stored validator (the ETag when it is strong, else Last-Modified); without
// a validator nothing is continued. 206 from N continues; 200 starts over
// (the server ignored the range or the file changed); 416, a 206 for another
// range or with other validators start over. A transfer that breaks after
// bytes arrived is continued up to max_resumes times; a status outside
// 200-299 (other than 416 on a range request), a stall, a file above the
// bound or a failed write ends with an error, leaving the partial file for a
// later run. A 206 whose full length differs from the length known for the
// release (from an earlier answer, in this run or a stored one) starts over;
// an answer whose body runs past the length it announced is broken: the
// partial file is removed and the download fails (ErrorKind::malformed).
[[nodiscard]] Result<DownloadedRelease> download_release(const ReleaseIdentity& identity,
                                                         const DownloadOptions& options);

// Removes the partial file and its information, if there (nothing when
// another process holds the folder).
void remove_partial_download(const std::filesystem::path& folder);
// Removes the download folder when nothing is in it and no other process
// holds it.
void remove_folder_if_empty(const std::filesystem::path& folder);
// Removes the partial file and its information in a folder already held.
void remove_partial_download(platform::PrivateFolder& folder);

// Whether a stored validator may be sent back in If-Range: a strong ETag
// (a quoted string of visible characters) or an HTTP date (IMF-fixdate,
// "Sun, 06 Nov 1994 08:49:37 GMT"). Nothing else ever reaches a header.
[[nodiscard]] bool is_strong_etag(std::string_view value);
[[nodiscard]] bool is_http_date(std::string_view value);

}  // namespace tw::update
