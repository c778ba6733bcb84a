// Carrying work from any thread to the main thread: each piece of work is
// posted, on the heap, as a message to a message-only window of the main
// thread, and runs when that thread's message loop dispatches it.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>

#include "error.h"

namespace tw::platform::windows {

class MainThreadQueue {
 public:
  // Creates the queue on the calling thread, which becomes its main thread
  // and must run a message loop for the work to run.
  [[nodiscard]] static Result<std::shared_ptr<MainThreadQueue>> create();
  ~MainThreadQueue();
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  // From any thread. True when the work was queued; it then runs once on the
  // main thread, unless the queue is closed first, in which case it is
  // destroyed there without running. False (the work dropped at once) once
  // the queue is closed.
  bool post(std::function<void()> work) const;

  // On the main thread: stops taking work and destroys what is still queued.
  // The owner closes the queue before any other thread may hold the last
  // reference; the destructor closes it too, when it runs on the main thread.
  void close();

 private:
  explicit MainThreadQueue(HWND window) : window_(window) {}
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  std::atomic<HWND> window_;  // null once closed
};

}  // namespace tw::platform::windows
