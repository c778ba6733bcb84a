/*
 * Runs closures through run_on_thread_with_stack and checks, from the calling thread, that the
 * call waits for the body, that the new thread has at least the stack asked for, and that refusals
 * and exceptions come back to the caller. The bodies write to the test's locals by reference and
 * without locks, which works because the call returns only after the body has ended.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "platform/thread.h"

namespace tw::platform {
namespace {

constexpr std::size_t eight_mib = 8 * 1024 * 1024;

// Returns 0 when the attributes cannot be read, so the comparison with eight_mib fails rather than
// passing on an unset value.
std::size_t own_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(ThreadWithStackPosix, RunsTheBodyOnAnotherThreadWithTheStackAskedForAndWaits) {
  const auto caller = std::this_thread::get_id();
  auto runner = caller;
  std::size_t stack = 0;
  bool finished = false;
  ASSERT_TRUE(run_on_thread_with_stack(eight_mib, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the caller must still be waiting
    runner = std::this_thread::get_id();
    stack = own_stack_size();
    finished = true;
  }));
  EXPECT_TRUE(finished);
  EXPECT_NE(runner, caller);
  EXPECT_GE(stack, eight_mib);
}

TEST(ThreadWithStackPosix, ASizeTheSystemCannotTakeIsRefusedWithoutRunningTheBody) {
  bool ran = false;
  // One byte is below the smallest stack pthreads accept, so the thread is never created.
  EXPECT_FALSE(run_on_thread_with_stack(1, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

// An exception leaving a pthread's entry ends the whole process; the helper
// must carry it to the waiting thread instead, whatever its type, and stay usable.
TEST(ThreadWithStackPosix, AnExceptionOfTheBodyReachesTheWaitingCaller) {
  EXPECT_THROW((void)run_on_thread_with_stack(eight_mib, [] { throw std::runtime_error("from the body"); }),
               std::runtime_error);
  try {
    (void)run_on_thread_with_stack(eight_mib,
                                   [] { throw std::system_error(std::make_error_code(std::errc::io_error)); });
    ADD_FAILURE() << "nothing reached the caller";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::io_error);
  }
  // An int does not derive from std::exception, so catching only that base in the helper would
  // lose it.
  EXPECT_THROW((void)run_on_thread_with_stack(eight_mib, [] { throw 42; }), int);
  bool ran = false;
  EXPECT_TRUE(run_on_thread_with_stack(eight_mib, [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tw::platform
