// Threads with a chosen stack size on Windows.
#include <windows.h>

#include <process.h>

#include <climits>
#include <cstdint>
#include <exception>

#include "platform/thread.h"
#include "platform/windows/handles_win.h"

namespace tw::platform {
namespace {

struct ThreadWork {
  std::function<void()> body;
  std::exception_ptr failure;
};

unsigned __stdcall thread_main(void* arg) {
  auto* work = static_cast<ThreadWork*>(arg);
  // No exception may leave a thread procedure; the waiting caller rethrows it.
  try {
    work->body();
  } catch (...) {
    work->failure = std::current_exception();
  }
  return 0;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  if (stack_bytes > UINT_MAX) return false;
  ThreadWork work{std::move(body), nullptr};
  // _beginthreadex rather than CreateThread: the body uses the C runtime.
  // STACK_SIZE_PARAM_IS_A_RESERVATION makes the size the stack's reserve
  // (its largest extent), not just its first commit.
  const std::uintptr_t raw = _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), thread_main, &work,
                                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  windows::KernelHandle thread(reinterpret_cast<HANDLE>(raw));
  if (!thread) return false;
  if (WaitForSingleObject(thread.get(), INFINITE) != WAIT_OBJECT_0) std::terminate();  // `work` lives on this frame
  if (work.failure) std::rethrow_exception(work.failure);
  return true;
}

}  // namespace tw::platform
