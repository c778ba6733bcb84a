// The registry reader, against wine's (or Windows') machine identity and
// against values of every kind that the test writes under HKEY_CURRENT_USER.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "platform/windows/registry_win.h"
#include "platform/windows/text_win.h"

namespace tw::platform::windows {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes utf16_bytes(std::wstring_view text) {
  Bytes out(text.size() * sizeof(wchar_t));
  std::memcpy(out.data(), text.data(), out.size());
  return out;
}

TEST(MachineIdentity, IsReadAsTheStoredTextInThe64BitView) {
  // The reader is given no choice of view; the comparison below, which asks for the 64-bit view
  // explicitly, shows which one it used.
  auto value = read_registry_value(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));

  // The same bytes through another route of the system.
  DWORD size = 0;
  // Without a buffer this call yields only the size to allocate.
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                         RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, nullptr, &size),
            ERROR_SUCCESS);
  Bytes expected(size);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                         RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, expected.data(), &size),
            ERROR_SUCCESS);
  // The size from the first call may leave room for a terminator, so the vector is cut to the
  // bytes the second call reports.
  expected.resize(size);
  EXPECT_EQ(value->data, expected);

  // A GUID in its usual text form, with the terminating NUL the system stores.
  ASSERT_EQ(value->data.size() % 2, 0u);
  // The size was just found to be even, so halving it loses nothing. A GUID of 36 characters and
  // its NUL make 37 characters, or 74 bytes.
  std::wstring text(value->data.size() / 2, L'\0');
  std::memcpy(text.data(), value->data.data(), value->data.size());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), L'\0');
  text.pop_back();
  // Lower-case digits only: the stored text must come through unchanged, and upper case would fail
  // here.
  EXPECT_TRUE(std::regex_match(utf8_from_wide(text),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << utf8_from_wide(text);
}

// A key of the test's own under HKEY_CURRENT_USER, removed again at the end.
class RegistryValues : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's keys.
    key_name_ = L"Software\\TideWiseTests\\registry-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, key_name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
        ERROR_SUCCESS);
  }
  // Runs even when SetUp() failed, when key_ may still be null. The handle is closed before the
  // key is deleted with all its values.
  void TearDown() override {
    if (key_) RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, key_name_.c_str());
  }
  // A failed ASSERT ends only this helper; the test goes on and fails again when it reads the
  // value back.
  void write(const wchar_t* name, DWORD type, const Bytes& data) {
    ASSERT_EQ(RegSetValueExW(key_, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
  }

  std::wstring key_name_;
  HKEY key_ = nullptr;
};

TEST_F(RegistryValues, EveryTypeAndSizeReadsBackExactly) {
  struct Case {
    const wchar_t* name;
    DWORD type;
    Bytes data;
  };
  Bytes large(5000);
  // The bytes repeat only after 256 steps (i = 37 gives 259, stored as 3), so a piece lost or
  // shifted while the buffer grows would show.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  const DWORD dword = 0x2A;
  Bytes dword_bytes(sizeof dword);
  std::memcpy(dword_bytes.data(), &dword, sizeof dword);
  // Lengths are given explicitly because a literal with embedded NULs would otherwise end at the
  // first: L"one\0two\0\0" is 9 characters. The blanks and line break in "sz" must survive
  // untrimmed, three bytes are not whole UTF-16 text yet must be returned, and the empty name is
  // the key's default value.
  const Case cases[] = {
      {L"sz", REG_SZ, utf16_bytes(std::wstring_view(L" 9f1c-ABC \n\0", 12))},
      {L"multi", REG_MULTI_SZ, utf16_bytes(std::wstring_view(L"one\0two\0\0", 9))},
      // Stored as written: nothing is expanded on the way.
      {L"expand", REG_EXPAND_SZ, utf16_bytes(std::wstring_view(L"%SystemRoot%\\id\0", 16))},
      {L"dword", REG_DWORD, dword_bytes},
      {L"empty sz", REG_SZ, {}},
      {L"odd length", REG_SZ, Bytes{0x61, 0x00, 0x62}},
      {L"first buffer exactly", REG_BINARY, Bytes(2048, 0xAB)},
      // Larger than the first buffer: the read grows it.
      {L"one byte more", REG_BINARY, Bytes(2049, 0xCD)},
      {L"large", REG_MULTI_SZ, large},
      {L"", REG_SZ, utf16_bytes(std::wstring_view(L"default\0", 8))},
      {L"name \u00e9\u4e2d", REG_SZ, utf16_bytes(std::wstring_view(L"\u00e9\0", 2))},
  };
  // All values are written before any is read, so a read that picked the wrong name would find
  // another case's data.
  for (const auto& c : cases) write(c.name, c.type, c.data);
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8_from_wide(c.name));
    auto value = read_registry_value(HKEY_CURRENT_USER, key_name_, c.name);
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(value->type, c.type);
    EXPECT_EQ(value->data, c.data);
  }
}

TEST_F(RegistryValues, AMissingValueOrKeyIsNotFound) {
  // The key exists here and only the value is missing; below, the key itself is missing. Callers
  // get the same kind of error for both.
  auto missing_value = read_registry_value(HKEY_CURRENT_USER, key_name_, L"MachineGuid");
  ASSERT_FALSE(missing_value);
  EXPECT_EQ(missing_value.error().kind, ErrorKind::not_found);

  auto missing_key = read_registry_value(HKEY_CURRENT_USER, key_name_ + L"\\no such key", L"MachineGuid");
  ASSERT_FALSE(missing_key);
  EXPECT_EQ(missing_key.error().kind, ErrorKind::not_found);
  // The message has to name the key that was looked for.
  EXPECT_NE(missing_key.error().message.find("no such key"), std::string::npos) << missing_key.error().message;
}

}  // namespace
}  // namespace tw::platform::windows
