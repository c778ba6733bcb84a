// The marks of the program file, read back from a test executable that
// carries the program's own resources.
#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/built_in_config.h"
#include "platform/windows/text_win.h"

namespace tw::platform::windows {
namespace {

// When the buffer is too small the path is cut off and the buffer's full size is returned, so only
// a smaller result is a whole path. The buffer then doubles, from 260 to 520 characters and so on.
// A failure returns 0 and thus an empty path.
std::wstring own_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The view points into the loaded executable, so it needs no freeing and stays valid while the
// process runs. A missing resource gives an empty view.
std::string_view resource_bytes(const wchar_t* name, const wchar_t* type) {
  HRSRC found = FindResourceW(nullptr, name, type);
  if (!found) return {};
  HGLOBAL loaded = LoadResource(nullptr, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data) return {};
  return {static_cast<const char*>(data), SizeofResource(nullptr, found)};
}

class VersionResource : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = config::build_config();
    ASSERT_TRUE(built) << built.error().message;
    config_ = std::move(*built);
    const std::wstring path = own_path();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "the executable has no version resource";
    // VerQueryValueW returns pointers into this buffer, so it must not be resized while a test
    // still uses one.
    data_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data_.data()));
  }

  // Finds a text by the first language and code page the resource lists. What is missing comes
  // back as a marker such as "<missing>", so the comparison in the test fails and shows why.
  std::string string_value(const std::wstring& name) {
    struct Translation {
      WORD language, code_page;
    };
    Translation* translations = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                        &length) ||
        length < sizeof(Translation))
      return "<no translation>";
    wchar_t block[64];
    // Both numbers are padded to four hex digits because the block's name has exactly eight:
    // language 0x409 with code page 0x4b0 gives "040904b0".
    swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translations[0].language, translations[0].code_page);
    wchar_t* text = nullptr;
    if (!VerQueryValueW(data_.data(), (block + name).c_str(), reinterpret_cast<void**>(&text), &length) || !text)
      return "<missing>";
    // For texts the length is in characters and may include the terminating NUL, which is removed
    // before comparing.
    std::wstring_view value(text, length);
    while (!value.empty() && value.back() == L'\0') value.remove_suffix(1);
    return utf8_from_wide(value);
  }

  config::BuiltInConfig config_;
  std::vector<std::uint8_t> data_;
};

TEST_F(VersionResource, NumbersAreTheProgramVersionWithAZeroFourthPart) {
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(data_.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Each DWORD holds two parts, the higher one first: 0x00010000 and 0x00020000 read as 1.0.2.0.
  auto dotted = [](DWORD ms, DWORD ls) {
    return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." + std::to_string(HIWORD(ls)) + "." +
           std::to_string(LOWORD(ls));
  };
  EXPECT_EQ(dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS), "1.0.2.0");
  EXPECT_EQ(dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS), "1.0.2.0");
  // The configuration has three parts, so ".0" is added to match the four of the resource. The
  // literals above pin the version itself and have to change along with it.
  EXPECT_EQ(dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS), config_.version_text + ".0");
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_F(VersionResource, TextsNameTheProduct) {
  struct Case {
    const wchar_t* name;
    std::string expected;
  };
  // Product name and version appear twice: against literals, and against the configuration, so
  // that resource and program cannot drift apart unnoticed.
  const Case cases[] = {
      {L"CompanyName", "Tide-Wise"},
      {L"FileDescription", "Tide-Wise"},
      {L"ProductName", "Tide-Wise"},
      {L"LegalCopyright", "Tide-Wise"},
      {L"FileVersion", "1.0.2"},
      {L"ProductVersion", "1.0.2"},
      {L"ProductName", config_.product_name},
      {L"FileVersion", config_.version_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8_from_wide(c.name));
    EXPECT_EQ(string_value(c.name), c.expected);
  }
}

TEST(Manifest, DependsOnCommonControls6AndIsPerMonitorDpiAwareV2) {
  // The manifest is searched as plain text, so the order and spacing of its attributes matter to
  // the checks below.
  const std::string_view manifest = resource_bytes(MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_FALSE(manifest.empty()) << "no application manifest (resource 1)";
  EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"), std::string_view::npos);
  EXPECT_NE(manifest.find(R"(publicKeyToken="6595b64144ccf1df")"), std::string_view::npos);
  EXPECT_NE(manifest.find(">PerMonitorV2"), std::string_view::npos);
  EXPECT_NE(manifest.find(R"(level="asInvoker")"), std::string_view::npos);
}

TEST(Manifest, TheSystemActivatesCommonControls6) {
  // The system reads the manifest when the process starts: the name
  // "comctl32.dll" then resolves to version 6 in the side-by-side store, not
  // to the version 5 library in the system folder.
  HMODULE comctl = LoadLibraryW(L"comctl32.dll");
  ASSERT_NE(comctl, nullptr);
  wchar_t path[MAX_PATH * 2] = {};
  ASSERT_GT(GetModuleFileNameW(comctl, path, MAX_PATH * 2), 0u);
  std::string loaded = utf8_from_wide(path);
  // File names on Windows may differ in case, so the path is lowered before the search. The cast
  // to unsigned char is needed because tolower() is undefined for negative values.
  for (char& c : loaded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(loaded.find("microsoft.windows.common-controls_6595b64144ccf1df_6.0."), std::string::npos) << loaded;
  FreeLibrary(comctl);
}

TEST(Manifest, MakesUtf8TheProcessCodePage) {
  const std::string_view manifest = resource_bytes(MAKEINTRESOURCEW(1), RT_MANIFEST);
  // A missing manifest is an empty view, in which nothing is found, so this check fails then too.
  EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string_view::npos);
  // The system applied it: text converted for the narrow interfaces is UTF-8.
  EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
  // Characters of two and three UTF-8 bytes: the five visible ones and the blank become 2 + 1 + 2
  // + 1 + 3 = 9 bytes. Another code page would give other bytes.
  const wchar_t wide[] = L"\u00e9t\u00e9 \u4e2d";
  char narrow[64] = {};
  ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof narrow, nullptr, nullptr), 0);
  EXPECT_STREQ(narrow, "\xc3\xa9t\xc3\xa9 \xe4\xb8\xad");
}

TEST(InstallerKindMarker, NamesTheSetupProgramKindOfTheConfiguration) {
  auto built = config::build_config();
  ASSERT_TRUE(built);
  // The whole resource is compared, so a trailing NUL or line break in it would fail. The literal
  // pins the kind, and the next line ties it to the configuration.
  EXPECT_EQ(resource_bytes(L"TW_INSTALLER_KIND", RT_RCDATA), "nsis");
  EXPECT_EQ(resource_bytes(L"TW_INSTALLER_KIND", RT_RCDATA), config::installer_kind_name(built->installer_kind));
}

}  // namespace
}  // namespace tw::platform::windows
