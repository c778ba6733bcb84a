#include "platform/windows/text_win.h"

#include <climits>
#include <cstdio>
#include <memory>

namespace tw::platform::windows {
namespace {

struct LocalFreeDeleter {
  void operator()(wchar_t* p) const noexcept { LocalFree(p); }
};

}  // namespace

std::optional<std::wstring> wide_from_utf8(std::string_view text) {
  // The system call fails on a length of zero, so without this an empty text would be reported as
  // invalid.
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int in_size = static_cast<int>(text.size());
  // MB_ERR_INVALID_CHARS: refuse broken text rather than pass a different address on.
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in_size, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in_size, wide.data(), size) != size)
    return std::nullopt;
  return wide;
}

std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int in_size = static_cast<int>(text.size());
  // Without WC_ERR_INVALID_CHARS the system writes U+FFFD for unpaired surrogates.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), in_size, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text.data(), in_size, out.data(), size, nullptr, nullptr) != size) return {};
  return out;
}

std::string system_error_text(DWORD code) {
  wchar_t* raw = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  // FormatMessageW allocated this buffer; owning it before the conversion frees it even if
  // building a string throws.
  std::unique_ptr<wchar_t, LocalFreeDeleter> buffer(raw);
  std::string text = length > 0 && buffer ? utf8_from_wide(std::wstring_view(buffer.get(), length)) : std::string();
  // System messages usually end in a full stop and line break: "Access is denied.\r\n" for code 5
  // becomes "Access is denied (error 5)".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  const std::string number = "error " + std::to_string(code);
  return text.empty() ? number : text + " (" + number + ")";
}

std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  const std::string words = system_error_text(static_cast<DWORD>(hr));
  return std::string(code) + " (" + words.substr(0, words.rfind(" (error ")) + ")";
}

}  // namespace tw::platform::windows
