/*
 * Turns a raw machine identity into a fixed-length identifier and builds the page script that
 * exposes it. Registry bytes are decoded from UTF-16LE and plain text is repaired by
 * sanitize_utf8, so both routes reach trim_white_space as well-formed UTF-8, which its byte
 * stepping relies on. Both then meet in identifier_of, which hashes prefix and text with
 * libsodium. Nothing is returned when the text is empty or libsodium cannot start, and
 * device_script turns that absence into an empty script.
 */
#include "device/device_id.h"

#include <sodium.h>

#include <array>

namespace tw::device {
namespace {

constexpr char32_t replacement_character = 0xFFFD;
constexpr std::string_view identifier_prefix = "app-";

// Picks the sequence length from the size of cp, then stores six bits in each continuation byte:
// U+FFFD becomes EF BF BD. It does not check cp, so callers must pass no surrogate and nothing
// above 0x10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16le_to_utf8(std::span<const std::uint8_t> data) {
  const std::size_t units = data.size() / 2;  // an odd last byte is no code unit
  auto unit = [&data](std::size_t i) -> char16_t {
    return static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  };
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    // The i + 1 < units test must come before unit(i + 1) is read, or a high surrogate in the last
    // unit would read past the data.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i skips the low
      // half, which would otherwise be taken for an unpaired surrogate.
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, replacement_character);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// Well-formed UTF-8 passes through; each maximal ill-formed subpart becomes
// one U+FFFD, as Unicode recommends.
std::string sanitize_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // The narrowed second-byte ranges shut out overlong forms (after E0 and F0), surrogates (after
    // ED) and values above 0x10FFFF (after F4). C0, C1, F5 and up, and stray continuation bytes
    // match no branch and keep length 0.
    if (lead >= 0xC2 && lead <= 0xDF)
      length = 2;
    else if (lead == 0xE0)
      length = 3, low = 0xA0;
    else if (lead == 0xED)
      length = 3, high = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF)
      length = 3;
    else if (lead == 0xF0)
      length = 4, low = 0x90;
    else if (lead == 0xF4)
      length = 4, high = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3)
      length = 4;
    // Counts the bytes that fit so far, lead included; 0 means the lead itself is invalid.
    std::size_t good = length == 0 ? 0 : 1;
    while (good > 0 && good < length && i + good < in.size()) {
      const auto c = static_cast<unsigned char>(in[i + good]);
      if (good == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) break;
      ++good;
    }
    if (length != 0 && good == length) {
      out.append(in.substr(i, length));
      i += length;
    } else {
      append_utf8(out, replacement_character);
      // Skips just the bytes that fitted, so the offending byte is examined again as a possible
      // lead: E2 82 41 gives one U+FFFD and then "A". An invalid lead still advances by one, which
      // keeps the loop moving.
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

constexpr bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

constexpr bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The code point of the well-formed UTF-8 sequence s[begin, end).
char32_t decode_at(std::string_view s, std::size_t begin, std::size_t end) {
  // The mask strips the length marker from the lead byte: E3 80 80 starts as 3 and ends as 0x3000.
  // The range must hold at least one byte.
  const auto lead = static_cast<unsigned char>(s[begin]);
  const std::size_t length = end - begin;
  char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = begin + 1; i < end; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

// Trims White_Space at both ends of well-formed UTF-8.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin + 1;
    while (next < s.size() && is_continuation(s[next])) ++next;
    if (!is_white_space(decode_at(s, begin, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Backs up to the lead byte, so that a multi-byte space such as U+3000 is judged and removed
    // whole.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(s[start])) --start;
    if (!is_white_space(decode_at(s, start, end))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::string> identifier_of(std::string_view prefix, std::string_view text) {
  if (text.empty()) return std::nullopt;
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return std::nullopt;
  crypto_hash_sha256_state state;
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_init(&state);
  // Two updates give the same digest as one over the joined bytes, with no separator between
  // prefix and text. Changing either one changes the identifier.
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  crypto_hash_sha256_final(&state, digest.data());
  // The extra byte is for the terminating NUL that sodium_bin2hex writes; the append below leaves
  // it out.
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  std::string id(identifier_prefix);
  id.append(hex.data(), crypto_hash_sha256_BYTES * 2);
  return id;
}

}  // namespace

std::optional<std::string> registry_value_text(std::uint32_t value_type, std::span<const std::uint8_t> data) {
  if (value_type != reg_sz && value_type != reg_expand_sz && value_type != reg_multi_sz) return std::nullopt;
  // Trailing NULs have to go before the trim, because NUL is not white space and would shield a
  // blank in front of it. A REG_MULTI_SZ value of "A", NUL, "B", NUL, NUL ends up as "A", line
  // feed, "B".
  std::string text = utf16le_to_utf8(data);
  // A NUL code unit is the only source of a zero byte in UTF-8.
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (value_type == reg_multi_sz)
    for (char& c : text)
      if (c == '\0') c = '\n';
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> device_id_from_registry_value(std::uint32_t value_type, std::span<const std::uint8_t> data,
                                                         std::string_view prefix) {
  auto text = registry_value_text(value_type, data);
  if (!text) return std::nullopt;
  return identifier_of(prefix, *text);
}

std::optional<std::string> device_id_from_text(std::string_view utf8, std::string_view prefix) {
  // Kept in a named string because trim_white_space returns a view into it. Text that trims to
  // nothing is turned away by identifier_of.
  const std::string text = sanitize_utf8(utf8);
  return identifier_of(prefix, trim_white_space(text));
}

std::string device_script(const std::optional<std::string>& device_id, std::string_view site_host) {
  if (!device_id) return {};
  std::string script;
  // Host and identifier go into single-quoted literals unescaped, so neither may contain a quote
  // or a backslash. Identifiers made by identifier_of hold only "app-" and hex digits.
  script += "if (location.hostname === '";
  script += site_host;
  script += "' || location.hostname === 'www.";
  script += site_host;
  script += "') Object.defineProperty(window, '__TW_NATIVE_DEVICE', { value: '";
  script += *device_id;
  script += "', writable: false });";
  return script;
}

}  // namespace tw::device
