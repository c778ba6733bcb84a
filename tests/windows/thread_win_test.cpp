#include <gtest/gtest.h>

#include <windows.h>

#include <malloc.h>

#include <climits>
#include <cstdint>
#include <stdexcept>

#include "platform/thread.h"

namespace tw::platform {
namespace {

constexpr std::size_t eight_mib = 8 * 1024 * 1024;

TEST(ThreadWithStack, RunsTheBodyOnAnotherThreadAndWaitsForIt) {
  const DWORD caller = GetCurrentThreadId();
  DWORD runner = caller;
  bool finished = false;
  ASSERT_TRUE(run_on_thread_with_stack(eight_mib, [&] {
    Sleep(50);  // the caller must still be waiting when the body ends
    runner = GetCurrentThreadId();
    finished = true;
  }));
  EXPECT_TRUE(finished);
  EXPECT_NE(runner, caller);
}

TEST(ThreadWithStack, TheStackReservesTheSizeAskedFor) {
  struct Case {
    std::size_t asked;
  };
  // Larger and smaller than the executable's own default (2 MiB with mingw, 1 MiB with MSVC).
  const Case cases[] = {{eight_mib}, {16 * 1024 * 1024}, {512 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    ULONG_PTR low = 0, high = 0;
    ASSERT_TRUE(run_on_thread_with_stack(c.asked, [&] { GetCurrentThreadStackLimits(&low, &high); }));
    const std::size_t reserved = high - low;
    // The system rounds the reservation up to its allocation granularity.
    EXPECT_GE(reserved, c.asked);
    EXPECT_LT(reserved, c.asked + 1024 * 1024);
  }
}

TEST(ThreadWithStack, EightMiBOfStackCanBeUsed) {
  // Touch 7 MiB of the stack one page at a time, as a deep recursion would.
  bool done = false;
  ASSERT_TRUE(run_on_thread_with_stack(eight_mib, [&] {
    constexpr std::size_t use = 7 * 1024 * 1024;
    volatile char* base = static_cast<volatile char*>(_alloca(use));
    for (std::size_t i = use; i >= 4096; i -= 4096) base[i - 1] = static_cast<char>(i);
    done = base[use - 1] == static_cast<char>(use) && base[4095] == static_cast<char>(4096);
  }));
  EXPECT_TRUE(done);
}

TEST(ThreadWithStack, ASizeTheSystemCannotTakeIsRefusedWithoutRunningTheBody) {
  bool ran = false;
  const std::size_t too_large = static_cast<std::size_t>(UINT_MAX) + 1;
  EXPECT_FALSE(run_on_thread_with_stack(too_large, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(ThreadWithStack, AnExceptionOfTheBodyReachesTheCaller) {
  EXPECT_THROW((void)run_on_thread_with_stack(eight_mib, [] { throw std::runtime_error("from the body"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace tw::platform
