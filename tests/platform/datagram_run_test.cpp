// A thread that handles a datagram socket's completion and posts its receive
// again, with datagrams waiting, is handed that socket's next datagram ahead
// of the queue, as a readiness loop reads one socket until it is empty; a
// socket that never runs dry delays what was queued behind it by a bounded
// number of completions only.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/engine/epoll_port.h"
#include "port_fixture.h"
#include "support/loopback.h"
#include "support/socket_calls.h"

namespace ZelkorTest {
namespace {

using Platform::EpollPort;

constexpr ULONG_PTR kBusy = 1;
constexpr ULONG_PTR kOther = 2;

class DatagramRunTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    busy_ = NewDatagramSocket(kBusy, &busyPort_);
    other_ = NewDatagramSocket(kOther, &otherPort_);
    sender_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender_, 0);
  }
  void TearDown() override {
    closesocket(busy_);
    closesocket(other_);
    ::close(sender_);
    PortTest::TearDown();
  }

  // An overlapped datagram socket associated under `key`, bound to a port
  // found free just before.
  SOCKET NewDatagramSocket(ULONG_PTR key, uint16_t* port) {
    CloseSocket(BoundSocket(SOCK_DGRAM, port));
    SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    EXPECT_NE(s, INVALID_SOCKET);
    sockaddr_in at = Loopback(*port);
    EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&at), 16), 0) << WSAGetLastError();
    EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port_, key, 0), port_);
    return s;
  }

  // Sends `count` datagrams to `port` and lets them arrive.
  void SendTo(uint16_t port, int count) {
    sockaddr_in to = Loopback(port);
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(::sendto(sender_, "d", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Posts a receive on `s`; returns WSARecvFrom's answer (0: it found a
  // datagram at once and its completion is queued).
  static int Post(SOCKET s, PendingRecv* recv) {
    *recv = PendingRecv{};
    recv->wb = {sizeof(recv->buf), recv->buf};
    return WSARecvFrom(s, &recv->wb, 1, &recv->bytes, &recv->flags,
                       reinterpret_cast<sockaddr*>(&recv->from), &recv->fromLen, &recv->ov,
                       nullptr);
  }
  static void PostFindingOne(SOCKET s, PendingRecv* recv) { ASSERT_EQ(Post(s, recv), 0); }

  // A fresh socket's first receive waits for the socket's first readiness
  // report; once one has been read, a receive posted with a datagram
  // waiting completes at once.
  void Prime(SOCKET s, ULONG_PTR key) {
    PendingRecv recv;
    Post(s, &recv);
    Dequeued d = Dequeue(port_);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.key, key);
  }

  // Gives the busy socket `busyDatagrams` datagrams and the other one, each
  // after a first one that primes it.
  void Ready(int busyDatagrams) {
    SendTo(busyPort_, busyDatagrams + 1);
    SendTo(otherPort_, 2);
    Prime(busy_, kBusy);
    Prime(other_, kOther);
  }

  // Posts from a thread that handles no completion: the completion joins
  // the queue at the back.
  static void PostFromAnotherThread(SOCKET s, PendingRecv* recv) {
    std::thread([s, recv] { PostFindingOne(s, recv); }).join();
  }

  SOCKET busy_ = INVALID_SOCKET;
  SOCKET other_ = INVALID_SOCKET;
  uint16_t busyPort_ = 0;
  uint16_t otherPort_ = 0;
  int sender_ = -1;
};

// The busy socket's first completion was queued before the other's; each
// time it is handled its receive is posted again and finds the next
// datagram. Those jump the queue kMaxJumps times, then the other socket's
// completion is handed out, then the busy socket's again.
TEST_F(DatagramRunTest, RepostedReadsRunAheadOfTheQueueUpToTheBound) {
  constexpr int kJumps = EpollPort::kMaxJumps;
  constexpr int kBusyDatagrams = kJumps + 4;
  Ready(kBusyDatagrams);
  PendingRecv busyRecv, otherRecv;
  PostFromAnotherThread(busy_, &busyRecv);
  PostFromAnotherThread(other_, &otherRecv);
  std::vector<ULONG_PTR> order;
  int busyPosted = 1;
  for (int n = 0; n < kBusyDatagrams + 1; ++n) {
    Dequeued d = Dequeue(port_);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.bytes, 1u);
    order.push_back(d.key);
    if (d.key == kBusy && busyPosted < kBusyDatagrams) {
      PostFindingOne(busy_, &busyRecv);
      ++busyPosted;
    }
  }
  std::vector<ULONG_PTR> expected(kBusyDatagrams + 1, kBusy);
  expected[1 + kJumps] = kOther;  // the first, then kJumps that jumped
  EXPECT_EQ(order, expected);
}

// With nothing else queued there is nothing to jump: a handler's reposted
// read is simply the next completion, and the bound is not spent on it.
TEST_F(DatagramRunTest, AReadPostedWhileNothingElseIsQueuedSpendsNoJump) {
  constexpr int kRun = EpollPort::kMaxJumps * 2;
  Ready(kRun + 1);
  PendingRecv busyRecv, otherRecv;
  PostFromAnotherThread(busy_, &busyRecv);
  for (int n = 0; n < kRun; ++n) {
    Dequeued d = Dequeue(port_);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.key, kBusy);
    if (n + 1 < kRun) PostFindingOne(busy_, &busyRecv);
  }
  // While the last is handled, the other socket's completion is queued;
  // the busy socket's reposted read still goes ahead of it.
  PostFromAnotherThread(other_, &otherRecv);
  PostFindingOne(busy_, &busyRecv);
  EXPECT_EQ(Dequeue(port_).key, kBusy);
  EXPECT_EQ(Dequeue(port_).key, kOther);
}

}  // namespace
}  // namespace ZelkorTest
