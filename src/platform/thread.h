// Starting a thread with a chosen stack size, which std::thread cannot do.
#pragma once

#include <cstddef>
#include <functional>

namespace tw::platform {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it.
// Returns false, without running `body`, when the thread cannot be created.
[[nodiscard]] bool run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

}  // namespace tw::platform
