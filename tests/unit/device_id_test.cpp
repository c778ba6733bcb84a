#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "device/device_id.h"

namespace tw::device {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view windows_prefix = "tidewise-deviceid-v1-windows|";
constexpr std::string_view linux_prefix = "tidewise-deviceid-v1-linux|";
constexpr std::uint32_t reg_none = 0, reg_binary = 3, reg_dword = 4, reg_qword = 11;

// UTF-16LE bytes of the code units, as the registry stores them.
Bytes utf16le(std::u16string_view units) {
  Bytes out;
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

Bytes with_terminator(std::u16string_view units) {
  std::u16string s(units);
  s.push_back(u'\0');
  return utf16le(s);
}

// Known answers computed with coreutils: printf '%s%s' "$prefix" "$text" | sha256sum
TEST(DeviceId, KnownAnswersFromSha256sum) {
  using namespace std::string_literals;
  struct Row {
    const char* what;
    std::uint32_t type;
    Bytes data;
    std::string_view prefix;
    std::string_view hex;
  };
  const Row rows[] = {
      {"REG_SZ", reg_sz, with_terminator(u"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"), windows_prefix,
       "8b9027e0b13d8470dfa5f3373319047bb1e272cc768e73b4c41c9c09d9fae3f3"},
      {"REG_EXPAND_SZ, not expanded", reg_expand_sz, with_terminator(u"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"),
       windows_prefix, "8b9027e0b13d8470dfa5f3373319047bb1e272cc768e73b4c41c9c09d9fae3f3"},
      {"REG_MULTI_SZ of one string", reg_multi_sz, utf16le(u"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4\0\0"s),
       windows_prefix, "8b9027e0b13d8470dfa5f3373319047bb1e272cc768e73b4c41c9c09d9fae3f3"},
      {"no terminator", reg_sz, utf16le(u"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"), windows_prefix,
       "8b9027e0b13d8470dfa5f3373319047bb1e272cc768e73b4c41c9c09d9fae3f3"},
      {"upper case is hashed as stored", reg_sz, with_terminator(u"3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"),
       windows_prefix, "3890bd749a3a300601e3f565d4934b429384acef169674cd0be251f8b9332940"},
      {"REG_MULTI_SZ a, b as a LF b", reg_multi_sz, utf16le(u"a\0b\0\0"s), windows_prefix,
       "afa2073af85e43403ca896ba34534707e89b37b6ee71e27b6a850a9aa3caab41"},
      {"unpaired high surrogate", reg_sz, utf16le(u"\xD800x"), windows_prefix,
       "6e9c7407a668724acbfece77c18a0290175464d621f684387592534dd1f28b82"},
      {"surrogate pair", reg_sz, utf16le(u"\xD83D\xDE00"), windows_prefix,
       "3e47b12cf395588a4ac6bdc7b697bf27abcd8f93918870f588d95b196910c1c8"},
      {"inner NUL of REG_SZ kept", reg_sz, utf16le(u"a\0b\0"s), windows_prefix,
       "db3e6b47cadf9c3d68efa001958ef371b778068ac16409cf2f3cb2be8013257d"},
      {"non-ASCII as UTF-8", reg_sz, utf16le(u"\u00e9"), windows_prefix,
       "bbc55970965dcd18bcc1da5a2f71c91f9d18dca0960dc524fca3ca329c3aa5c1"},
      {"empty prefix, FIPS 180-2 'abc'", reg_sz, utf16le(u"abc"), "",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto id = device_id_from_registry_value(row.type, row.data, row.prefix);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "app-" + std::string(row.hex));
  }
  // The machine-id file of Linux, with its line feed.
  EXPECT_EQ(device_id_from_text("3d1219c7c4c5404aaa1f6d2a48adfda4\n", linux_prefix),
            "app-8d77be12bbf2aab53ce4c4a48ad6128e88f93cab287a9ebbca2d7635a5322e05");
}

TEST(DeviceId, WhiteSpaceAroundTheIdentityIsTrimmed) {
  const std::u16string bare = u"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4";
  const auto expected = device_id_from_registry_value(reg_sz, utf16le(bare), windows_prefix);
  ASSERT_TRUE(expected);
  // Every Unicode White_Space character, alone and in runs, on either side.
  const std::u16string spaces[] = {u" ",
                                   u"\t",
                                   u"\n",
                                   u"\v",
                                   u"\f",
                                   u"\r",
                                   u"\r\n",
                                   u"\x85",
                                   u"\xA0",
                                   u"\x1680",
                                   u"\x2000",
                                   u"\x2005",
                                   u"\x200A",
                                   u"\x2028",
                                   u"\x2029",
                                   u"\x202F",
                                   u"\x205F",
                                   u"\x3000",
                                   u" \t\r\n\x3000 "};
  for (const auto& ws : spaces) {
    for (const auto& wrapped : {ws + bare, bare + ws, ws + bare + ws}) {
      SCOPED_TRACE(testing::PrintToString(std::vector<int>(wrapped.begin(), wrapped.end())));
      for (std::uint32_t type : {reg_sz, reg_expand_sz, reg_multi_sz})
        EXPECT_EQ(device_id_from_registry_value(type, with_terminator(wrapped), windows_prefix), expected);
    }
  }
  // Look-alikes that are not White_Space are part of the identity.
  for (std::u16string not_space : {u"\u200B", u"\uFEFF", u"\u180E", u"\u00AD"}) {
    SCOPED_TRACE(static_cast<int>(not_space[0]));
    EXPECT_NE(device_id_from_registry_value(reg_sz, utf16le(not_space + bare), windows_prefix), expected);
  }
  // Inside the text, white space stays.
  EXPECT_EQ(registry_value_text(reg_sz, utf16le(u" a \t b ")), "a \t b");
}

TEST(DeviceId, ValueTextDecoding) {
  using namespace std::string_literals;
  struct Row {
    const char* what;
    std::uint32_t type;
    Bytes data;
    std::string text;
  };
  Bytes odd = utf16le(u"abc");
  odd.push_back(0x41);
  const Row rows[] = {
      {"odd last byte ignored", reg_sz, odd, "abc"},
      {"lone high surrogate at the end", reg_sz, utf16le(u"a\xD800"), "a\xEF\xBF\xBD"},
      {"lone low surrogate", reg_sz,
       utf16le(u"\xDC00"
               u"a"),
       "\xEF\xBF\xBD"
       "a"},
      {"high before high-low pair", reg_sz, utf16le(u"\xD800\xD800\xDC00"), "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"reversed pair", reg_sz, utf16le(u"\xDC00\xD800"), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high surrogate before NUL", reg_sz, utf16le(u"a\xD800\0"s), "a\xEF\xBF\xBD"},
      {"largest code point", reg_sz, utf16le(u"\xDBFF\xDFFF"), "\xF4\x8F\xBF\xBF"},
      {"two-byte and three-byte UTF-8", reg_sz, utf16le(u"\u00e9\u20ac"), "\xC3\xA9\xE2\x82\xAC"},
      {"REG_MULTI_SZ joins with LF, no trailing LF", reg_multi_sz, utf16le(u"a\0b\0\0"s), "a\nb"},
      {"REG_MULTI_SZ keeps an empty string inside", reg_multi_sz, utf16le(u"a\0\0b\0\0"s), "a\n\nb"},
      {"REG_MULTI_SZ leading empty string trims away", reg_multi_sz, utf16le(u"\0a\0\0"s), "a"},
      {"REG_SZ keeps inner NULs", reg_sz, utf16le(u"a\0b\0\0\0"s), "a\0b"s},
      {"REG_SZ leading NUL is not white space", reg_sz, utf16le(u"\0a"s), "\0a"s},
      {"many trailing NULs", reg_expand_sz, utf16le(u"x\0\0\0\0\0\0\0"s), "x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(registry_value_text(row.type, row.data), row.text);
  }
}

TEST(DeviceId, NothingFromWrongTypesOrEmptyValues) {
  using namespace std::literals;
  const auto guid = with_terminator(u"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
  struct Row {
    const char* what;
    std::uint32_t type;
    Bytes data;
  };
  const Row rows[] = {
      {"REG_DWORD", reg_dword, {0x78, 0x56, 0x34, 0x12}},
      {"REG_DWORD holding text bytes", reg_dword, guid},
      {"REG_QWORD", reg_qword, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"REG_BINARY holding text bytes", reg_binary, guid},
      {"REG_NONE", reg_none, guid},
      {"REG_LINK", 6, guid},
      {"largest type number", 0xFFFFFFFFu, guid},
      {"empty REG_SZ", reg_sz, {}},
      {"one byte", reg_sz, {0x61}},
      {"only a terminator", reg_sz, utf16le(u"\0"s)},
      {"only NULs", reg_multi_sz, utf16le(u"\0\0\0\0"s)},
      {"only white space", reg_sz, with_terminator(u" \t\r\n\x3000\xA0")},
      {"REG_MULTI_SZ of white-space strings", reg_multi_sz, utf16le(u" \0\t\0\0"s)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(registry_value_text(row.type, row.data), std::nullopt);
    EXPECT_EQ(device_id_from_registry_value(row.type, row.data, windows_prefix), std::nullopt);
  }
  for (std::string_view text : {""sv, " \n"sv, "\xE3\x80\x80\r\n"sv}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_EQ(device_id_from_text(text, linux_prefix), std::nullopt);
  }
}

TEST(DeviceId, TextPathAgreesWithRegistryPath) {
  using namespace std::string_literals;
  const std::pair<std::u16string, std::string> same[] = {
      {u"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
      {u"  \u00e9t\u00e9\r\n", "\xC3\xA9t\xC3\xA9"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {u"a\xD800"
       u"b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& [units, utf8] : same) {
    SCOPED_TRACE(utf8);
    EXPECT_EQ(device_id_from_registry_value(reg_sz, utf16le(units), windows_prefix),
              device_id_from_text(utf8, windows_prefix));
  }
  // Ill-formed UTF-8: one U+FFFD for each maximal ill-formed part.
  const std::pair<std::string, std::string> repaired[] = {
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},
      {"\xC0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"x\x80", "x\xEF\xBF\xBD"},
  };
  for (const auto& [bad, good] : repaired) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_EQ(device_id_from_text(bad, linux_prefix), device_id_from_text(good, linux_prefix));
  }
  // The prefix takes part: the same identity gives unrelated identifiers.
  EXPECT_NE(device_id_from_text("x", windows_prefix), device_id_from_text("x", linux_prefix));
}

bool well_formed_identifier(const std::string& id) {
  if (id.size() != 68 || !id.starts_with("app-")) return false;
  for (char c : std::string_view(id).substr(4))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(DeviceId, ValuesOfAnyTypeOrSizeNeverBreakIt) {
  std::mt19937 random(20240611);
  const std::uint32_t types[] = {reg_none, reg_sz, reg_expand_sz, reg_binary, reg_dword, reg_multi_sz, reg_qword};
  for (int round = 0; round < 2000; ++round) {
    const std::size_t size = random() % 300;
    Bytes data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    const std::uint32_t type = types[random() % std::size(types)];
    auto id = device_id_from_registry_value(type, data, windows_prefix);
    if (id) {
      EXPECT_TRUE(well_formed_identifier(*id)) << *id;
    }
    auto from_text = device_id_from_text(std::string(data.begin(), data.end()), linux_prefix);
    if (from_text) {
      EXPECT_TRUE(well_formed_identifier(*from_text)) << *from_text;
    }
  }
  const Bytes large(4 * 1024 * 1024 + 1, 0x41);
  auto id = device_id_from_registry_value(reg_sz, large, windows_prefix);
  ASSERT_TRUE(id);
  EXPECT_TRUE(well_formed_identifier(*id));
}

TEST(DeviceScript, DefinesThePropertyOnTheSiteHostsOnly) {
  const std::string id = "app-8b9027e0b13d8470dfa5f3373319047bb1e272cc768e73b4c41c9c09d9fae3f3";
  EXPECT_EQ(device_script(id, "tidewise.example"),
            "if (location.hostname === 'tidewise.example' || location.hostname === 'www.tidewise.example') "
            "Object.defineProperty(window, '__TW_NATIVE_DEVICE', { value: "
            "'app-8b9027e0b13d8470dfa5f3373319047bb1e272cc768e73b4c41c9c09d9fae3f3', writable: false });");
  EXPECT_EQ(device_script(std::nullopt, "tidewise.example"), "");
}

}  // namespace
}  // namespace tw::device
