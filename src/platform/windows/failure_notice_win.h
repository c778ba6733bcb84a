// The failure notice as a Windows message box.
#pragma once

#include <string>

#include "platform/failure_notice.h"

namespace tw::platform::windows {

// What MessageBoxW is given for a notice: the caption, the text (the heading,
// a blank line, then the notice's text) and the style (one OK button, the
// error icon, in front of other windows).
struct FailureBox {
  std::wstring caption;
  std::wstring text;
  unsigned style = 0;
};
[[nodiscard]] FailureBox failure_box(const FailureNotice& notice);

// Whether the process runs in a session with a visible desktop (not a
// service or another non-interactive window station).
[[nodiscard]] bool interactive_session();

}  // namespace tw::platform::windows
