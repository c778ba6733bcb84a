// COM on the calling thread for the length of a scope.
#pragma once

#include <objbase.h>

#include <memory>

namespace tw::platform::windows {

// Enters a COM apartment and leaves it again at the end of the scope. A
// thread that is already in an apartment of another kind stays in it; the
// calls made in the scope then run in that apartment.
class ComApartment {
 public:
  explicit ComApartment(DWORD model) : result_(CoInitializeEx(nullptr, model)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();  // S_FALSE too: every success is counted
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

  [[nodiscard]] HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

// Text the system allocated with CoTaskMemAlloc, freed with the owner.
struct CoTaskMemFreeDeleter {
  void operator()(wchar_t* text) const noexcept { CoTaskMemFree(text); }
};
using CoTaskString = std::unique_ptr<wchar_t, CoTaskMemFreeDeleter>;

// The apartment the shell's functions ask for: single-threaded, without OLE1
// DDE, as ShellExecute's documentation recommends (it may hand the work to
// shell extensions that need COM).
inline constexpr DWORD shell_apartment = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE;

}  // namespace tw::platform::windows
