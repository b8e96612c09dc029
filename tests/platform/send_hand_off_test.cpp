// A dequeuing thread that must send what it holds sends a small batch
// itself, and hands a large one (kHandOffBytes or more) to the layer's
// flusher thread, which sends it at once while the thread goes on with its
// next completion. Either way every byte reaches the peer, in order, and the
// send completes; a socket closed while the flusher sends loses nothing.
#include <sys/socket.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/linux/engine/held_sends.h"
#include "port_fixture.h"
#include "support/loopback.h"
#include "support/socket_calls.h"

namespace ZelkorTest {
namespace {

using Platform::kHandOffBytes;

// Longer than the hold bound (50 us), so that the next hand-out must send
// what is held.
constexpr std::chrono::milliseconds kPastTheBound{2};

// While it lives, the flusher sends only what is handed to it: a send held
// past the bound waits for its thread.
class FlusherTicksOff {
 public:
  FlusherTicksOff() { Platform::SetHeldSendFlusherTicks(false); }
  ~FlusherTicksOff() { Platform::SetHeldSendFlusherTicks(true); }
  FlusherTicksOff(const FlusherTicksOff&) = delete;
  FlusherTicksOff& operator=(const FlusherTicksOff&) = delete;
};

class SendHandOffTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    for (ULONG_PTR key = 0; key < 2; ++key) Open(key);
  }

  // Buffers that take a whole batch at once on both ends, so that every
  // send goes out in the calls the test counts.
  void Open(ULONG_PTR key) {
    int peer = -1;
    sockets_[key] = Connect(listener_, key, &peer);
    peers_[key] = peer;
    const int size = 1 << 20;
    ASSERT_EQ(setsockopt(sockets_[key], SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size),
                         sizeof(size)),
              0);
    ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)), 0);
  }
  void TearDown() override {
    for (SOCKET s : sockets_) {
      if (s != INVALID_SOCKET) closesocket(s);
    }
    for (int peer : peers_) CloseSocket(peer);
    PortTest::TearDown();
  }

  // Both sockets' receives complete together; the thread takes the first
  // and returns its key: a send on that socket is held, the other
  // completion being queued behind it.
  ULONG_PTR HandleOneOfTwo() {
    for (int i = 0; i < 2; ++i) {
      WSABUF wb = {sizeof(recvBuf_[i]), recvBuf_[i]};
      DWORD bytes = 0;
      DWORD flags = 0;
      int r = WSARecv(sockets_[i], &wb, 1, &bytes, &flags, &recvOv_[i], nullptr);
      EXPECT_EQ(r == 0 ? 0 : WSAGetLastError(), WSA_IO_PENDING);
    }
    for (int peer : peers_) EXPECT_EQ(SendSome(peer, "q", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both arrive
    Dequeued first = Dequeue(port_);
    EXPECT_TRUE(first.ok) << first.error;
    return first.key;
  }

  void Send(ULONG_PTR key, const std::string& data) {
    WSABUF wb = {static_cast<ULONG>(data.size()), const_cast<char*>(data.data())};
    DWORD bytes = 0;
    int r = WSASend(sockets_[key], &wb, 1, &bytes, 0, &sendOv_, nullptr);
    ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
  }

  // The thread's next dequeue, past the hold bound: it sends what it held,
  // or hands it over. How many stream send calls it made itself meanwhile.
  uint64_t SendCallsOfTheNextDequeue(ULONG_PTR* key) {
    std::this_thread::sleep_for(kPastTheBound);
    const uint64_t before = Fault::StreamSendCallsOnThisThread();
    Dequeued next = Dequeue(port_);
    EXPECT_TRUE(next.ok) << next.error;
    *key = next.key;
    return Fault::StreamSendCallsOnThisThread() - before;
  }

  FlusherTicksOff ticksOff_;
  TcpListener listener_;
  SOCKET sockets_[2] = {INVALID_SOCKET, INVALID_SOCKET};
  int peers_[2] = {-1, -1};
  char recvBuf_[2][16] = {};
  OVERLAPPED recvOv_[2] = {};
  OVERLAPPED sendOv_ = {};
};

struct BatchCase {
  const char* name;
  size_t bytes;
  bool handedOff;  // whether the flusher, not the thread, makes the call
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class SendHandOffBatchTest : public SendHandOffTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(SendHandOffBatchTest, TheBatchIsSentByTheThreadOrTheFlusherAndArrivesWhole) {
  const ULONG_PTR sender = HandleOneOfTwo();
  ASSERT_LT(sender, 2u);
  const std::string data = SegmentOfSize(7, static_cast<uint32_t>(GetParam().bytes));
  Send(sender, data);
  ULONG_PTR next = 0;
  const uint64_t ownCalls = SendCallsOfTheNextDequeue(&next);
  EXPECT_EQ(next, 1 - sender);
  if (GetParam().handedOff) {
    EXPECT_EQ(ownCalls, 0u);
  } else {
    EXPECT_GE(ownCalls, 1u);
  }
  EXPECT_EQ(ReadBytes(peers_[sender], data.size()), data);
  Dequeued sent = Dequeue(port_);
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.overlapped, &sendOv_);
  EXPECT_EQ(sent.bytes, data.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendHandOffBatchTest,
    ::testing::Values(BatchCase{"SmallBatchByTheThread", 4096, false},
                      BatchCase{"JustBelowTheThresholdByTheThread", kHandOffBytes - 1, false},
                      BatchCase{"AtTheThresholdByTheFlusher", kHandOffBytes, true},
                      BatchCase{"LargeBatchByTheFlusher", 4 * kHandOffBytes, true}),
    [](const ::testing::TestParamInfo<BatchCase>& c) { return std::string(c.param.name); });

// Several sends on one socket count together: four sends of a quarter of
// the threshold are handed over as one batch, and arrive in order.
TEST_F(SendHandOffTest, SendsHeldOnOneSocketCountTogether) {
  const ULONG_PTR sender = HandleOneOfTwo();
  ASSERT_LT(sender, 2u);
  std::vector<std::string> parts;
  std::vector<OVERLAPPED> ovs(4);
  for (uint32_t i = 0; i < 4; ++i) parts.push_back(SegmentOfSize(i, kHandOffBytes / 4));
  for (size_t i = 0; i < parts.size(); ++i) {
    WSABUF wb = {static_cast<ULONG>(parts[i].size()), parts[i].data()};
    DWORD bytes = 0;
    int r = WSASend(sockets_[sender], &wb, 1, &bytes, 0, &ovs[i], nullptr);
    ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
  }
  ULONG_PTR next = 0;
  EXPECT_EQ(SendCallsOfTheNextDequeue(&next), 0u);
  for (const std::string& part : parts) EXPECT_EQ(ReadBytes(peers_[sender], part.size()), part);
  for (size_t i = 0; i < parts.size(); ++i) {
    Dequeued sent = Dequeue(port_);
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.overlapped, &ovs[i]);
  }
}

// The thread closes the socket right after handing its batch over, at
// varying moments of the flusher's send: the peer still gets every byte.
TEST_F(SendHandOffTest, AHandedOffBatchArrivesWholeWhenItsSocketClosesMeanwhile) {
  constexpr int kRounds = 12;
  const std::string data = SegmentOfSize(9, static_cast<uint32_t>(2 * kHandOffBytes));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      for (ULONG_PTR key = 0; key < 2; ++key) {
        if (sockets_[key] != INVALID_SOCKET) closesocket(sockets_[key]);
        CloseSocket(peers_[key]);
      }
      // What the last round left queued (the other socket's and the send's
      // completions, or their aborts) is not looked at.
      while (Dequeue(port_, 0).overlapped) {
      }
      for (ULONG_PTR key = 0; key < 2; ++key) Open(key);
    }
    const ULONG_PTR sender = HandleOneOfTwo();
    ASSERT_LT(sender, 2u);
    Send(sender, data);
    ULONG_PTR next = 0;
    SendCallsOfTheNextDequeue(&next);
    std::this_thread::sleep_for(std::chrono::microseconds(round * 40));
    closesocket(sockets_[sender]);
    sockets_[sender] = INVALID_SOCKET;
    EXPECT_EQ(ReadBytes(peers_[sender], data.size()), data);
  }
}

}  // namespace
}  // namespace ZelkorTest
