// Owning wrappers for Win32 handles: each closes its handle exactly once, and
// none can be copied.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace tw::platform::windows {

template <typename Handle, auto Close>
struct HandleCloser {
  void operator()(Handle handle) const noexcept {
    if (handle) Close(handle);
  }
};

// A pointer-like Win32 handle owned through std::unique_ptr; null means none.
template <typename Handle, auto Close>
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<Handle>, HandleCloser<Handle, Close>>;

using RegistryKey = UniqueHandle<HKEY, RegCloseKey>;
using IconHandle = UniqueHandle<HICON, DestroyIcon>;
using BitmapHandle = UniqueHandle<HBITMAP, DeleteObject>;
using MemoryDc = UniqueHandle<HDC, DeleteDC>;
using KernelHandle = UniqueHandle<HANDLE, CloseHandle>;

}  // namespace tw::platform::windows
