// Threads, critical sections, ticks and the per-thread last error.
#include <time.h>

#include <atomic>
#include <thread>

#include "loopback_peer.h"

namespace Zelkor {
namespace Test {
namespace {

struct Gate {
  std::atomic<bool> open{false};
  std::atomic<bool> ran{false};
};

unsigned WaitForGate(void* arg) {
  Gate* gate = static_cast<Gate*>(arg);
  gate->ran = true;
  while (!gate->open) Sleep(1);
  return 7;
}

TEST(ThreadTest, WaitTimesOutWhileTheThreadRunsAndSucceedsOnceItEnds) {
  Gate gate;
  unsigned id = 0;
  uintptr_t t = _beginthreadex(nullptr, 0, &WaitForGate, &gate, 0, &id);
  ASSERT_NE(t, 0u);
  EXPECT_NE(id, 0u);
  HANDLE h = reinterpret_cast<HANDLE>(t);
  EXPECT_TRUE(SetThreadPriority(h, THREAD_PRIORITY_ABOVE_NORMAL));
  EXPECT_EQ(WaitForSingleObject(h, 20), WAIT_TIMEOUT);
  gate.open = true;
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(gate.ran);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetThreadPriority(h, THREAD_PRIORITY_NORMAL));
}

TEST(ThreadTest, ClosingTheHandleOfARunningThreadLetsItRunOn) {
  static Gate gate;
  uintptr_t t = _beginthreadex(nullptr, 64 * 1024, &WaitForGate, &gate, 0, nullptr);
  ASSERT_NE(t, 0u);
  EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(t)));
  gate.open = true;
  for (int i = 0; i < kWaitMs && !gate.ran; ++i) Sleep(1);
  EXPECT_TRUE(gate.ran);
}

TEST(ThreadTest, ACriticalSectionIsReenterableByItsOwnerOnly) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);  // must not deadlock
  std::atomic<bool> entered{false};
  std::thread other([&] {
    EnterCriticalSection(&cs);
    entered = true;
    LeaveCriticalSection(&cs);
  });
  LeaveCriticalSection(&cs);
  Sleep(20);
  EXPECT_FALSE(entered);  // still held once
  LeaveCriticalSection(&cs);
  other.join();
  EXPECT_TRUE(entered);
  DeleteCriticalSection(&cs);
}

TEST(ThreadTest, TickCountNeverGoesBackAndAdvancesAcrossASleep) {
  DWORD start = GetTickCount();
  DWORD last = start;
  for (int i = 0; i < 1000; ++i) {
    DWORD now = GetTickCount();
    EXPECT_LE(static_cast<DWORD>(last - start), static_cast<DWORD>(now - start));
    last = now;
  }
  // The count moves in steps of the coarse clock (one scheduler tick), as
  // the Windows count moves in steps of its timer interrupt: across a sleep
  // it may show up to one step less than was slept.
  timespec step = {};
  clock_getres(CLOCK_MONOTONIC_COARSE, &step);
  const DWORD stepMs = static_cast<DWORD>(step.tv_nsec / 1000000) + 1;
  DWORD before = GetTickCount();
  Sleep(25);
  EXPECT_GE(static_cast<DWORD>(GetTickCount() - before), 25u - stepMs);
  EXPECT_LT(stepMs, 20u);
}

TEST(ThreadTest, LastErrorBelongsToEachThread) {
  SetLastError(1234);
  std::thread other([] {
    EXPECT_EQ(GetLastError(), 0u);
    WSASetLastError(10054);
    EXPECT_EQ(GetLastError(), 10054u);
  });
  other.join();
  EXPECT_EQ(WSAGetLastError(), 1234);
}

}  // namespace
}  // namespace Test
}  // namespace Zelkor
