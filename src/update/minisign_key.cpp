/*
 * Turns the public key setting into key id and key bytes. parse_public_key_setting removes the
 * outer Base64 layer and parse_public_key_file reads the text inside, whose second line is Base64
 * again. take_line does the line splitting.
 */
#include "update/minisign_key.h"

#include <algorithm>
#include <string>

#include "text/base64.h"

namespace tw::update {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";

}  // namespace

std::string_view take_line(std::string_view& text) {
  // Without a line feed the whole text is the line and `text` becomes empty. "a\r\nb" gives "a"
  // and leaves "b". The result is a view into the caller's buffer.
  auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
  std::string_view rest = text;
  std::string_view comment = take_line(rest);
  if (!comment.starts_with(untrusted_prefix))
    return fail(ErrorKind::malformed, "the key's first line is not an \"untrusted comment:\" line");
  std::string_view encoded = take_line(rest);
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c == '\n' || c == '\r'; }))
    return fail(ErrorKind::malformed, "the key has text after its second line");
  auto raw = text::decode_base64(encoded);
  if (!raw) return fail(ErrorKind::malformed, "the key's second line is not Base64");
  // The exact size must be settled before the fixed offsets below are used: tag in bytes 0-1, key
  // id in 2-9, key in 10-41.
  if (raw->size() != minisign_public_key_bytes)
    return fail(ErrorKind::malformed, "the key's second line decodes to " + std::to_string(raw->size()) +
                                          " bytes, not " + std::to_string(minisign_public_key_bytes));
  if (raw->compare(0, 2, "Ed") != 0) return fail(ErrorKind::unsupported, "the key's algorithm is not Ed25519 (\"Ed\")");
  PublicKey key;
  std::copy_n(raw->begin() + 2, key_id_bytes, key.key_id.begin());
  std::copy_n(raw->begin() + 2 + key_id_bytes, ed25519_public_key_bytes, key.key.begin());
  return key;
}

Result<PublicKey> parse_public_key_setting(std::string_view base64_text) {
  auto text = text::decode_base64(base64_text);
  if (!text) return fail(ErrorKind::malformed, "the public key setting is not Base64: " + text.error().message);
  // The decoded text is local, which works because PublicKey holds copies of the bytes and no
  // views.
  return parse_public_key_file(*text);
}

}  // namespace tw::update
