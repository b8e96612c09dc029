// A send that a dequeuing thread makes while it handles a completion, with
// more completions waiting, may be held to leave with the sends of theirs.
// It still reaches its peer within milliseconds however long the thread then
// stays away from the port (inside a callback that works long), and it is
// not lost when its socket and its port close meanwhile.
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "port_fixture.h"
#include "support/socket_calls.h"

namespace ZelkorTest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Far below the time the thread stays away, far above what a loaded machine
// takes to hand a send from one loopback socket to the other.
constexpr milliseconds kBound{50};
constexpr int kAwayMs = 300;

class HeldSendTest : public PortTest {
 protected:
  void SetUp() override {
    PortTest::SetUp();
    Open(2);
  }
  void TearDown() override {
    CloseAll();
    PortTest::TearDown();
  }

  void Open(int count) {
    for (int i = 0; i < count; ++i) {
      int peer = -1;
      sockets_.push_back(Connect(listener_, static_cast<ULONG_PTR>(i), &peer));
      peers_.push_back(peer);
    }
    bufs_.assign(sockets_.size(), std::vector<char>(16));
    recvOv_.assign(sockets_.size(), OVERLAPPED{});
    sendOv_.assign(sockets_.size(), OVERLAPPED{});
  }

  void CloseSockets() {
    for (SOCKET& s : sockets_) {
      if (s != INVALID_SOCKET) closesocket(s);
      s = INVALID_SOCKET;
    }
  }

  void CloseAll() {
    CloseSockets();
    for (int peer : peers_) CloseSocket(peer);
    sockets_.clear();
    peers_.clear();
  }

  // Every socket has a receive posted and its peer's byte waiting, so that
  // the next dequeue finds all their completions at once.
  void ReceiveOnEverySocket() { ReceiveAByteOnEach(sockets_, peers_, bufs_, recvOv_); }

  // A send of `data` (which outlives it) on socket `i`, accepted (done or
  // pending).
  void Send(size_t i, const std::string& data) {
    WSABUF wb = {static_cast<ULONG>(data.size()), const_cast<char*>(data.data())};
    DWORD bytes = 0;
    int r = WSASend(sockets_[i], &wb, 1, &bytes, 0, &sendOv_[i], nullptr);
    ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING) << WSAGetLastError();
  }

  TcpListener listener_;
  std::vector<SOCKET> sockets_;
  std::vector<int> peers_;
  std::vector<std::vector<char>> bufs_;
  std::vector<OVERLAPPED> recvOv_;
  std::vector<OVERLAPPED> sendOv_;
};

struct AwayCase {
  const char* name;
  int handled;  // completions the thread takes before it stays away: the replier's, or one more
};

void PrintTo(const AwayCase& c, std::ostream* os) { *os << c.name; }

class HeldSendAwayTest : public HeldSendTest, public ::testing::WithParamInterface<AwayCase> {};

TEST_P(HeldSendAwayTest, ASendReachesItsPeerWhileTheThreadStaysAway) {
  ReceiveOnEverySocket();
  Dequeued first = Dequeue(port_);
  ASSERT_TRUE(first.ok) << first.error;
  const size_t replier = first.key;
  ASSERT_LT(replier, sockets_.size());
  const std::string reply = "reply";
  Send(replier, reply);
  const Clock::time_point sentAt = Clock::now();
  if (GetParam().handled == 2) {
    Dequeued next = Dequeue(port_);
    ASSERT_TRUE(next.ok) << next.error;
    ASSERT_EQ(next.overlapped, &recvOv_[1 - replier]);
  }
  ASSERT_TRUE(WaitReadable(peers_[replier], Millis(kAwayMs)));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sentAt);
  EXPECT_LT(took, kBound) << took.count() << " us";
  EXPECT_EQ(ReadBytes(peers_[replier], 5), "reply");
  // What is left: the send's completion, and the other receive's if not taken.
  for (int left = 3 - GetParam().handled; left > 0; --left) {
    Dequeued d = Dequeue(port_);
    EXPECT_TRUE(d.ok) << d.error;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldSendAwayTest,
                         ::testing::Values(AwayCase{"InsideItsOwnCompletion", 1},
                                           AwayCase{"InsideTheNextCompletion", 2}),
                         [](const ::testing::TestParamInfo<AwayCase>& c) {
                           return std::string(c.param.name);
                         });

// The thread holds sends on every socket and stays away while another
// thread closes the sockets and the port, in either order, at varying
// moments: while the sends are still held, or while the layer sends them.
// Every send reaches its peer all the same.
TEST_F(HeldSendTest, HeldSendsReachTheirPeersWhileTheirSocketsAndPortClose) {
  constexpr int kRounds = 24;
  constexpr int kSockets = 8;
  CloseAll();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (!port_) port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    ASSERT_NE(port_, nullptr);
    Open(kSockets);
    ReceiveOnEverySocket();
    Dequeued first = Dequeue(port_);
    ASSERT_TRUE(first.ok) << first.error;
    const std::string sent = "sent";
    for (size_t i = 0; i < sockets_.size(); ++i) Send(i, sent);
    const bool portFirst = round % 2 == 0;
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::microseconds((round / 2) * 250));
      if (portFirst) CloseHandle(port_);
      CloseSockets();
      if (!portFirst) CloseHandle(port_);
    });
    closer.join();
    port_ = nullptr;
    for (size_t i = 0; i < peers_.size(); ++i) EXPECT_EQ(ReadBytes(peers_[i], 4), "sent") << i;
    CloseAll();
  }
}

}  // namespace
}  // namespace ZelkorTest
