/*
 * Makes signing keys, signs release files, writes the update manifest and checks a release against
 * it. run_release_tool picks the command by its first word, parses the rest with that command's
 * CommandSyntax and hands the result to its handler, whose return value is the exit status. The
 * handlers test options and input early, and sign and manifest read their result back through the
 * update code's own parsers before they write it. The steps build on each other: keygen's secret
 * key goes to sign, sign's output to manifest, and manifest's output to verify. Messages go to
 * standard error, which leaves standard output to help texts and the public-key setting.
 */
#include "commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "authenticode.h"
#include "config/built_in_config.h"
#include "files.h"
#include "password.h"
#include "release_format.h"
#include "signing_key.h"
#include "text/base64.h"
#include "update/manifest.h"
#include "update/minisign_key.h"
#include "update/minisign_signature.h"
#include "update/updater.h"
#include "update/url.h"
#include "version/version.h"

namespace tw::release {
namespace {

namespace fs = std::filesystem;

// A secret-key file is two short lines; anything much larger is not one.
constexpr std::size_t max_secret_key_file_bytes = 4096;
// Handed to signature_file_text separately from the trusted comment, which sign_data receives.
constexpr std::string_view signature_comment = "signature from tide-wise-release secret key";
constexpr mode_t public_file_mode = 0644;
// Only the owner may read or write the secret key; the public key, signatures and manifests use
// the mode above.
constexpr mode_t secret_file_mode = 0600;

// ---- Messages -------------------------------------------------------------

void write_err(const std::string& text) { std::fputs(text.c_str(), stderr); }

void note(std::string_view command, const std::string& text) {
  write_err(std::string(program_name) + " " + std::string(command) + ": " + text + "\n");
}

// Returns the exit status, so a handler can report and leave in one statement. Use it when the
// command was understood but could not be carried out; usage_error is for a wrong command line.
int failed(std::string_view command, const std::string& text) {
  write_err(std::string(program_name) + " " + std::string(command) + ": error: " + text + "\n");
  return exit_failed;
}

int usage_error(std::string_view command, const std::string& text) {
  write_err(std::string(program_name) + " " + std::string(command) + ": " + text + "\n" + "Try \"" +
            std::string(program_name) + " " + std::string(command) + " --help\".\n");
  return exit_usage;
}

// Adds the quotes only; quotes inside the text are not escaped.
std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// ---- Shared steps ---------------------------------------------------------

// The platform keys the client looks for, from the same settings it uses.
std::vector<std::string> client_platform_keys(const config::BuiltInConfig& config) {
  // The options' default system and architecture names are used, and the installer kind is passed
  // only when the build has one. The order of the returned keys matters: verify takes the first
  // one the manifest contains as the entry to name.
  update::UpdaterOptions defaults;
  std::optional<std::string_view> kind;
  if (config.installer_kind != config::InstallerKind::none) kind = config::installer_kind_name(config.installer_kind);
  return update::platform_keys(defaults.os_name, defaults.arch_name, kind);
}

std::string joined_keys(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) out += (out.empty() ? "" : ", ") + in_quotes(key);
  return out;
}

// Tests the text that strip_leading_v returns, but the callers go on with the version exactly as
// it was given.
Result<void> check_version_text(std::string_view version) {
  if (auto parsed = version::parse_version(version::strip_leading_v(version)); !parsed)
    return fail(
        ErrorKind::invalid_argument,
        in_quotes(version) + " is not a semantic version (MAJOR.MINOR.PATCH, optionally -PRE-RELEASE and +BUILD)");
  return {};
}

// The password of an encrypted key: from --password-file, or asked on the terminal.
Result<SecretBytes> existing_password(const Arguments& args) {
  // Asks only once, unlike keygen: a mistyped password for an existing key shows when the key is
  // opened, while one for a new key would go unnoticed.
  if (auto file = args.value("--password-file")) return read_password_file(*file);
  return prompt_password("Password of the secret key: ");
}

// Finds out first whether the key is encrypted, so that a password is asked for only when one is
// needed. Errors in the key's content get the path added; those from reading the file or the
// password are passed on as they are.
Result<SigningKey> load_signing_key(std::string_view command, const Arguments& args, const fs::path& path) {
  auto text = read_secret_file(path, max_secret_key_file_bytes);
  if (!text) return std::unexpected(text.error());
  auto encrypted = secret_key_is_encrypted(text->text());
  if (!encrypted)
    return fail(encrypted.error().kind, in_quotes(path.string()) + " is not usable: " + encrypted.error().message);
  if (!*encrypted) {
    if (args.value("--password-file")) note(command, "the secret key is not encrypted; no password is used");
    // A null password stands for an unencrypted key, here as in secret_key_file_text.
    auto key = open_secret_key(text->text(), nullptr);
    if (!key) return fail(key.error().kind, in_quotes(path.string()) + ": " + key.error().message);
    return key;
  }
  auto password = existing_password(args);
  if (!password) return std::unexpected(password.error());
  // Said before the call because scrypt is slow by design, and the tool would seem to hang.
  note(command, "deriving the key from the password (scrypt)...");
  auto key = open_secret_key(text->text(), &*password);
  if (!key) return fail(key.error().kind, in_quotes(path.string()) + ": " + key.error().message);
  return key;
}

// Uses UTC, as the fixed "Z" demands. A text such as "2026-12-15T10:00:00Z" has 20 characters and
// fits the buffer with its end mark.
std::string utc_now_rfc3339() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Takes plain digits only, without sign, blanks or fraction. Eighteen digits reach at most
// 999999999999999999, below the 64-bit limit of about 9.2 * 10^18, so the sum cannot overflow.
std::optional<std::int64_t> parse_seconds(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The two names differ only in the case of their second letter: "ED" is the signature over a
// digest, "Ed" the one over the file.
std::string algorithm_name(const update::MinisignSignature& s) {
  if (s.algorithm[0] == 'E' && s.algorithm[1] == 'D') return "\"ED\", over the BLAKE2b-512 digest";
  if (s.algorithm[0] == 'E' && s.algorithm[1] == 'd') return "\"Ed\", legacy, over the file itself";
  return "unknown algorithm";
}

// ---- keygen ---------------------------------------------------------------

const CommandSyntax keygen_spec{
    "keygen",
    "",
    0,
    0,
    "Makes a new signing key pair in minisign's formats and prints the client's public-key setting.",
    "The secret key is encrypted with a password (scrypt, as minisign does) unless --no-password is\n"
    "given. The password is asked for twice on the terminal, without echo, or read from the first\n"
    "line of --password-file. It is never taken from the command line.\n"
    "\n"
    "Standard output receives one line: the public-key setting that the client is built with\n"
    "(CMake -DTW_UPDATE_PUBKEY=...), the Base64 of the public-key file's text.\n"
    "Sign releases with this tool's sign command, which names the version in the trusted comment.\n"
    "minisign -S can use these keys too, but only with -t \"...version:VERSION\": a signature that\n"
    "names no version could be replayed under any manifest version (manifest refuses it). minisign -V\n"
    "verifies with the public-key file.\n",
    {
        {"--public-key", "FILE", "where to write the public key (required)"},
        {"--secret-key", "FILE", "where to write the secret key (required)"},
        {"--password-file", "FILE", "read the password from FILE's first line (- for standard input)"},
        {"--no-password", "", "store the secret key unencrypted"},
        {"--force", "", "replace existing key files"},
    },
};

// Checks the options, gets the password, makes the key, writes both files in one call and prints
// the setting last. A failure before the write leaves existing key files as they were.
int keygen(const Arguments& args) {
  const std::string_view cmd = "keygen";
  auto public_path = args.value("--public-key");
  auto secret_path = args.value("--secret-key");
  if (!public_path || !secret_path) return usage_error(cmd, "give both --public-key FILE and --secret-key FILE");
  // Compares the normalised spelling, so "./key" and "key" count as one file. With one name for
  // both, one key would take the place of the other.
  if (fs::path(*public_path).lexically_normal() == fs::path(*secret_path).lexically_normal())
    return usage_error(cmd, "the public and the secret key need two different files");
  const bool no_password = args.flag("--no-password");
  if (no_password && args.value("--password-file"))
    return usage_error(cmd, "--no-password and --password-file exclude each other");
  const Existing existing = args.flag("--force") ? Existing::replace : Existing::keep;
  std::error_code ec;
  // Looks before the password is asked for, so that nobody types one in vain. `existing` is also
  // passed to the write below, which covers a file that appears in the meantime.
  if (existing == Existing::keep) {
    for (const auto& path : {*secret_path, *public_path})
      if (fs::exists(path, ec)) return failed(cmd, in_quotes(path) + " already exists; give --force to replace it");
  }

  // Stays empty with --no-password, and the null pointer made from that below asks for an
  // unencrypted key.
  std::optional<SecretBytes> password;
  if (!no_password) {
    Result<SecretBytes> entered = args.value("--password-file") ? read_password_file(*args.value("--password-file"))
                                                                : prompt_password("Password for the new secret key: ");
    if (!entered) return failed(cmd, entered.error().message);
    // An empty password is refused even from a file: an unprotected key has to be asked for with
    // --no-password.
    if (entered->empty())
      return failed(cmd, "the password is empty; give --no-password to store the secret key unencrypted");
    // Typing is not echoed, so a second entry catches slips. A password read from a file needs no
    // repeat.
    if (!args.value("--password-file")) {
      auto again = prompt_password("The same password again: ");
      if (!again) return failed(cmd, again.error().message);
      if (again->text() != entered->text()) return failed(cmd, "the two passwords differ");
    }
    password = std::move(*entered);
  }

  auto key = generate_signing_key();
  if (!key) return failed(cmd, key.error().message);
  if (password) note(cmd, "deriving a key from the password (scrypt, 1 GiB of memory; a few seconds)...");
  auto secret_text = secret_key_file_text(*key, password ? &*password : nullptr, sensitive_kdf_limits());
  if (!secret_text) return failed(cmd, secret_text.error().message);
  // The password has served its purpose, so its buffer is given up now rather than when the
  // function ends.
  password.reset();

  // Both files are written beside the old ones before either replaces anything:
  // losing the only secret key would leave every installed client without updates.
  const std::string public_text = update::public_key_file_text(key->public_key);
  // The two entries differ in their mode: 0600 for the secret key, 0644 for the public one.
  const FileToWrite pair[] = {{*secret_path, secret_text->text(), secret_file_mode},
                              {*public_path, public_text, public_file_mode}};
  // The words "no key file was changed" rest on write_files_atomically replacing either both files
  // or none; keep that true when changing it.
  if (auto written = write_files_atomically(pair, existing); !written)
    return failed(cmd, written.error().message + "; no key file was changed");

  // What was written must be what the client reads.
  const std::string setting = update::public_key_setting(key->public_key);
  // Compares the key id as well as the key bytes, because either one being wrong would make
  // clients reject later signatures.
  auto parsed = update::parse_public_key_setting(setting);
  if (!parsed || parsed->key_id != key->public_key.key_id || parsed->key != key->public_key.key)
    return failed(cmd, "the public-key setting does not read back as the new key");

  note(cmd, "secret key written to " + in_quotes(*secret_path) +
                (no_password ? " (NOT encrypted: keep it safe)" : " (encrypted with the password)"));
  note(cmd, "public key written to " + in_quotes(*public_path) + " (key id " +
                update::key_id_hex(key->public_key.key_id) + ")");
  note(cmd, "the public-key setting of the client's build (TW_UPDATE_PUBKEY) is on standard output");
  // The setting is the only thing on standard output, so a script can capture it straight into the
  // client's build.
  std::fputs((setting + "\n").c_str(), stdout);
  return exit_ok;
}

// ---- pubkey ---------------------------------------------------------------

const CommandSyntax pubkey_spec{
    "pubkey",
    "PUBLIC_KEY_FILE",
    1,
    1,
    "Prints the client's public-key setting (TW_UPDATE_PUBKEY) for an existing public-key file.",
    "The file may come from keygen or from minisign -G. Standard output receives the Base64 of\n"
    "its text, after the client's own parser accepted it.\n",
    {},
};

// The argument at index 0 exists because pubkey_spec demands exactly one; the other handlers that
// read it rely on their own syntax table in the same way.
int pubkey(const Arguments& args) {
  const std::string_view cmd = "pubkey";
  auto text = read_file(args.positional[0]);
  if (!text) return failed(cmd, text.error().message);
  // Parsing serves as the check and supplies the key id. What gets printed below is the Base64 of
  // the whole file's text, comment line included, not of the key alone.
  auto key = update::parse_public_key_file(*text);
  if (!key) return failed(cmd, in_quotes(args.positional[0]) + " is not a minisign public key: " + key.error().message);
  note(cmd, "key id " + update::key_id_hex(key->key_id));
  std::fputs((text::encode_base64(*text) + "\n").c_str(), stdout);
  return exit_ok;
}

// ---- sign -----------------------------------------------------------------

const CommandSyntax sign_spec{
    "sign",
    "FILE",
    1,
    1,
    "Signs a release file and writes its minisign signature file (FILE.minisig).",
    "The trusted comment holds the time, the file's name and the version, separated by tabs:\n"
    "  timestamp:1797300000<TAB>file:Tide-Wise-1.0.3.zip<TAB>version:1.0.3\n"
    "The client refuses a release whose signed version differs from the one its manifest announces.\n"
    "By default the signature covers the BLAKE2b-512 digest of the file (\"ED\"); --legacy signs the\n"
    "file itself (\"Ed\"). minisign -V -p KEY.pub -m FILE verifies the result.\n"
    "The password of an encrypted secret key is asked for on the terminal, or read from the first\n"
    "line of --password-file.\n",
    {
        {"--secret-key", "FILE", "the secret key (required; from keygen or minisign -G)"},
        {"--version", "VERSION", "the release's version, a semantic version (required)"},
        {"--password-file", "FILE", "read the password from FILE's first line (- for standard input)"},
        {"--legacy", "", "sign the file itself (\"Ed\") instead of its digest (\"ED\")"},
        {"--output", "FILE", "where to write the signature (default: FILE.minisig)"},
        {"--timestamp", "SECONDS", "time in the trusted comment, seconds since 1970 (default: now)"},
    },
};

// Signs in memory and writes the signature file only after the finished text has been parsed,
// verified and compared with the version. A failure on the way leaves an older signature file in
// place.
int sign(const Arguments& args) {
  const std::string_view cmd = "sign";
  auto secret_path = args.value("--secret-key");
  auto version = args.value("--version");
  if (!secret_path) return usage_error(cmd, "give the secret key with --secret-key FILE");
  if (!version) return usage_error(cmd, "give the release's version with --version VERSION");
  if (auto ok = check_version_text(*version); !ok) return failed(cmd, ok.error().message);
  // A fixed --timestamp replaces the clock, which makes the trusted comment repeatable.
  std::int64_t timestamp = std::time(nullptr);
  if (auto given = args.value("--timestamp")) {
    auto seconds = parse_seconds(*given);
    if (!seconds) return usage_error(cmd, "--timestamp " + in_quotes(*given) + " is not a number of seconds");
    timestamp = *seconds;
  }
  const fs::path file = args.positional[0];
  // "Tide-Wise-1.0.3.zip" becomes "Tide-Wise-1.0.3.zip.minisig" in the same directory.
  const fs::path output = args.value("--output").value_or(file.string() + ".minisig");
  const auto algorithm =
      args.flag("--legacy") ? update::SignatureAlgorithm::plain : update::SignatureAlgorithm::prehashed;
  std::error_code same_ec;
  // Writing there would replace the release with its signature. The spelling is compared first,
  // which also works when the file does not exist; fs::equivalent then finds another name or link
  // for the same file. The error code keeps it from throwing when the output is not there yet,
  // which is the normal case.
  if (output.lexically_normal() == file.lexically_normal() || fs::equivalent(output, file, same_ec))
    return usage_error(cmd, "--output names the release file itself");

  // Cheap checks first, so that nobody types a password for a command that cannot succeed.
  auto comment = update::release_trusted_comment(timestamp, file.filename().string(), *version);
  // The comment is given the bare file name, without the directories of the path.
  if (!comment) return failed(cmd, comment.error().message);
  // The same bytes in memory are signed and later verified, so a change to the file on disk in
  // between cannot make the two differ.
  auto data = read_file(file);
  if (!data) return failed(cmd, data.error().message);

  auto key = load_signing_key(cmd, args, *secret_path);
  if (!key) return failed(cmd, key.error().message);
  auto signature = sign_data(*data, *key, algorithm, *comment);
  if (!signature) return failed(cmd, signature.error().message);
  auto text = update::signature_file_text(*signature, signature_comment);
  if (!text) return failed(cmd, text.error().message);

  // Read it back as the client will before anyone publishes it.
  auto parsed = update::parse_signature_file(*text);
  if (!parsed) return failed(cmd, "the new signature does not read back: " + parsed.error().message);
  // Checks the parsed text rather than the signature object, so a mistake in writing the file's
  // format is caught as well.
  if (auto verified = update::verify_signature(*data, key->public_key, *parsed); !verified)
    return failed(cmd, "the new signature does not verify: " + verified.error().message);
  if (auto same = update::check_signed_version(parsed->trusted_comment, *version, true); !same)
    return failed(cmd, same.error().message);

  // An older signature is replaced without asking, so a release can simply be signed again.
  if (auto written = write_file_atomically(output, *text, public_file_mode, Existing::replace); !written)
    return failed(cmd, written.error().message);
  note(cmd, "signed " + in_quotes(file.string()) + " with key " + update::key_id_hex(key->public_key.key_id) + " (" +
                algorithm_name(*signature) + ")");
  note(cmd, "trusted comment: " + *comment);
  note(cmd, "signature written to " + in_quotes(output.string()));
  return exit_ok;
}

// ---- manifest -------------------------------------------------------------

const CommandSyntax manifest_spec{
    "manifest",
    "MANIFEST",
    1,
    1,
    "Writes the update manifest (for example latest.json) announcing a signed release.",
    "The manifest gets \"version\", \"notes\", \"pub_date\" and a \"platforms\" entry for each key the\n"
    "client looks for (\"windows-x86_64-nsis\", \"windows-x86_64\"), each with the download \"url\" and\n"
    "the Base64 text of the signature file. An existing manifest is updated: other platforms'\n"
    "entries and keys this tool does not write are kept; the previous release's version, notes and\n"
    "date are replaced. The result must pass the client's own manifest rules before it is written,\n"
    "and it is written to a new file that then replaces the old one in one step.\n"
    "The version defaults to the \"version:\" field of the signature's trusted comment; when both are\n"
    "there they must agree, as the client checks. A signature whose trusted comment names no version\n"
    "is refused unless --allow-unversioned is given: the client would accept such a file under any\n"
    "manifest version, so anyone able to change the manifest could offer this old release again as\n"
    "a newer one (a rollback to its faults).\n",
    {
        {"--url", "URL", "absolute download address of the release file (required)"},
        {"--signature", "FILE", "the release's signature file, FILE.minisig (required)"},
        {"--version", "VERSION", "the release's version (default: the version the signature names)"},
        {"--notes", "TEXT", "release notes"},
        {"--notes-file", "FILE", "release notes from a UTF-8 text file"},
        {"--pub-date", "DATE", "publication time, RFC 3339 (default: now, UTC), e.g. 2026-12-15T10:00:00Z"},
        {"--replace", "", "start from an empty manifest instead of updating the existing one"},
        {"--allow-unversioned", "", "accept a signature that names no version (no rollback protection)"},
    },
};

// Gathers the release's data, merges it with the existing manifest and runs the client's checks on
// the resulting text. The target is written only after all of them passed.
int manifest(const Arguments& args) {
  const std::string_view cmd = "manifest";
  const fs::path target = args.positional[0];
  auto url = args.value("--url");
  auto signature_path = args.value("--signature");
  if (!url) return usage_error(cmd, "give the download address with --url URL");
  if (!signature_path) return usage_error(cmd, "give the signature file with --signature FILE");
  if (args.value("--notes") && args.value("--notes-file"))
    return usage_error(cmd, "--notes and --notes-file exclude each other");

  auto config = config::build_config();
  if (!config) return failed(cmd, config.error().message);
  // The keys come from the configuration built into this program, so its own build decides which
  // platform entries are written.
  const auto keys = client_platform_keys(*config);

  auto address = update::parse_absolute_url(*url);
  if (!address)
    return failed(cmd, "--url " + in_quotes(*url) + " is not an absolute address: " + address.error().message);
  // Only a warning: the manifest is still written with such an address.
  if (address->scheme != "https") note(cmd, "warning: " + in_quotes(*url) + " is not an https address");

  auto signature_text = read_file(*signature_path);
  if (!signature_text) return failed(cmd, signature_text.error().message);
  auto signature = update::parse_signature_file(*signature_text);
  if (!signature)
    return failed(cmd, in_quotes(*signature_path) + " is not a minisign signature file: " + signature.error().message);
  const auto signed_version = update::signed_version_field(signature->trusted_comment);

  // Without a signed version the client cannot tell this release from a newer one.
  const bool allow_unversioned = args.flag("--allow-unversioned");
  // Stops before any version is chosen: giving --version does not make up for a signature that
  // names none.
  if (!signed_version && !allow_unversioned)
    return failed(cmd,
                  "the signature names no version, so the client would take this file as any version "
                  "(a rollback); sign with \"" +
                      std::string(program_name) + " sign --version VERSION\" or give --allow-unversioned");
  // --version wins over the signed version here; a conflict between them is left to
  // check_signed_version further down.
  std::string version;
  if (auto given = args.value("--version")) {
    version = *given;
  } else if (signed_version) {
    version = std::string(*signed_version);
  } else {
    // Reached only with --allow-unversioned, since the test above has already turned away other
    // signatures without a version.
    return usage_error(cmd, "the signature names no version; give it with --version VERSION");
  }
  if (auto ok = check_version_text(version); !ok) return failed(cmd, ok.error().message);

  // The default passes through the same check as a date given by the user.
  std::string pub_date = args.value("--pub-date").value_or(utc_now_rfc3339());
  if (!update::is_rfc3339_date_time(pub_date))
    return failed(cmd, "--pub-date " + in_quotes(pub_date) +
                           " is not an RFC 3339 date and time of a real day (e.g. 2026-12-15T10:00:00Z)");

  // Stays without a value when neither option is given, which manifest_text can tell apart from
  // empty notes.
  std::optional<std::string> notes = args.value("--notes");
  if (auto notes_file = args.value("--notes-file")) {
    auto text = read_file(*notes_file);
    if (!text) return failed(cmd, text.error().message);
    notes = std::move(*text);
  }

  // Remains empty with --replace or when there is no manifest yet; manifest_text then has nothing
  // to merge.
  std::string existing;
  std::error_code ec;
  if (!args.flag("--replace") && fs::exists(target, ec)) {
    auto text = read_file(target);
    if (!text) return failed(cmd, text.error().message);
    existing = std::move(*text);
  }

  // All keys share one location: the address and the Base64 of the whole signature file, not just
  // of its signature line.
  update::ManifestRelease release{version, notes, pub_date,
                                  update::ReleaseLocation{*url, text::encode_base64(*signature_text)}, keys};
  auto text = update::manifest_text(release, existing);
  if (!text) return failed(cmd, in_quotes(target.string()) + ": " + text.error().message + "; nothing was written");

  // The client's rules, in the client's order: the manifest, the entry it picks, the signed version.
  auto parsed = update::parse_manifest(*text);
  if (!parsed)
    return failed(cmd, "the client would refuse this manifest: " + parsed.error().message + "; nothing was written");
  // Entries kept from the old manifest could be chosen before the new one, so the pick must have
  // exactly this address and this signature.
  auto chosen = update::select_release(*parsed, keys);
  if (!chosen || chosen->url != release.location.url || chosen->signature != release.location.signature)
    return failed(cmd, "the client would not pick this release's entry; nothing was written");
  if (auto readable = update::parse_signature_text(chosen->signature); !readable)
    return failed(cmd, "the client could not read the signature: " + readable.error().message);
  // Catches a --version that contradicts the signature: a file signed as 1.0.3 cannot be announced
  // as 1.0.4.
  if (auto same = update::check_signed_version(signature->trusted_comment, parsed->version.to_string(), false); !same)
    return failed(cmd, same.error().message + "; nothing was written");
  if (!signed_version)
    note(cmd,
         "warning: the signature names no version (--allow-unversioned); the client cannot tell which "
         "version was signed");

  // Replaces the old manifest without --force, since updating it is the normal use; what should
  // survive has been merged into the text already.
  if (auto written = write_file_atomically(target, *text, public_file_mode, Existing::replace); !written)
    return failed(cmd, written.error().message + "; the manifest is unchanged");

  // The manifest has one version for all its entries. An entry kept for another platform therefore
  // appears under the new version while still pointing at its old file, which the last note tells
  // the maintainer.
  std::vector<std::string> kept;
  for (const auto& [key, location] : parsed->platforms)
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) kept.push_back(key);
  note(cmd,
       "manifest written to " + in_quotes(target.string()) + ": version " + version + ", entries " + joined_keys(keys));
  if (!kept.empty())
    note(cmd,
         "kept the entries of other platforms, which now announce version " + version + " too: " + joined_keys(kept));
  return exit_ok;
}

// ---- verify ---------------------------------------------------------------

const CommandSyntax verify_spec{
    "verify",
    "FILE",
    1,
    1,
    "Checks a release file against an update manifest exactly as the client does before installing it.",
    "The manifest must pass the client's rules; the entry is chosen by the client's platform keys\n"
    "(\"windows-x86_64-nsis\", then \"windows-x86_64\"); the file must match that entry's signature under\n"
    "the public key, and the version the signature names must be the manifest's. Without\n"
    "--public-key or --pubkey, the key built into this program (the client's) is used.\n"
    "\n"
    "A Windows program file (the setup program) is also checked for its Authenticode signature,\n"
    "with osslsigncode: the signer, the digest, the time stamp, and whether it verifies against\n"
    "--ca-file or the system's CA certificates. A signature that does not verify is reported as a\n"
    "warning; the client itself checks only the minisign signature.\n",
    {
        {"--manifest", "FILE", "the update manifest (required)"},
        {"--public-key", "FILE", "the public-key file (from keygen or minisign -G)"},
        {"--pubkey", "SETTING", "the public-key setting (Base64), as the client's build takes it"},
        {"--ca-file", "FILE", "CA certificates (PEM) for the Authenticode check (default: the system's)"},
    },
};

// verify_release makes the decision, with the settings of the client's build. What follows it only
// informs: the Authenticode result and the question whether clients would be offered the release
// do not change the exit status.
int verify(const Arguments& args) {
  const std::string_view cmd = "verify";
  auto manifest_path = args.value("--manifest");
  if (!manifest_path) return usage_error(cmd, "give the manifest with --manifest FILE");
  if (args.value("--public-key") && args.value("--pubkey"))
    return usage_error(cmd, "--public-key and --pubkey exclude each other");

  auto config = config::build_config();
  if (!config) return failed(cmd, config.error().message);
  auto settings = config::updater_settings(*config);
  if (!settings) return failed(cmd, settings.error().message);

  // The three sources of the key are brought into one form, the Base64 setting. A key file is
  // encoded first, so it takes the same way through the parser as the built-in key.
  std::string setting;
  std::string key_source;
  if (auto path = args.value("--public-key")) {
    auto text = read_file(*path);
    if (!text) return failed(cmd, text.error().message);
    setting = text::encode_base64(*text);
    key_source = in_quotes(*path);
  } else if (auto given = args.value("--pubkey")) {
    setting = *given;
    key_source = "the --pubkey setting";
  } else {
    setting = settings->pubkey;
    key_source = "the key built into this program";
  }
  // Parsed here for a clear error and for the key id in the messages; verify_release takes the
  // setting's text itself.
  auto key = update::parse_public_key_setting(setting);
  if (!key) return failed(cmd, key_source + " is not a minisign public key: " + key.error().message);

  auto manifest_text = read_file(*manifest_path);
  if (!manifest_text) return failed(cmd, manifest_text.error().message);
  auto parsed = update::parse_manifest(*manifest_text);
  if (!parsed) return failed(cmd, "the client refuses " + in_quotes(*manifest_path) + ": " + parsed.error().message);
  const auto keys = client_platform_keys(*config);
  auto location = update::select_release(*parsed, keys);
  if (!location)
    return failed(cmd, "the client finds no release in " + in_quotes(*manifest_path) + ": " + location.error().message);
  // Only a label for the messages; the release itself was chosen by select_release. The first
  // client key present in the manifest is named, so with both "windows-x86_64-nsis" and
  // "windows-x86_64" there it is the former. A flat manifest keeps the top-level wording.
  std::string entry = "the top-level entry";
  for (const auto& k : keys) {
    if (!parsed->flat && parsed->platforms.contains(k)) {
      entry = "entry " + in_quotes(k);
      break;
    }
  }

  const fs::path file = args.positional[0];
  auto data = read_file(file);
  if (!data) return failed(cmd, data.error().message);
  const std::string version = parsed->version.to_string();
  // Uses the build's own rule on whether a signed version is required, so a signature accepted by
  // manifest with --allow-unversioned may still be refused here.
  if (auto verified =
          update::verify_release(*data, setting, location->signature, version, settings->require_signed_version);
      !verified)
    return failed(cmd, "the client would refuse " + in_quotes(file.string()) + " (" + entry + ", version " + version +
                           ", key " + update::key_id_hex(key->key_id) + " from " + key_source +
                           "): " + verified.error().message);

  // verify_release passed, so the signature reads; these are details for the maintainer.
  auto signature = update::parse_signature_text(location->signature);
  note(cmd, "OK: " + in_quotes(file.string()) + " is version " + version + " as the manifest's " + entry +
                " announces it, signed by key " + update::key_id_hex(key->key_id) +
                (signature ? " (" + algorithm_name(*signature) + ")" : std::string()));
  if (signature) note(cmd, "trusted comment: " + signature->trusted_comment);
  // The slash makes the whole last part of the address count: ".../old-app.zip" does not match
  // "app.zip". A different name is no error, as the contents were verified above.
  if (auto url = update::parse_absolute_url(location->url);
      url && !location->url.ends_with("/" + file.filename().string()))
    note(cmd, "note: the entry downloads " + in_quotes(location->url) + ", whose name differs from the file's");
  const auto ca_file = args.value("--ca-file");
  const auto authenticode =
      authenticode_report(file, *data, ca_file ? std::optional<fs::path>(*ca_file) : std::nullopt);
  // Nothing is said about files that are not PE files, such as a zip archive, where the lack of an
  // Authenticode signature means nothing.
  if (authenticode.state != AuthenticodeReport::State::not_windows_file)
    note(cmd, describe_authenticode(authenticode, ca_file ? in_quotes(*ca_file) : "the system's CA certificates"));
  // Compares the manifest's version with the one this program was built as, under the build's
  // setting for downgrades. Run from a build of the same version, it can report "not offered" for
  // a perfectly good release.
  const bool offered = update::offers_update(parsed->version, config->version, settings->allow_downgrades);
  note(cmd, std::string(offered ? "clients at version " : "not offered to clients at version ") + config->version_text +
                (offered ? " are offered this release" : " (it is not newer)"));
  return exit_ok;
}

// ---- The tool -------------------------------------------------------------

struct Command {
  // Points to one of the constants above, which last as long as the program, so nothing has to be
  // freed.
  const CommandSyntax* syntax;
  int (*run)(const Arguments&);
};

// A new command needs its entry here to be found at all; the order is also that of the help text.
const Command commands[] = {
    {&keygen_spec, keygen},     {&pubkey_spec, pubkey}, {&sign_spec, sign},
    {&manifest_spec, manifest}, {&verify_spec, verify},
};

std::string tool_help() {
  std::string text = "Usage: " + std::string(program_name) +
                     " COMMAND [OPTIONS] [ARGUMENTS]\n\n"
                     "Publishing tool of Tide-Wise releases: signing keys, signatures and the update manifest,\n"
                     "in the formats the client reads and checked by the client's own code.\n\nCommands:\n";
  // Pads names to ten columns, so "manifest" (8) gets two blanks. A name may have at most ten
  // characters: a longer one would make the unsigned subtraction wrap around.
  for (const auto& c : commands)
    text += "  " + std::string(c.syntax->name) + std::string(10 - c.syntax->name.size(), ' ') +
            std::string(c.syntax->summary) + "\n";
  text += "\nRun \"" + std::string(program_name) +
          " COMMAND --help\" for a command's options.\n"
          "A release: keygen (once), then sign, manifest and verify; upload the file and the manifest.\n"
          "Exit status: 0 success, 1 the command failed, 2 the command line was not understood.\n"
          "Messages go to standard error.\n";
  return text;
}

}  // namespace

// Expects the words after the program's name. An empty command line gets the help on standard
// error with the usage status; help that was asked for goes to standard output with success.
int run_release_tool(std::span<const std::string_view> args) {
  if (args.empty()) {
    write_err(tool_help());
    return exit_usage;
  }
  // Looks at the first word only; "sign --help" goes on to the command's own help below.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(tool_help().c_str(), stdout);
    return exit_ok;
  }
  for (const auto& c : commands) {
    if (c.syntax->name != args[0]) continue;
    // The command's name is cut off, so it does not count as a positional argument.
    auto parsed = parse_arguments(args.subspan(1), *c.syntax);
    if (!parsed) return usage_error(c.syntax->name, parsed.error().message);
    // Has to come before the handler runs: with help set, the positional count was not checked,
    // and a handler would read an argument that may not be there.
    if (parsed->help) {
      std::fputs(command_help(program_name, *c.syntax).c_str(), stdout);
      return exit_ok;
    }
    return c.run(*parsed);
  }
  write_err(std::string(program_name) + ": unknown command " + in_quotes(args[0]) + "\nTry \"" +
            std::string(program_name) + " --help\".\n");
  return exit_usage;
}

}  // namespace tw::release
