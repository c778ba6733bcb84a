// Where a download is saved: a name that never replaces or removes a file the
// user already has. The folder is the back end's (the user's Downloads
// folder); the choice of name is shared by every back end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"

namespace tw::webview {

// Candidates tried before a download is given up: "notes.pdf" and
// "notes (1).pdf" up to "notes (999).pdf".
inline constexpr int download_name_candidates = 1000;

// The name a download is saved under, from the name the server or the page
// suggested: its last path element, without control characters, without
// leading dots and white space, at most 200 bytes (a UTF-8 sequence is never
// cut); "download" when nothing usable is left.
[[nodiscard]] std::string download_file_name(std::string_view suggested);

// The `n`th candidate for a file name: the name itself for 0, then
// "notes (1).pdf", "notes (2).pdf", …; the number goes before the extension
// (the part from the last dot, when the name does not start with it).
[[nodiscard]] std::string numbered_file_name(std::string_view name, int n);

// How a back end creates a file, failing when anything already has that name
// (O_EXCL and no link followed: a link placed there is never written through).
enum class CreateOutcome { created, exists, failed };
using CreateNewFile = std::function<CreateOutcome(const std::filesystem::path& path)>;

// Creates a new empty file for a download in `folder`, under the first
// candidate name no file has, and returns its path: the download writes into
// this file, which is the program's own, and removes only it when it fails.
[[nodiscard]] Result<std::filesystem::path> reserve_download_file(const std::filesystem::path& folder,
                                                                  std::string_view suggested,
                                                                  const CreateNewFile& create_new);

}  // namespace tw::webview
