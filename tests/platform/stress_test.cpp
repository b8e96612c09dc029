// Host threads send and close while the dequeuing thread completes and
// re-issues receives: every accepted operation completes exactly once (each
// operation record is freed by its completion, so a lost one leaks and a
// doubled one is freed twice under the sanitizers).
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "port_fixture.h"
#include "support/socket_calls.h"

namespace ZelkorTest {
namespace {

constexpr int kConns = 6;
constexpr int kSendsPerConn = 300;

struct Op {
  OVERLAPPED ov = {};  // first: the dequeued pointer is the record
  bool isRecv = false;
  std::vector<char> buf;
};

class StressTest : public PortTest {
 protected:
  // Issues a receive; true when a completion will come.
  bool PostRecv(SOCKET s) {
    Op* op = new Op;
    op->isRecv = true;
    op->buf.resize(1024);
    WSABUF wb = {1024, op->buf.data()};
    DWORD flags = 0;
    DWORD bytes = 0;
    if (WSARecv(s, &wb, 1, &bytes, &flags, &op->ov, nullptr) == 0 ||
        WSAGetLastError() == WSA_IO_PENDING) {
      ++issued_;
      return true;
    }
    delete op;
    return false;
  }

  std::atomic<int> issued_{0};
  std::atomic<int> completed_{0};
};

TEST_F(StressTest, SendsClosesAndReceivesRaceWithoutLosingAnOperation) {
  TcpListener listener;
  std::vector<SOCKET> socks(kConns);
  std::vector<std::thread> echoes;
  for (int i = 0; i < kConns; ++i) {
    int peer = -1;
    socks[static_cast<size_t>(i)] = Connect(listener, static_cast<ULONG_PTR>(i + 1), &peer);
    echoes.emplace_back([peer] {
      EchoUntilEnd(peer);
      CloseSocket(peer);
    });
  }
  for (SOCKET s : socks) PostRecv(s);
  OVERLAPPED quit = {};
  std::thread loop([&] {
    for (;;) {
      Dequeued d = Dequeue(port_);
      if (d.overlapped == &quit) return;
      if (!d.overlapped) {
        ADD_FAILURE() << "dequeue without a packet: " << d.error;
        return;
      }
      Op* op = reinterpret_cast<Op*>(d.overlapped);
      bool again = op->isRecv && d.ok && d.bytes > 0;
      delete op;
      ++completed_;
      if (again) PostRecv(socks[d.key - 1]);  // a closed socket refuses: nothing to count
    }
  });
  std::vector<std::thread> hosts;
  for (int i = 0; i < kConns; ++i) {
    hosts.emplace_back([&, i] {
      SOCKET s = socks[static_cast<size_t>(i)];
      for (int n = 0; n < kSendsPerConn; ++n) {
        Op* op = new Op;
        op->buf.assign(64 + static_cast<size_t>(n % 7) * 300, static_cast<char>(n));
        WSABUF wb = {static_cast<ULONG>(op->buf.size()), op->buf.data()};
        DWORD bytes = 0;
        if (WSASend(s, &wb, 1, &bytes, 0, &op->ov, nullptr) == 0 ||
            WSAGetLastError() == WSA_IO_PENDING) {
          ++issued_;
        } else {
          delete op;
        }
        if (n == kSendsPerConn / 2 + i * 10) closesocket(s);  // mid-stream, loop still busy
      }
    });
  }
  for (auto& h : hosts) h.join();
  for (auto& e : echoes) e.join();
  // Everything issued has completed or is completing; then stop the loop.
  for (int i = 0; i < kWaitMs && completed_ < issued_; ++i) Sleep(1);
  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 0, &quit));
  loop.join();
  EXPECT_EQ(completed_.load(), issued_.load());
}

// Closing from the dequeuing thread itself, with receives pending on the
// socket: the aborted receives come back through the same loop.
TEST_F(StressTest, ClosingFromTheDequeuingThreadAbortsThroughTheSameLoop) {
  TcpListener listener;
  int peer = -1;
  SOCKET s = Connect(listener, 1, &peer);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PostRecv(s));
  OVERLAPPED trigger = {};
  ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 99, &trigger));
  Dequeued d = Dequeue(port_);
  ASSERT_EQ(d.overlapped, &trigger);
  closesocket(s);
  for (int i = 0; i < 3; ++i) {
    Dequeued aborted = Dequeue(port_, 0);
    ASSERT_NE(aborted.overlapped, nullptr);
    // Windows completes an operation aborted by a close with 995, wine with 676.
    EXPECT_TRUE(aborted.error == ERROR_OPERATION_ABORTED || aborted.error == 676u) << aborted.error;
    delete reinterpret_cast<Op*>(aborted.overlapped);
  }
  CloseSocket(peer);
}

}  // namespace
}  // namespace ZelkorTest
