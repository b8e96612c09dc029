// A dequeuing thread that must send what it holds sends a small batch
// itself, and hands a large one (kHandOffBytes or more, or kHandOffSends
// sends or more at two or more per socket) to the layer's flusher thread,
// which sends it at once while the thread goes on with its next completion.
// A batch on kSplitSockets sockets or more that it would send itself it
// shares: it sends the first half of the sockets, the flusher the rest.
// Either way every byte reaches its peer, in order, and every send
// completes; a socket closed while the flusher sends loses nothing.
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/linux/engine/held_sends.h"  // kHandOffBytes, kHandOffSends, kSplitSockets
#include "port_fixture.h"
#include "support/loopback.h"
#include "support/socket_calls.h"

namespace ZelkorTest {
namespace {

using Platform::kHandOffBytes;
using Platform::kHandOffSends;
constexpr size_t kSplitSockets = Platform::kSplitSockets;

// Longer than the hold bound (50 us), so that the next hand-out must send
// what is held.
constexpr std::chrono::milliseconds kPastTheBound{2};

class SendHandOffTest : public PortTest {
 protected:
  void TearDown() override {
    CloseAll();
    PortTest::TearDown();
  }

  // `count` connected sockets under keys 0..count-1, with buffers that take
  // a whole batch at once on both ends, so that every send goes out in the
  // calls the test counts.
  void Open(size_t count) {
    for (size_t key = 0; key < count; ++key) {
      int peer = -1;
      sockets_.push_back(Connect(listener_, key, &peer));
      peers_.push_back(peer);
      const int size = 1 << 20;
      ASSERT_EQ(setsockopt(sockets_[key], SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size),
                           sizeof(size)),
                0);
      ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)), 0);
    }
    recvBuf_.assign(count, std::vector<char>(16));
    recvOv_.assign(count, OVERLAPPED{});
  }

  void CloseAll() {
    for (SOCKET s : sockets_) {
      if (s != INVALID_SOCKET) closesocket(s);
    }
    for (int peer : peers_) CloseSocket(peer);
    sockets_.clear();
    peers_.clear();
    sendOv_.clear();
  }

  // Every socket's receive completes; the thread takes the first and
  // returns its key: sends made now are held, the other completions being
  // queued behind it.
  ULONG_PTR HandleOneOfAll() {
    ReceiveAByteOnEach(sockets_, peers_, recvBuf_, recvOv_);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all arrive
    Dequeued first = Dequeue(port_);
    EXPECT_TRUE(first.ok) << first.error;
    return first.key;
  }

  // A send of `data` (which outlives it) on socket `key`, accepted.
  void Send(size_t key, const std::string& data) {
    sendOv_.emplace_back();
    WSABUF wb = {static_cast<ULONG>(data.size()), const_cast<char*>(data.data())};
    DWORD bytes = 0;
    int r = WSASend(sockets_[key], &wb, 1, &bytes, 0, &sendOv_.back(), nullptr);
    ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
  }

  // The thread's next dequeue, past the hold bound: it sends what it held,
  // or hands it over. How many stream send calls it made itself meanwhile.
  uint64_t SendCallsOfTheNextDequeue() {
    std::this_thread::sleep_for(kPastTheBound);
    const uint64_t before = Fault::StreamSendCallsOnThisThread();
    Dequeued next = Dequeue(port_);
    EXPECT_TRUE(next.ok) << next.error;
    EXPECT_NE(next.overlapped, nullptr);
    return Fault::StreamSendCallsOnThisThread() - before;
  }

  // Dequeues until every send made has completed whole.
  void ExpectEverySendCompleted(const std::vector<size_t>& sizes) {
    std::map<const OVERLAPPED*, size_t> left;  // send -> its size
    for (size_t i = 0; i < sendOv_.size(); ++i) left[&sendOv_[i]] = sizes[i];
    while (!left.empty()) {
      Dequeued d = Dequeue(port_);
      ASSERT_NE(d.overlapped, nullptr) << "a send did not complete";
      auto it = left.find(d.overlapped);
      if (it == left.end()) continue;  // another socket's receive
      EXPECT_TRUE(d.ok) << d.error;
      EXPECT_EQ(d.bytes, it->second);
      left.erase(it);
    }
  }

  FlusherTicksOff ticksOff_;
  TcpListener listener_;
  std::vector<SOCKET> sockets_;
  std::vector<int> peers_;
  std::vector<std::vector<char>> recvBuf_;
  std::vector<OVERLAPPED> recvOv_;
  std::deque<OVERLAPPED> sendOv_;  // stable addresses
};

// Who makes a batch's send calls.
enum class Sender { kThread, kFlusher, kBoth };

struct BatchCase {
  const char* name;
  size_t sockets;         // sockets sent on, the handled one first
  size_t sendsPerSocket;
  size_t bytesPerSend;
  Sender sender;
  bool flusherOff = false;  // the flusher takes nothing: the thread must send all
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class SendHandOffBatchTest : public SendHandOffTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(SendHandOffBatchTest, TheBatchIsSentByTheThreadOrTheFlusherAndArrivesWhole) {
  const BatchCase& c = GetParam();
  std::optional<FlusherOff> off;
  if (c.flusherOff) off.emplace();
  Open(c.sockets + 1);  // one more, whose receive completion is queued behind
  const ULONG_PTR handled = HandleOneOfAll();
  ASSERT_LT(handled, sockets_.size());
  std::vector<size_t> targets = {handled};
  for (size_t key = 0; targets.size() < c.sockets; ++key) {
    if (key != handled) targets.push_back(key);
  }
  std::vector<std::string> data;  // per send, in order
  std::vector<size_t> sizes;
  for (size_t t = 0; t < targets.size(); ++t) {
    for (size_t n = 0; n < c.sendsPerSocket; ++n) {
      data.push_back(SegmentOfSize(static_cast<uint32_t>(n), static_cast<uint32_t>(c.bytesPerSend)));
      sizes.push_back(c.bytesPerSend);
    }
  }
  // `data` is complete before any send is made: its strings do not move.
  for (size_t t = 0, i = 0; t < targets.size(); ++t) {
    for (size_t n = 0; n < c.sendsPerSocket; ++n, ++i) Send(targets[t], data[i]);
  }
  const uint64_t allBefore = Fault::StreamSendCalls();
  const uint64_t ownCalls = SendCallsOfTheNextDequeue();
  for (size_t t = 0, i = 0; t < targets.size(); ++t) {
    std::string expected;
    for (size_t n = 0; n < c.sendsPerSocket; ++n, ++i) expected += data[i];
    EXPECT_EQ(ReadBytes(peers_[targets[t]], expected.size()), expected) << "socket " << targets[t];
  }
  switch (c.sender) {
    case Sender::kThread:
      EXPECT_GE(ownCalls, 1u);
      EXPECT_EQ(Fault::StreamSendCalls() - allBefore, ownCalls) << "the flusher made calls";
      break;
    case Sender::kFlusher:
      EXPECT_EQ(ownCalls, 0u);
      break;
    case Sender::kBoth:
      // One call per socket (the buffers take each whole): the first half
      // by the thread, the rest, all read by now, by the flusher.
      EXPECT_EQ(ownCalls, c.sockets / 2);
      EXPECT_EQ(Fault::StreamSendCalls() - allBefore, c.sockets);
      break;
  }
  ExpectEverySendCompleted(sizes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendHandOffBatchTest,
    ::testing::Values(
        BatchCase{"SmallBatchByTheThread", 1, 1, 4096, Sender::kThread},
        BatchCase{"JustBelowTheBytesByTheThread", 1, 1, kHandOffBytes - 1, Sender::kThread},
        BatchCase{"AtTheBytesByTheFlusher", 1, 1, kHandOffBytes, Sender::kFlusher},
        BatchCase{"LargeBatchByTheFlusher", 1, 1, 4 * kHandOffBytes, Sender::kFlusher},
        BatchCase{"SendsOfOneSocketCountTogether", 1, 4, kHandOffBytes / 4, Sender::kFlusher},
        BatchCase{"ManySmallSendsOnOneSocketByTheFlusher", 1, kHandOffSends, 100, Sender::kFlusher},
        BatchCase{"OneFewerSmallSendByTheThread", 1, kHandOffSends - 1, 100, Sender::kThread},
        BatchCase{"TwoSmallSendsPerSocketByTheFlusher", kHandOffSends / 2, 2, 100, Sender::kFlusher},
        BatchCase{"RepliesOnOneFewerThanTheSplitByTheThread", kSplitSockets - 1, 1, 100, Sender::kThread},
        BatchCase{"RepliesOnTheSplitSharedWithTheFlusher", kSplitSockets, 1, 100, Sender::kBoth},
        BatchCase{"RepliesOnAnOddCountSharedWithTheFlusher", kSplitSockets + 1, 1, 100, Sender::kBoth},
        BatchCase{"OneReplyOnEachOfManySocketsShared", kHandOffSends, 1, 100, Sender::kBoth},
        BatchCase{"LargeBatchByTheThreadWhenTheFlusherTakesNothing", 1, 1, 4 * kHandOffBytes, Sender::kThread, true},
        BatchCase{"RepliesOnManySocketsByTheThreadWhenTheFlusherTakesNothing", kHandOffSends, 1, 100, Sender::kThread,
                  true}),
    [](const ::testing::TestParamInfo<BatchCase>& c) { return std::string(c.param.name); });

// Handles no socket table gives out (their low bits are set): a list may
// note them, and sending them finds no socket.
constexpr uint64_t kNoSocketA = 1;
constexpr uint64_t kNoSocketB = 3;

// The flusher's look can empty a thread's list between the thread's check
// that it holds sends and its hand-over. The next sockets the thread holds
// start a list of their own, which the thread sends itself when they are
// due, not one the flusher is thought to have.
TEST_F(SendHandOffTest, AListTakenJustBeforeItsHandOverIsHeldAfreshByTheNextNote) {
  Platform::HeldList* list = Platform::HeldList::ForThread();
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(list->Note(kNoSocketA));
  for (uint32_t i = 0; i < kHandOffSends; ++i) list->AddSend(100);
  list->SendAll();  // as the flusher's look would: nothing is noted now
  list->SendAllOrHandOff();
  ASSERT_TRUE(list->Note(kNoSocketB));
  EXPECT_TRUE(list->Holding());
  list->SendAll();
  EXPECT_FALSE(list->HoldingAny());
}

// The thread closes the socket right after handing its batch over, at
// varying moments of the flusher's send: the peer still gets every byte.
TEST_F(SendHandOffTest, AHandedOffBatchArrivesWholeWhenItsSocketClosesMeanwhile) {
  constexpr int kRounds = 12;
  const std::string data = SegmentOfSize(9, static_cast<uint32_t>(8 * kHandOffBytes));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    CloseAll();
    // What the last round left queued (the other socket's and the send's
    // completions, or their aborts) is not looked at.
    while (Dequeue(port_, 0).overlapped) {
    }
    Open(2);
    const ULONG_PTR sender = HandleOneOfAll();
    ASSERT_LT(sender, 2u);
    Send(sender, data);
    SendCallsOfTheNextDequeue();
    std::this_thread::sleep_for(std::chrono::microseconds(round * 40));
    closesocket(sockets_[sender]);
    sockets_[sender] = INVALID_SOCKET;
    EXPECT_EQ(ReadBytes(peers_[sender], data.size()), data);
  }
}

}  // namespace
}  // namespace ZelkorTest
