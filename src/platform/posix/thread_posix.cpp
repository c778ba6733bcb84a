#include <pthread.h>

#include <exception>
#include <memory>

#include "platform/thread.h"

namespace tw::platform {
namespace {

struct ThreadWork {
  std::function<void()> body;
  std::exception_ptr failure;
};

void* thread_main(void* arg) {
  auto* work = static_cast<ThreadWork*>(arg);
  // No exception may leave a thread's C entry (it would end the process); the
  // waiting caller rethrows it.
  try {
    work->body();
  } catch (...) {
    work->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> attr_guard(&attr, pthread_attr_destroy);
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) return false;
  ThreadWork work{std::move(body), nullptr};
  pthread_t thread;
  if (pthread_create(&thread, &attr, thread_main, &work) != 0) return false;
  if (pthread_join(thread, nullptr) != 0) std::terminate();  // `work` lives on this frame
  if (work.failure) std::rethrow_exception(work.failure);
  return true;
}

}  // namespace tw::platform
