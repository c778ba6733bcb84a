// Handing addresses to the system's handler, under wine: wine's shell passes
// web and mail addresses to winebrowser, which starts the programs listed in
// its registry settings. The test lists a recording stub there instead of any
// real browser or mail client.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/windows/text_win.h"
#include "under_wine.h"

namespace tw::platform {
namespace {

void set_string(HKEY key, const wchar_t* name, const std::wstring& value) {
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

class OpenExternally : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::running_under_wine()) GTEST_SKIP() << "would start the real browser";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\WineBrowser", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // Unix paths: winebrowser starts these as Linux programs.
    const std::wstring stub = windows::wide_from_utf8(TW_TEST_OPEN_STUB).value();
    set_string(key, L"Browsers", stub);
    set_string(key, L"Mailers", stub);
    RegCloseKey(key);
    clear_records();
  }

  static std::wstring records_dir() { return windows::wide_from_utf8(TW_TEST_OPENED_DIR_WINDOWS).value(); }

  static std::vector<std::wstring> record_files() {
    std::vector<std::wstring> files;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((records_dir() + L"\\opened-*.txt").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return files;
    do files.push_back(records_dir() + L"\\" + found.cFileName);
    while (FindNextFileW(search, &found));
    FindClose(search);
    return files;
  }

  static void clear_records() {
    CreateDirectoryW(records_dir().c_str(), nullptr);
    for (const auto& file : record_files()) DeleteFileW(file.c_str());
  }

  // The arguments of every recorded start, waiting (a bounded while) for the first.
  static std::vector<std::vector<std::string>> wait_for_starts() {
    for (int waited = 0; waited < 600 && record_files().empty(); ++waited) Sleep(50);
    std::vector<std::vector<std::string>> starts;
    for (const auto& file : record_files()) {
      std::ifstream in(windows::utf8_from_wide(file), std::ios::binary);
      std::vector<std::string> arguments;
      for (std::string line; std::getline(in, line);) arguments.push_back(line);
      starts.push_back(arguments);
    }
    return starts;
  }
};

TEST_F(OpenExternally, TheAddressReachesTheHandlerAsOneUnchangedArgument) {
  const char* addresses[] = {
      // Characters that a command line or a shell would act on stay data. (Not
      // "|": winebrowser itself writes it as %7C.)
      "https://tidewise.example/a?x=1&y=$(touch%20pwned);z='q'#frag",
      "http://tidewise.example/%22quoted%22/%25/?a=%20b",
      "https://xn--bcher-kva.example/%C3%A9t%C3%A9?q=%E2%82%AC",
      "mailto:support@tidewise.example?subject=Hello%20there&body=a;b",
  };
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    clear_records();
    open_externally(address);
    const auto starts = wait_for_starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], std::vector<std::string>{address});
  }
}

TEST_F(OpenExternally, TextThatIsNoAddressStartsNothingAndDoesNotFail) {
  open_externally("");
  open_externally("\xff\xfe not UTF-8");
  open_externally(std::string_view("https://a.example/\0x", 20));
  // A last, good address shows that the handler works and that nothing
  // before it was started.
  open_externally("https://tidewise.example/after");
  const auto starts = wait_for_starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], std::vector<std::string>{"https://tidewise.example/after"});
}

}  // namespace
}  // namespace tw::platform
