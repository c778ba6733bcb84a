/*
 * Recognises a release file from its leading bytes, builds the names it is stored under and
 * assembles the command that starts its installer. installer_command fills two parallel lists, one
 * in Windows command-line form and one plain, and joins the Windows one at the end.
 * quote_windows_argument gives the first layer of quoting, and launch_app_args_value adds a second
 * for a value that itself stands between double quotes.
 */
#include "update/installer.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace tw::update {
namespace {

constexpr std::string_view exe_magic = "MZ";
constexpr std::array<unsigned char, 8> msi_magic = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Local file header, end of central directory (empty archive), spanning
// marker, and the "PK00" marker of a once-spanned archive before its first header.
constexpr std::string_view zip_magics[] = {
    std::string_view("PK\x03\x04", 4),
    std::string_view("PK\x05\x06", 4),
    std::string_view("PK\x07\x08", 4),
    std::string_view("PK00PK\x03\x04", 8),
};

// The length of this string bounds the random draw, so indexes run from 0 to 61.
constexpr std::string_view alphanumerics = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t temp_suffix_length = 6;

}  // namespace

Result<FileKind> detect_file_kind(std::string_view data) {
  if (data.starts_with(exe_magic)) return FileKind::executable;
  // The size test must come first, because std::equal reads eight bytes from data whatever its
  // length. The cast matters where char is signed: 0xD0 would otherwise compare as -48.
  if (data.size() >= msi_magic.size() &&
      std::equal(msi_magic.begin(), msi_magic.end(), data.begin(),
                 [](unsigned char m, char d) { return m == static_cast<unsigned char>(d); }))
    return FileKind::msi;
  for (auto magic : zip_magics)
    if (data.starts_with(magic)) return FileKind::zip;
  return fail(ErrorKind::unsupported,
              "invalid update file: neither an executable installer, a Windows Installer "
              "package nor a ZIP archive");
}

std::string installer_file_name(std::string_view product_name, std::string_view version, InstallerType type) {
  return std::string(product_name) + "-" + std::string(version) + "-installer" +
         (type == InstallerType::msi ? ".msi" : ".exe");
}

std::string temp_folder_name(std::string_view product_name, std::string_view version,
                             const std::function<char()>& random_char) {
  std::string name = std::string(product_name) + "-" + std::string(version) + "-updater-";
  for (std::size_t i = 0; i < temp_suffix_length; ++i) name += random_char();
  return name;
}

char random_alphanumeric() {
  // randombytes works without sodium_init (set_up_updater calls it anyway).
  return alphanumerics[randombytes_uniform(static_cast<std::uint32_t>(alphanumerics.size()))];
}

std::string quote_windows_argument(std::string_view argument) {
  bool quote = argument.empty() || argument.find_first_of(" \t/") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  // Length of the backslash run just before the current character. The run is already in the
  // output, so only the extra ones are added: for a\"b it is 1, two more are appended at the
  // quote, and the result is a\\\"b.
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // The backslashes already written before a quote are doubled, and one
      // more escapes the quote itself.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (quote) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string launch_app_args_value(std::span<const std::string> program_arguments) {
  std::string joined;
  for (const auto& argument : program_arguments) {
    // An empty argument is quoted to "", so joined is empty only before the first argument and no
    // separator gets lost.
    if (!joined.empty()) joined += ' ';
    joined += quote_windows_argument(argument);
  }
  std::string out;
  // Arguments --open and my file are joined as --open "my file" and leave here as --open ""my
  // file"".
  for (char c : joined) {
    if (c == '"') out += '"';
    out += c;
  }
  return out;
}

platform::ProgramStart installer_command(const InstallerCommandInput& in) {
  platform::ProgramStart start;
  std::vector<std::string> parameters;  // Windows form, joined below
  // Adds one parameter to both lists, which keeps them equal in length and order. Use it for each
  // new parameter.
  auto both = [&](std::string windows, std::string plain) {
    parameters.push_back(std::move(windows));
    start.arguments.push_back(std::move(plain));
  };
  using config::InstallMode;

  if (in.type == InstallerType::executable) {
    start.program = in.installer_path;
    if (in.mode == InstallMode::quiet)
      both("/S", "/S");
    else if (in.mode == InstallMode::passive)
      both("/P", "/P");
    both("/UPDATE", "/UPDATE");
    if (in.relaunch) {
      if (in.mode != InstallMode::basic_ui) both("/R", "/R");
      both("/ARGS", "/ARGS");
      for (const auto& argument : in.program_arguments) both(quote_windows_argument(argument), argument);
    }
    for (const auto& argument : in.installer_args) both(argument, argument);
  } else {
    start.program = in.system_root ? *in.system_root + "\\System32\\msiexec.exe" : std::string("msiexec.exe");
    both("/i", "/i");
    both("\"" + in.installer_path + "\"", in.installer_path);
    const char* mode = in.mode == InstallMode::basic_ui ? "/qb+"
                       : in.mode == InstallMode::quiet  ? "/quiet"
                                                        : "/passive";
    both(mode, mode);
    both("/promptrestart", "/promptrestart");
    for (const auto& argument : in.installer_args) both(argument, argument);
    if (in.relaunch) {
      both("AUTOLAUNCHAPP=True", "AUTOLAUNCHAPP=True");
      // The plain form has no outer quotes around the value, so the quotes of the single arguments
      // stay undoubled here, unlike in launch_app_args_value.
      std::string joined;
      for (const auto& argument : in.program_arguments) {
        if (!joined.empty()) joined += ' ';
        joined += quote_windows_argument(argument);
      }
      both("LAUNCHAPPARGS=\"" + launch_app_args_value(in.program_arguments) + "\"", "LAUNCHAPPARGS=" + joined);
    }
  }

  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (i > 0) start.windows_parameters += ' ';
    start.windows_parameters += parameters[i];
  }
  return start;
}

}  // namespace tw::update
