// Starting a thread with a chosen stack size, which std::thread cannot do.
#pragma once

#include <cstddef>
#include <functional>

namespace tw::platform {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it.
// Returns false, without running `body`, when the thread cannot be created.
// An exception thrown by `body` never leaves the new thread: it is rethrown
// here, on the waiting thread, once the new thread has ended.
[[nodiscard]] bool run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

}  // namespace tw::platform
