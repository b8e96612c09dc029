// The reads of a port's ready sockets, and the sends a dequeuing thread
// holds, are made in batches: through the thread's ring where there is one,
// one by one otherwise. Each case runs both ways, and must see the same. A
// held send waits for no longer, and behind no more completions, than its
// bounds.
#include "platform/linux/engine/io_ring.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/engine/held_sends.h"
#include "port_fixture.h"
#include "support/socket_calls.h"

namespace ZelkorTest {
namespace {

using Platform::IoRing;

constexpr int kSockets = 16;
constexpr int kSentMs = 20;  // a send made is on its loopback peer's side by then

struct Way {
  const char* name;
  bool ring;
};

void PrintTo(const Way& way, std::ostream* os) { *os << way.name; }

class SocketBatchTest : public PortTest, public ::testing::WithParamInterface<Way> {
 protected:
  void SetUp() override {
    allowedBefore_ = IoRing::Available();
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
    for (SOCKET s : sockets_) {
      if (s != INVALID_SOCKET) closesocket(s);
    }
    for (int peer : peers_) CloseSocket(peer);
    PortTest::TearDown();
    IoRing::SetAllowed(allowedBefore_);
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

  TcpListener listener_;
  std::vector<SOCKET> sockets_;
  std::vector<int> peers_;
  uint64_t callsBefore_ = 0;
  bool allowedBefore_ = true;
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

// Several threads dequeue from one port, so that one thread's batch may
// find a socket that another's holds. Each connection plays ping-pong with
// an echoing peer; every echo must come back whole and in order, and every
// operation completes once (each record is freed by its completion).
TEST_P(SocketBatchTest, SeveralDequeuingThreadsShareTheSocketsWithoutLosingAByte) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 200;
  constexpr size_t kMessage = 100;
  struct Op {
    OVERLAPPED ov = {};  // first: the dequeued pointer is the record
    int conn = 0;
    bool recv = false;
    std::string buf;
  };
  struct Conn {
    std::mutex mutex;
    int round = 0;     // messages sent
    std::string got;   // echoed bytes not yet matched to a message
    bool done = false;
  };
  std::vector<Conn> conns(kSockets);
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
  auto message = [](int conn, int round) {
    return Pattern(kMessage, static_cast<unsigned>(conn * 1000 + round));
  };
  // Called with the connection's mutex held.
  auto issue = [&](int conn, bool recv, const std::string& data) {
    Op* op = new Op;
    op->conn = conn;
    op->recv = recv;
    op->buf = recv ? std::string(kMessage, '\0') : data;
    WSABUF wb = {static_cast<ULONG>(op->buf.size()), op->buf.data()};
    DWORD bytes = 0;
    DWORD flags = 0;
    SOCKET s = sockets_[static_cast<size_t>(conn)];
    int r = recv ? WSARecv(s, &wb, 1, &bytes, &flags, &op->ov, nullptr)
                 : WSASend(s, &wb, 1, &bytes, 0, &op->ov, nullptr);
    if (r != 0 && WSAGetLastError() != WSA_IO_PENDING) {
      delete op;
      ++failures;
    }
  };
  // This thread dequeued the connects: it handles nothing now, so that its
  // first sends go out at once rather than wait for its next dequeue.
  ASSERT_EQ(Dequeue(port_, 0).error, static_cast<DWORD>(WAIT_TIMEOUT));
  std::vector<std::thread> echoes;
  for (int peer : peers_) echoes.emplace_back(EchoUntilEnd, peer);
  for (int i = 0; i < kSockets; ++i) {
    std::lock_guard<std::mutex> lock(conns[static_cast<size_t>(i)].mutex);
    issue(i, true, {});
    issue(i, false, message(i, 0));
    conns[static_cast<size_t>(i)].round = 1;
  }
  auto dequeuer = [&] {
    while (finished.load() < kSockets && failures.load() == 0) {
      Dequeued d = Dequeue(port_, 50);
      if (!d.overlapped) continue;
      std::unique_ptr<Op> op(reinterpret_cast<Op*>(d.overlapped));
      if (!d.ok) {
        ++failures;
        continue;
      }
      if (!op->recv) continue;
      Conn& c = conns[static_cast<size_t>(op->conn)];
      std::lock_guard<std::mutex> lock(c.mutex);
      c.got.append(op->buf.data(), d.bytes);
      while (c.got.size() >= kMessage && !c.done) {
        const int echoed = c.round - static_cast<int>(c.got.size() / kMessage);
        if (c.got.compare(0, kMessage, message(op->conn, echoed)) != 0) ++failures;
        c.got.erase(0, kMessage);
        if (c.round == kRounds) {
          c.done = true;
          ++finished;
        } else {
          issue(op->conn, false, message(op->conn, c.round++));
        }
      }
      if (!c.done) issue(op->conn, true, {});
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(dequeuer);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(finished.load(), kSockets);
  for (SOCKET& s : sockets_) {
    closesocket(s);  // ends the peers' echo
    s = INVALID_SOCKET;
  }
  for (std::thread& t : echoes) t.join();
  ExpectTheWayTaken();
}

// Sockets 0 and 1 each have one receive posted and a byte waiting; the
// dequeuing thread takes the first completion and replies on its socket
// while the other waits: the reply is held.
class HeldReplyBatchTest : public SocketBatchTest {
 protected:
  // Which socket replied.
  size_t TakeFirstAndReply() {
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(Recv(static_cast<int>(i), bufs_[i], &recvOv_[i]), WSA_IO_PENDING);
      EXPECT_EQ(::send(peers_[i], "q", 1, 0), 1);
    }
    Dequeued first = Dequeue(port_);
    EXPECT_TRUE(first.ok) << first.error;
    const size_t replier = first.key < 2 ? first.key : 0;
    EXPECT_EQ(first.overlapped, &recvOv_[replier]);
    EXPECT_EQ(Send(static_cast<int>(replier), reply_, &sendOv_), WSA_IO_PENDING);
    return replier;
  }

  // The other receive's completion and the reply's, in any order.
  void TakeTheRest(int left) {
    for (; left > 0; --left) {
      Dequeued d = Dequeue(port_);
      EXPECT_TRUE(d.ok) << d.error;
    }
  }

  std::vector<std::vector<char>> bufs_ = std::vector<std::vector<char>>(2, std::vector<char>(16));
  OVERLAPPED recvOv_[2] = {};
  const std::string reply_ = "reply";  // sent from here: it outlives the send
  OVERLAPPED sendOv_ = {};
};

// Held for longer than the bound (and the flusher kept away), the reply
// leaves before the next completion is handed out, though one more waits.
TEST_P(HeldReplyBatchTest, AReplyHeldTooLongLeavesBeforeTheNextCompletion) {
  FlusherOff off;
  const size_t replier = TakeFirstAndReply();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(WaitReadable(peers_[replier], Millis(0))) << "held, and nothing else sends it";
  Dequeued next = Dequeue(port_);
  EXPECT_EQ(next.overlapped, &recvOv_[1 - replier]);
  EXPECT_TRUE(WaitReadable(peers_[replier], Millis(kSentMs)));
  EXPECT_EQ(ReadBytes(peers_[replier], 5), "reply");
  TakeTheRest(1);
}

// A thread that ends while it holds sends (the flusher kept away) lets them go.
TEST_P(HeldReplyBatchTest, AThreadThatEndsHoldingAReplyLetsItGo) {
  FlusherOff off;
  size_t replier = 0;
  std::thread holder([&] { replier = TakeFirstAndReply(); });
  holder.join();
  EXPECT_TRUE(WaitReadable(peers_[replier], Millis(kSentMs)));
  EXPECT_EQ(ReadBytes(peers_[replier], 5), "reply");
  TakeTheRest(2);
}

// However fast the completions behind it are handled, a held send waits
// behind no more than its bound of them (the flusher kept away).
TEST_P(SocketBatchTest, AHeldSendWaitsBehindABoundedNumberOfCompletions) {
  FlusherOff off;
  constexpr int kWaiting = Platform::kMaxHeldCompletions + 36;
  std::vector<std::vector<char>> bufs(kWaiting, std::vector<char>(1));
  std::vector<OVERLAPPED> ov(kWaiting);
  for (int i = 0; i < kWaiting; ++i)
    ASSERT_EQ(Recv(0, bufs[static_cast<size_t>(i)], &ov[static_cast<size_t>(i)]), WSA_IO_PENDING);
  const std::string data = Pattern(kWaiting, 5);
  ASSERT_EQ(::send(peers_[0], data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(Dequeue(port_).overlapped, &ov[0]);
  OVERLAPPED sendOv = {};
  const std::string reply = "reply";
  ASSERT_EQ(Send(1, reply, &sendOv), WSA_IO_PENDING);
  for (int n = 1; n <= Platform::kMaxHeldCompletions; ++n)
    ASSERT_EQ(Dequeue(port_).overlapped, &ov[static_cast<size_t>(n)]) << n;
  EXPECT_TRUE(WaitReadable(peers_[1], Millis(kSentMs)));
  EXPECT_EQ(ReadBytes(peers_[1], 5), "reply");
  bool sendDone = false;
  for (int left = kWaiting - Platform::kMaxHeldCompletions; left > 0; --left) {
    Dequeued d = Dequeue(port_);
    ASSERT_TRUE(d.ok) << d.error;
    sendDone = sendDone || d.overlapped == &sendOv;
  }
  EXPECT_TRUE(sendDone);
}

INSTANTIATE_TEST_SUITE_P(Ways, HeldReplyBatchTest,
                         ::testing::Values(Way{"Ring", true}, Way{"OneByOne", false}),
                         [](const ::testing::TestParamInfo<Way>& way) {
                           return std::string(way.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Ways, SocketBatchTest,
                         ::testing::Values(Way{"Ring", true}, Way{"OneByOne", false}),
                         [](const ::testing::TestParamInfo<Way>& way) {
                           return std::string(way.param.name);
                         });

}  // namespace
}  // namespace ZelkorTest
