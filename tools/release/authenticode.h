// The Authenticode signature of a Windows file, as the release tool reports
// it: who signed it, with which digest, whether it is time-stamped, and
// whether it verifies. The file's PE headers tell whether it carries a
// signature at all; osslsigncode (Debian package osslsigncode) checks it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::release {

struct AuthenticodeReport {
  enum class State {
    not_windows_file,  // not a PE file: no Authenticode signature is possible
    unsigned_file,     // a PE file without a certificate table
    signed_file,       // a PE file with one; the fields below say more
    unreadable,        // a signed file osslsigncode could not check (it is not installed)
  };
  State state = State::not_windows_file;
  std::string signer;                     // subject of the signing certificate (empty: the file was changed)
  std::string issuer;                     // its issuer
  std::string digest;                     // "SHA256"
  std::optional<std::string> time_stamp;  // time of the time stamp, when there is one
  bool verified = false;                  // the signature and its chain verify
  std::string problem;                    // why not, or why unreadable
};

// Whether `data` is a PE file and the size of its certificate table (0: none).
// std::nullopt when it is not a PE file.
[[nodiscard]] std::optional<std::size_t> pe_certificate_table_size(std::string_view data);

// Reports the signature of `file` (whose contents are `data`). A signed file
// is checked with `osslsigncode verify`, against `ca_file` when given, else
// against the system's CA certificates.
[[nodiscard]] AuthenticodeReport authenticode_report(const std::filesystem::path& file, std::string_view data,
                                                     const std::optional<std::filesystem::path>& ca_file);

// One line for the maintainer: "Authenticode: …".
[[nodiscard]] std::string describe_authenticode(const AuthenticodeReport& report, std::string_view ca_source);

}  // namespace tw::release
