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
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "update/http.h"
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
  HttpClientOptions http;        // max_body_bytes bounds the whole file
  std::optional<std::chrono::seconds> stall_timeout;
  int max_resumes = max_resumes_per_run;
  std::vector<std::chrono::milliseconds> backoff = resume_backoff;  // the last one repeats
  std::function<void(std::chrono::milliseconds)> sleep;             // empty: std::this_thread::sleep_for
  std::function<void(const DownloadProgress&)> on_progress;         // optional
};

// The finished download: the file in the folder, its size and digest.
struct DownloadedRelease {
  std::filesystem::path file;
  std::uint64_t size = 0;
  std::array<std::uint8_t, blake2b_512_bytes> digest{};
};

// Downloads the release at identity.url (Accept "application/octet-stream")
// into options.folder, continuing a partial file of the same release when
// one is there. A partial file of another release is removed first.
// A continued request carries "Range: bytes=N-" and "If-Range" with the
// stored validator (the ETag when it is strong, else Last-Modified); without
// a validator nothing is continued. 206 from N continues; 200 starts over
// (the server ignored the range or the file changed); 416, a 206 for another
// range or with other validators start over. A transfer that breaks after
// bytes arrived is continued up to max_resumes times; a status outside
// 200-299 (other than 416 on a range request), a stall, a file above the
// bound or a failed write ends with an error, leaving the partial file for a
// later run.
[[nodiscard]] Result<DownloadedRelease> download_release(const ReleaseIdentity& identity,
                                                         const DownloadOptions& options);

// Removes the partial file and its information, if there.
void remove_partial_download(const std::filesystem::path& folder);

}  // namespace tw::update
