#include <pthread.h>

#include <memory>

#include "platform/thread.h"

namespace tw::platform {
namespace {

void* thread_main(void* arg) {
  auto* body = static_cast<std::function<void()>*>(arg);
  (*body)();
  return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> attr_guard(&attr, pthread_attr_destroy);
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) return false;
  pthread_t thread;
  if (pthread_create(&thread, &attr, thread_main, &body) != 0) return false;
  return pthread_join(thread, nullptr) == 0;
}

}  // namespace tw::platform
