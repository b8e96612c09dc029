// Threads, critical sections, ticks and the per-thread last error.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "port_fixture.h"

namespace ZelkorTest {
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

TEST(ThreadTest, ACriticalSectionExcludesOtherThreadsAcrossNestedEntries) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;  // guarded by cs
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EnterCriticalSection(&cs);
        EnterCriticalSection(&cs);
        long seen = counter;
        LeaveCriticalSection(&cs);  // still held once
        counter = seen + 1;
        LeaveCriticalSection(&cs);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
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
  // The count moves in steps of the system timer, 10 to 16 ms on Windows (one
  // scheduler tick of the coarse clock in our layer): across a sleep it may
  // show up to one step less than was slept.
  constexpr DWORD kStepMs = 16;
  DWORD before = GetTickCount();
  Sleep(25);
  EXPECT_GE(static_cast<DWORD>(GetTickCount() - before), 25u - kStepMs);
}

// While both threads run, each sees its own value. (Whether a new thread
// starts at 0, and what creating or joining a thread leaves, is the runtime's
// business.) The threads meet through atomics only, so that no call between
// the set and the get touches the value.
TEST(ThreadTest, LastErrorBelongsToEachThread) {
  std::atomic<int> stage{0};
  bool otherSawOwn = false;
  auto waitFor = [&stage](int want) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (stage.load() < want && std::chrono::steady_clock::now() < end) {
    }
  };
  std::thread other([&] {
    waitFor(1);
    WSASetLastError(10054);
    otherSawOwn = GetLastError() == 10054u;
    stage = 2;
  });
  SetLastError(1234);
  stage = 1;
  waitFor(2);
  DWORD own = GetLastError();
  other.join();
  EXPECT_EQ(stage.load(), 2);
  EXPECT_TRUE(otherSawOwn);
  EXPECT_EQ(own, 1234u);
}

}  // namespace
}  // namespace ZelkorTest
