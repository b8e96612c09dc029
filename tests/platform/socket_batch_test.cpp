// The reads of a port's ready sockets, and the sends a dequeuing thread
// holds, are made in batches: through the thread's ring where there is one,
// one by one otherwise. Each case runs both ways, and must see the same.
#include "platform/linux/io_ring.h"

#include <sys/socket.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "support/peer_net.h"

namespace Zelkor {
namespace Test {
namespace {

using Platform::IoRing;

constexpr int kSockets = 16;

struct Way {
  const char* name;
  bool ring;
};

void PrintTo(const Way& way, std::ostream* os) { *os << way.name; }

class SocketBatchTest : public PortTest, public ::testing::WithParamInterface<Way> {
 protected:
  void SetUp() override {
    IoRing::SetAllowed(GetParam().ring);
    PortTest::SetUp();
    for (int i = 0; i < kSockets; ++i) {
      int peer = -1;
      sockets_.push_back(Connect(listener_, static_cast<ULONG_PTR>(i), &peer));
      peers_.push_back(peer);
    }
    callsBefore_ = IoRing::CallsMade();
  }
  void TearDown() override {
    for (SOCKET s : sockets_) closesocket(s);
    for (int peer : peers_) PeerNet::Close(peer);
    PortTest::TearDown();
    IoRing::SetAllowed(true);
  }

  int Recv(int i, std::vector<char>& buf, OVERLAPPED* ov) {
    WSABUF wb = {static_cast<ULONG>(buf.size()), buf.data()};
    DWORD flags = 0;
    DWORD bytes = 0;
    int r = WSARecv(sockets_[static_cast<size_t>(i)], &wb, 1, &bytes, &flags, ov, nullptr);
    return r == 0 ? 0 : WSAGetLastError();
  }

  int Send(int i, const std::string& data, OVERLAPPED* ov) {
    WSABUF wb = {static_cast<ULONG>(data.size()), const_cast<char*>(data.data())};
    DWORD bytes = 0;
    int r = WSASend(sockets_[static_cast<size_t>(i)], &wb, 1, &bytes, 0, ov, nullptr);
    return r == 0 ? 0 : WSAGetLastError();
  }

  // Whether calls went through a ring since SetUp, as this case's way says.
  void ExpectTheWayTaken() {
    if (GetParam().ring) {
      EXPECT_GT(IoRing::CallsMade(), callsBefore_);
    } else {
      EXPECT_EQ(IoRing::CallsMade(), callsBefore_);
    }
  }

  Listener listener_;
  std::vector<SOCKET> sockets_;
  std::vector<int> peers_;
  uint64_t callsBefore_ = 0;
};

// Every socket has two receives posted; its peer writes more than the first
// takes, so the second is read after the batch, one by one. Completions of
// one socket keep their order, and each gets its own bytes.
TEST_P(SocketBatchTest, ReadyReadsEachGetTheirSocketsBytesInOrder) {
  constexpr size_t kFirst = 100;
  constexpr size_t kWritten = 150;
  std::vector<std::vector<char>> first(kSockets, std::vector<char>(kFirst));
  std::vector<std::vector<char>> second(kSockets, std::vector<char>(kFirst));
  std::vector<OVERLAPPED> ov(2 * kSockets);
  for (int i = 0; i < kSockets; ++i) {
    ASSERT_EQ(Recv(i, first[static_cast<size_t>(i)], &ov[2 * static_cast<size_t>(i)]),
              WSA_IO_PENDING);
    ASSERT_EQ(Recv(i, second[static_cast<size_t>(i)], &ov[2 * static_cast<size_t>(i) + 1]),
              WSA_IO_PENDING);
  }
  for (int i = 0; i < kSockets; ++i) {
    std::string data = Pattern(kWritten, static_cast<unsigned>(i));
    ASSERT_EQ(::send(peers_[static_cast<size_t>(i)], data.data(), data.size(), 0),
              static_cast<ssize_t>(kWritten));
  }
  std::map<ULONG_PTR, std::string> got;
  for (int n = 0; n < 2 * kSockets; ++n) {
    Dequeued d = Dequeue(port_);
    ASSERT_TRUE(d.ok) << d.error;
    const size_t i = d.key;
    ASSERT_LT(i, static_cast<size_t>(kSockets));
    const bool isFirst = got[d.key].empty();
    ASSERT_EQ(d.overlapped, &ov[2 * i + (isFirst ? 0 : 1)]) << "socket " << i;
    got[d.key].append((isFirst ? first : second)[i].data(), d.bytes);
  }
  for (int i = 0; i < kSockets; ++i)
    EXPECT_EQ(got[static_cast<ULONG_PTR>(i)], Pattern(kWritten, static_cast<unsigned>(i))) << i;
  ExpectTheWayTaken();
}

// A reset found by a batched read fails that receive alone, and stays: the
// socket's next receive is refused with it.
TEST_P(SocketBatchTest, AResetReadInTheBatchFailsOnlyItsSocket) {
  constexpr int kReset = 5;
  std::vector<std::vector<char>> bufs(kSockets, std::vector<char>(64));
  std::vector<OVERLAPPED> ov(kSockets);
  for (int i = 0; i < kSockets; ++i)
    ASSERT_EQ(Recv(i, bufs[static_cast<size_t>(i)], &ov[static_cast<size_t>(i)]), WSA_IO_PENDING);
  for (int i = 0; i < kSockets; ++i) {
    if (i == kReset) {
      ResetAndClose(peers_[kReset]);
      peers_[kReset] = -1;
    } else {
      ASSERT_EQ(::send(peers_[static_cast<size_t>(i)], "hello", 5, 0), 5);
    }
  }
  for (int n = 0; n < kSockets; ++n) {
    Dequeued d = Dequeue(port_);
    ASSERT_LT(d.key, static_cast<ULONG_PTR>(kSockets));
    EXPECT_EQ(d.overlapped, &ov[d.key]);
    if (d.key == kReset) {
      EXPECT_FALSE(d.ok);
      EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_NETNAME_DELETED));
    } else {
      EXPECT_TRUE(d.ok) << d.key << ": " << d.error;
      EXPECT_EQ(std::string(bufs[d.key].data(), d.bytes), "hello");
    }
  }
  OVERLAPPED again = {};
  EXPECT_EQ(Recv(kReset, bufs[0], &again), WSAECONNRESET);
  ExpectTheWayTaken();
}

// Sends issued while more completions wait are held, then made in one
// batch. With a small send buffer each batched write takes only part of
// its message; the rest goes out as the peer reads, and each send completes
// once, with its whole length, the bytes intact.
TEST_P(SocketBatchTest, HeldSendsTooLargeForTheSocketStillGoOutWhole) {
  constexpr size_t kSize = 256 * 1024;
  for (int i = 0; i < kSockets; ++i) {
    int small = 8 * 1024;
    ASSERT_EQ(setsockopt(sockets_[static_cast<size_t>(i)], SOL_SOCKET, SO_SNDBUF,
                         reinterpret_cast<const char*>(&small), sizeof(small)),
              0);
  }
  std::vector<std::string> data;
  for (int i = 0; i < kSockets; ++i) data.push_back(Pattern(kSize, 100u + static_cast<unsigned>(i)));
  OVERLAPPED posted[2] = {};
  for (OVERLAPPED& p : posted) ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 999, &p));
  // While the first posted completion is handled, the second waits: the
  // sends are held, and go out before the second is handed out.
  Dequeued d = Dequeue(port_);
  ASSERT_EQ(d.overlapped, &posted[0]);
  std::vector<OVERLAPPED> ov(kSockets);
  for (int i = 0; i < kSockets; ++i)
    ASSERT_EQ(Send(i, data[static_cast<size_t>(i)], &ov[static_cast<size_t>(i)]), WSA_IO_PENDING);
  std::vector<std::string> read(kSockets);
  std::thread reader([&] {
    for (int i = 0; i < kSockets; ++i)
      read[static_cast<size_t>(i)] = ReadBytes(peers_[static_cast<size_t>(i)], kSize);
  });
  int sends = 0;
  bool secondPosted = false;
  for (int n = 0; n < kSockets + 1; ++n) {
    Dequeued done = Dequeue(port_);
    ASSERT_TRUE(done.ok) << done.error;
    if (done.overlapped == &posted[1]) {
      secondPosted = true;
      continue;
    }
    ASSERT_LT(done.key, static_cast<ULONG_PTR>(kSockets));
    EXPECT_EQ(done.overlapped, &ov[done.key]);
    EXPECT_EQ(done.bytes, kSize);
    ++sends;
  }
  reader.join();
  EXPECT_TRUE(secondPosted);
  EXPECT_EQ(sends, kSockets);
  for (int i = 0; i < kSockets; ++i)
    EXPECT_TRUE(read[static_cast<size_t>(i)] == data[static_cast<size_t>(i)]) << "socket " << i;
  ExpectTheWayTaken();
}

INSTANTIATE_TEST_SUITE_P(Ways, SocketBatchTest,
                         ::testing::Values(Way{"Ring", true}, Way{"OneByOne", false}),
                         [](const ::testing::TestParamInfo<Way>& way) {
                           return std::string(way.param.name);
                         });

}  // namespace
}  // namespace Test
}  // namespace Zelkor
