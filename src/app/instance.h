// What a start does with its claim on the program (platform/single_instance.h).
#pragma once

#include "error.h"
#include "platform/single_instance.h"

namespace tw::app {

enum class StartDecision {
  run,  // go on: open the window, check for an update
  end,  // another instance runs: end with status 0, having done nothing
};

// The first start runs. A start that handed over ends, and so does one that
// found another instance it could not reach: two windows on one profile, each
// updating into one folder, are worse than a start that shows nothing. A
// start that could make no claim at all (no private runtime folder) runs.
[[nodiscard]] StartDecision decide_start(const Result<platform::InstanceRole>& claim);

}  // namespace tw::app
