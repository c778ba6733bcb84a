// Owning pointers for GLib objects and allocations.
#pragma once

#include <glib-object.h>

#include <memory>

namespace tw::platform::gtk {

struct GObjectUnref {
  void operator()(gpointer p) const noexcept {
    if (p) g_object_unref(p);
  }
};
// Takes over a reference the caller already owns and adds none, so a borrowed pointer must not be
// wrapped without a g_object_ref first.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const noexcept {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Drops one reference; the bytes live on while another holder has its own.
struct GBytesUnref {
  void operator()(GBytes* b) const noexcept {
    if (b) g_bytes_unref(b);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

}  // namespace tw::platform::gtk
