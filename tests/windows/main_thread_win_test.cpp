// Work carried from other threads to the main thread through its message loop.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/windows/main_thread_win.h"

namespace tw::platform::windows {
namespace {

// Dispatches messages until `done` holds or the loop has no more to do for a
// bounded while.
template <typename Done>
void pump_until(const Done& done) {
  // Only polls that find the queue empty count towards the limit, so a long run of messages is
  // never cut short. 2000 empty polls of at least 5 ms each give up after about ten seconds
  // without work, which turns lost work into a failed expectation and not a hang. The predicate is
  // asked again after each dispatched message.
  for (int idle = 0; !done() && idle < 2000;) {
    MSG message;
    if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    } else {
      ++idle;
      Sleep(5);
    }
  }
}

// Dispatches every message already queued.
void drain_messages() {
  // The loop ends at the first empty poll and does not wait, so it suits only checks where all
  // posting is already over.
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

TEST(MainThreadQueue, WorkFromManyThreadsRunsOnTheMainThreadInEachThreadsOrder) {
  auto queue = MainThreadQueue::create();
  ASSERT_TRUE(queue) << queue.error().message;
  const DWORD main_thread = GetCurrentThreadId();
  constexpr int threads = 4, per_thread = 250;

  // Sized before any poster starts and never resized, so the references the work keeps stay valid.
  // It needs no lock as long as the work really runs on this thread, which off_main checks.
  std::vector<std::vector<int>> seen(threads);  // touched on the main thread only
  std::atomic<int> off_main{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t)
    posters.emplace_back([&, t, q = *queue] {
      // The work captures t and i by value because it runs long after this loop has moved on. A
      // shared counter would make the order check meaningless.
      for (int i = 0; i < per_thread; ++i)
        if (!q->post([&, t, i] {
              if (GetCurrentThreadId() != main_thread) ++off_main;
              seen[t].push_back(i);
            }))
          ++refused;
    });
  // Joining before the first pump means all 4 * 250 = 1000 pieces are posted while this thread
  // dispatches nothing, so a post that waited for the main thread would hang here.
  for (auto& poster : posters) poster.join();
  int ran = 0;
  pump_until([&] {
    // The count starts again on each call, since the predicate runs many times and would otherwise
    // add the same entries twice.
    ran = 0;
    for (const auto& list : seen) ran += static_cast<int>(list.size());
    return ran == threads * per_thread;
  });
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(ran, threads * per_thread);
  EXPECT_EQ(off_main.load(), 0);
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE(t);
    std::vector<int> expected(per_thread);
    for (int i = 0; i < per_thread; ++i) expected[i] = i;
    EXPECT_EQ(seen[t], expected);
  }
  (*queue)->close();
}

TEST(MainThreadQueue, ClosingDropsQueuedWorkWithoutRunningOrLeakingIt) {
  auto queue = MainThreadQueue::create();
  ASSERT_TRUE(queue);
  auto token = std::make_shared<int>(0);  // each queued piece of work holds a copy
  bool ran = false;
  std::thread poster([&, q = *queue] {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(q->post([&ran, token] { ran = true; }));
  });
  poster.join();
  // One reference is the local token and ten belong to the queued work. The thread captured the
  // token by reference, so it adds none, and the join makes the count stable to read.
  EXPECT_EQ(token.use_count(), 11);
  (*queue)->close();
  EXPECT_EQ(token.use_count(), 1) << "queued work was not destroyed";
  EXPECT_FALSE((*queue)->post([&ran, token] { ran = true; }));
  EXPECT_EQ(token.use_count(), 1) << "refused work was kept";
  // Messages that the earlier posts left in the thread's queue are dispatched after the close, so
  // work that survived it would run here and set the flag.
  drain_messages();
  EXPECT_FALSE(ran);
}

TEST(MainThreadQueue, AThrowingPieceOfWorkDoesNotStopTheRest) {
  auto queue = MainThreadQueue::create();
  ASSERT_TRUE(queue);
  bool after = false;
  // The throwing piece is posted first, so the second can run only if the exception is contained
  // and the remaining work is still carried out.
  ASSERT_TRUE((*queue)->post([] { throw std::runtime_error("work failed"); }));
  ASSERT_TRUE((*queue)->post([&after] { after = true; }));
  EXPECT_FALSE((*queue)->post({}));  // no work at all is refused
  pump_until([&after] { return after; });
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace tw::platform::windows
