// One running program per user session. A second start while the program
// runs hands over to the first, which brings its window to the front, and
// ends; it does nothing of its own (no update check, no window).
#pragma once

#include <functional>
#include <string_view>

#include "error.h"

namespace tw::platform {

enum class InstanceRole {
  first,        // this process holds the claim until it ends
  handed_over,  // another process holds it and was asked to show its window
};

// Claims the program named `identifier` for this user's session, without
// waiting on anything but a short hand-over. The first start keeps the claim
// until it ends (no clean-up needed: the system releases it with the
// process, also after a crash); `on_raise_request` then runs, on a thread of
// the platform's, each time a later start asks it to show itself. A later
// start asks the holder to raise its window and gets handed_over. Errors:
// busy when another process holds the claim but could not be reached in
// time; any other kind when no claim could be made at all.
[[nodiscard]] Result<InstanceRole> claim_single_instance(std::string_view identifier,
                                                         std::function<void()> on_raise_request);

}  // namespace tw::platform
