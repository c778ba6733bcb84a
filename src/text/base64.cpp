/*
 * Wraps libsodium's Base64 calls so that bytes and text both travel as std::string, sized up front
 * and trimmed to the real length afterwards.
 */
#include "text/base64.h"

#include <sodium.h>

namespace tw::text {

std::string encode_base64(std::string_view bytes) {
  // sodium_bin2base64 needs no initialisation; the length includes its terminating NUL.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  if (sodium_init() < 0) return fail(ErrorKind::platform, "libsodium could not be initialised");
  // Room for three bytes per full group of four characters plus a partial group: 7 unpadded
  // characters give 6 bytes of room and need 5.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t written = 0;
  const char* end = nullptr;
  // With `end` passed, libsodium may succeed after stopping early, so success also requires that
  // `end` reached the text's end.
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                             nullptr, &written, &end, sodium_base64_VARIANT_ORIGINAL);
  if (rc != 0 || end != text.data() + text.size()) {
    // Retry without padding: keys written by hand often drop the trailing "=".
    rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                           &written, &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    if (rc != 0 || end != text.data() + text.size())
      return fail(ErrorKind::malformed, "not valid standard Base64 text");
  }
  out.resize(written);
  return out;
}

}  // namespace tw::text
