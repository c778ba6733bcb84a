// The minisign public-key and signature readers and the verification of a
// release: input is a public-key file, a NUL, a signature file, a NUL, and the
// release's bytes (seeds: real files from the minisign tool).
#include "fuzz_support.h"
#include "release_format.h"
#include "text/base64.h"
#include "update/minisign_key.h"
#include "update/minisign_signature.h"

#include <sodium.h>

using namespace tw;

namespace {

std::string_view take_part(std::string_view& rest) {
  const auto end = rest.find('\0');
  std::string_view part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return sodium_init() < 0 ? 1 : 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::text_of(data, size);
  const std::string_view key_text = take_part(rest);
  const std::string_view signature_text = take_part(rest);
  const std::string_view release = rest;

  auto key = update::parse_public_key_file(key_text);
  auto signature = update::parse_signature_file(signature_text);
  (void)update::parse_public_key_setting(key_text);
  (void)update::parse_signature_text(signature_text);
  if (signature) {
    (void)update::signed_version_field(signature->trusted_comment);
    (void)update::check_signed_version(signature->trusted_comment, "1.0.3", true);
  }
  if (key && signature) (void)update::verify_signature(release, *key, *signature);
  // The whole check as the updater runs it, from the Base64 texts.
  (void)update::verify_release(release, text::encode_base64(key_text), text::encode_base64(signature_text), "1.0.3",
                               false);
  return 0;
}
