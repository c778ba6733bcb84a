// The page bundle: the local pages compiled into the program as Brotli streams,
// with the security tables that travel with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tw::bundle {

// Tokens the build step writes into pages; serving replaces each occurrence
// with a fresh nonce.
inline constexpr std::string_view style_nonce_placeholder = "__TW_STYLE_NONCE_7b3e9d__";
inline constexpr std::string_view script_nonce_placeholder = "__TW_SCRIPT_NONCE_7b3e9d__";
// Token in page sources that the build step replaces with the service site's origin.
inline constexpr std::string_view site_origin_token = "__TW_SITE_ORIGIN__";

struct Entry {
  std::string_view path;                 // "/offline/index.html"
  std::span<const std::uint8_t> stored;  // one Brotli stream; identical files share it
  std::size_t plain_size;
};

// Hash sources ("'sha256-…'") that apply to one HTML page only.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> script;
  std::span<const std::string_view> style;
};

struct Bundle {
  std::span<const Entry> entries;  // sorted by path
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> page_hashes;  // sorted by page
};

// The bundle built from pages/ into this program.
const Bundle& compiled_bundle();

// Finds an entry by exact path ("/boot.js"); nullptr when there is none.
[[nodiscard]] const Entry* find_entry(const Bundle& bundle, std::string_view path);

// The page's own hash sources; nullptr when the page has none listed.
[[nodiscard]] const PageHashes* find_page_hashes(const Bundle& bundle, std::string_view page);

}  // namespace tw::bundle
