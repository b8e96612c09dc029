// Completion port: posting and dequeuing, timeouts, closing under a waiter,
// wake-ups across threads.
#if !defined(_WIN32)
#include <dirent.h>
#include <stdlib.h>
#endif

#include <atomic>
#include <thread>
#include <vector>

#include "port_fixture.h"

namespace ZelkorTest {
namespace {

using CompletionPortTest = PortTest;

TEST_F(CompletionPortTest, PostedCompletionsComeBackInOrderWithTheirKeyAndOverlapped) {
  OVERLAPPED ov[5] = {};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(PostQueuedCompletionStatus(port_, 100 + i, 7000 + i, &ov[i]));
  }
  for (int i = 0; i < 5; ++i) {
    Dequeued d = Dequeue(port_, 0);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.bytes, static_cast<DWORD>(100 + i));
    EXPECT_EQ(d.key, static_cast<ULONG_PTR>(7000 + i));
    EXPECT_EQ(d.overlapped, &ov[i]);
  }
}

TEST_F(CompletionPortTest, PostingLeavesTheOverlappedUntouched) {
  OVERLAPPED ov = {};
  ov.Internal = 0x55;
  ov.InternalHigh = 0x66;
  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 3, 4, &ov));
  ASSERT_TRUE(Dequeue(port_).ok);
  EXPECT_EQ(ov.Internal, 0x55u);
  EXPECT_EQ(ov.InternalHigh, 0x66u);
}

// Windows: FALSE, null overlapped, WAIT_TIMEOUT; bytes and key untouched.
TEST_F(CompletionPortTest, EmptyPortTimesOutWithoutAPacket) {
  for (DWORD ms : {0u, 30u}) {
    DWORD bytes = 11;
    ULONG_PTR key = 12;
    OVERLAPPED dummy;
    OVERLAPPED* ov = &dummy;
    EXPECT_FALSE(GetQueuedCompletionStatus(port_, &bytes, &key, &ov, ms));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(ov, nullptr);
    EXPECT_EQ(bytes, 11u);
    EXPECT_EQ(key, 12u);
  }
}

TEST_F(CompletionPortTest, ClosingThePortWakesAWaiterWithAbandonedWait) {
  // wine leaves a waiter asleep when its port is closed; Windows wakes it with 735.
  if (UnderWine()) GTEST_SKIP() << "wine does not wake the waiter of a closed port";
  std::atomic<bool> entered{false};
  Dequeued result;
  std::thread waiter([&] {
    entered = true;
    result = Dequeue(port_, INFINITE);
  });
  while (!entered) std::this_thread::yield();
  Sleep(20);  // let it reach epoll_wait; either way it must see the close
  ASSERT_TRUE(CloseHandle(port_));
  waiter.join();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.overlapped, nullptr);
  EXPECT_EQ(result.error, static_cast<DWORD>(ERROR_ABANDONED_WAIT_0));
  HANDLE closed = port_;
  port_ = nullptr;
  // The closed handle names nothing any more.
  Dequeued after = Dequeue(closed, 0);
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  OVERLAPPED ov = {};
  EXPECT_FALSE(PostQueuedCompletionStatus(closed, 0, 0, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(closed));
}

// Sockets keep what they need of a closed port: their completions are
// dropped, as Windows drops them, and closing them later is safe.
TEST_F(CompletionPortTest, ClosingThePortUnderAssociatedSocketsDropsTheirCompletions) {
  SOCKET s = NewBoundSocket(SOCK_DGRAM, 1);
  PendingRecv pending;
  ASSERT_TRUE(pending.Post(s)) << WSAGetLastError();
  ASSERT_TRUE(CloseHandle(port_));
  port_ = nullptr;
  EXPECT_EQ(closesocket(s), 0);  // the aborted receive has nowhere to go
}

// Windows may give a closed handle's value to the next object; our layer
// never does, so that a stale handle cannot reach a new port.
TEST_F(CompletionPortTest, AClosedHandleNamesNoPort) {
  HANDLE second = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(CloseHandle(second));
  OVERLAPPED ov = {};
  EXPECT_FALSE(PostQueuedCompletionStatus(second, 0, 0, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HANDLE third = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(PostQueuedCompletionStatus(third, 0, 0, &ov));
  EXPECT_TRUE(Dequeue(third, 0).ok);
#if !defined(_WIN32)
  EXPECT_NE(third, second);
  EXPECT_FALSE(PostQueuedCompletionStatus(second, 0, 0, &ov));
#endif
  CloseHandle(third);
}

#if !defined(_WIN32)
// Descriptors open in this process.
int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(dir)) ++count;
  }
  closedir(dir);
  return count;
}

// A thread that dequeues keeps the port it found for its next dequeue; once
// the port's handle is closed, neither the closing thread nor a waiter that
// goes on running may keep the port's descriptors open.
TEST_F(CompletionPortTest, ThreadsThatDequeuedKeepNothingOfAClosedPort) {
  const int before = OpenDescriptors();
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(Dequeue(port, 0).error, static_cast<DWORD>(WAIT_TIMEOUT));  // on this thread
  std::atomic<bool> entered{false};
  std::atomic<bool> woken{false};
  std::atomic<bool> leave{false};
  Dequeued waited;
  std::thread waiter([&] {
    entered = true;
    waited = Dequeue(port, INFINITE);
    woken = true;
    while (!leave) std::this_thread::yield();
  });
  while (!entered) std::this_thread::yield();
  Sleep(20);  // let it reach its wait
  ASSERT_TRUE(CloseHandle(port));
  for (int i = 0; i < kWaitMs && !woken; ++i) Sleep(1);
  EXPECT_TRUE(woken);
  EXPECT_EQ(waited.error, static_cast<DWORD>(ERROR_ABANDONED_WAIT_0));
  EXPECT_EQ(OpenDescriptors(), before);  // the waiter still runs
  leave = true;
  waiter.join();
}
#endif

TEST_F(CompletionPortTest, PostsFromOtherThreadsWakeASleepingDequeuer) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<OVERLAPPED> ov(kThreads * kEach);
  std::vector<int> seen(ov.size(), 0);
  std::atomic<int> dequeued{0};
  std::thread dequeuer([&] {
    while (dequeued < kThreads * kEach) {
      Dequeued d = Dequeue(port_);
      if (!d.ok) {
        ADD_FAILURE() << "dequeue failed " << d.error;
        return;
      }
      ++seen[static_cast<size_t>(d.overlapped - ov.data())];
      ++dequeued;
    }
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 50 == 0) Sleep(1);  // let the dequeuer fall asleep now and then
        size_t n = static_cast<size_t>(t * kEach + i);
        ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, n, &ov[n]));
      }
    });
  }
  for (auto& p : posters) p.join();
  dequeuer.join();
  for (int count : seen) EXPECT_EQ(count, 1);
}

TEST_F(CompletionPortTest, PerThreadKeysKeepTheirOrder) {
  constexpr int kThreads = 3;
  constexpr int kEach = 300;
  std::vector<OVERLAPPED> ov(kThreads * kEach);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        PostQueuedCompletionStatus(port_, static_cast<DWORD>(i), static_cast<ULONG_PTR>(t),
                                   &ov[static_cast<size_t>(t * kEach + i)]);
      }
    });
  }
  std::vector<DWORD> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    Dequeued d = Dequeue(port_);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, next[d.key]++);
  }
  for (auto& p : posters) p.join();
}

// Windows requires the parameters (a null one is undefined there); our layer refuses it.
TEST_F(CompletionPortTest, NullOutParametersAreRefused) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows requires the out-parameters";
#endif
  DWORD bytes;
  ULONG_PTR key;
  EXPECT_FALSE(GetQueuedCompletionStatus(port_, &bytes, &key, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(CompletionPortTest, ASocketAssociatesWithOnePortOnly) {
  SOCKET s = NewBoundSocket(SOCK_DGRAM, 1);
  HANDLE other = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), other, 2, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(other);
  closesocket(s);
  EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port_, 2, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
}  // namespace ZelkorTest
