// UDP connections over loopback: set-up, destinations of sends, the sender's
// address on receive, empty and oversized datagrams, the receive retry
// budget, and close.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "conn/conn.h"
#include "conn/conn_mgr.h"
#include "core/library.h"
#include "platform/fault.h"
#include "support/host_fixture.h"
#include "support/loopback.h"

namespace ZelkorTest {
namespace {

using Zelkor::EV_CONNECTED;
using Zelkor::EV_DATA;
using Zelkor::EV_ERROR;

class UdpConnTest : public HostFixture {
 protected:
  // A connected UDP connection whose default peer is peer_; learns its port.
  void Open() {
    id_ = ConnectUdp(peer_.Port());
    ASSERT_NE(id_, 0u) << logger_.Dump();
    ASSERT_EQ(SendBytes(id_, "hello"), 0);
    std::string got;
    ASSERT_TRUE(peer_.Recv(&got, &localPort_));
    ASSERT_EQ(got, "hello");
  }
  // Each receive takes 0x8000 bytes: a datagram of that size arrives whole,
  // one a byte larger is cut and dropped. After Open().
  void ExpectReceivesOf0x8000() {
    ASSERT_TRUE(peer_.SendTo(localPort_, std::string(0x8000, 'w')));
    ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA)) << logger_.Dump();
    EXPECT_EQ(handler_.For(id_).back().data, std::string(0x8000, 'w'));
    ASSERT_TRUE(peer_.SendTo(localPort_, std::string(0x8001, 'x')));
    EXPECT_TRUE(logger_.WaitFor("drop oversized datagram, connId " + Id(id_) +
                                ", from 127.0.0.1:" + Id(peer_.Port())))
        << logger_.Dump();
  }

  UdpPeer peer_;
  uint32_t id_ = 0;
  uint16_t localPort_ = 0;
};

TEST_F(UdpConnTest, SetUpRaisesConnectedAndFixesTheReceiveSize) {
  Open();
  EXPECT_TRUE(handler_.WaitFor(id_, EV_CONNECTED)) << logger_.Dump();
  EXPECT_TRUE(logger_.Has("on net event, connId " + Id(id_) + " event 0 val 0"));
  ExpectReceivesOf0x8000();
}

TEST_F(UdpConnTest, MaxMessageSizeQueryFailureOnlyLogs) {
#if !ZELKOR_HAVE_FAULTS
  GTEST_SKIP() << "needs the fault seam";
#else
  Zelkor::Fault::Arm(Zelkor::Fault::Point::GetSockOpt, 10042);
  Open();
  EXPECT_TRUE(logger_.Has("failed to get max msg size, connId " + Id(id_) + ", error 10042"));
  EXPECT_TRUE(handler_.WaitFor(id_, EV_CONNECTED));
  ExpectReceivesOf0x8000();
#endif
}

// Failures of the optional socket settings are logged and otherwise ignored.
struct SettingCase {
  const char* name;
  Zelkor::Fault::Point point;
  int times;
  std::vector<const char*> lines;  // prefixes, followed by "<id>, error 10022"
};
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class UdpSettingTest : public UdpConnTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(UdpSettingTest, SettingFailureOnlyLogs) {
#if !ZELKOR_HAVE_FAULTS
  GTEST_SKIP() << "needs the fault seam";
#else
  Zelkor::Fault::Arm(GetParam().point, 10022, GetParam().times);
  Open();
  for (const char* line : GetParam().lines)
    EXPECT_TRUE(logger_.Has(line + Id(id_) + ", error 10022")) << line << "\n" << logger_.Dump();
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Seams, UdpSettingTest,
    ::testing::Values(SettingCase{"ConnReset", Zelkor::Fault::Point::UdpConnReset, 1,
                                  {"failed to disable SIO_UDP_CONNRESET, connId "}},
                      SettingCase{"Buffers", Zelkor::Fault::Point::SetSockOpt, 2,
                                  {"failed to set recv buf, connId ",
                                   "failed to set send buf, connId "}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(UdpConnTest, FailedReadyPostIsASocketError) {
#if !ZELKOR_HAVE_FAULTS
  GTEST_SKIP() << "needs the fault seam";
#else
  int id = CreateUdp(peer_.Port());
  ASSERT_GT(id, 0);
  id_ = static_cast<uint32_t>(id);
  Zelkor::Fault::Arm(Zelkor::Fault::Point::PostCompletion, 1450);
  EXPECT_EQ(Zelkor::ConnConnect(id_), Zelkor::ERR_SOCKET);
  EXPECT_TRUE(logger_.Has("failed to post queued completion status, connId " + Id(id_) +
                          ", error 1450"))
      << logger_.Dump();
#endif
}

TEST_F(UdpConnTest, SendGoesToDefaultPeerOrToThePacketsAddress) {
  Open();
  UdpPeer other;
  Zelkor::Packet* packet = MakePacket("to other");
  packet->addr.sin_family = AF_INET;
  packet->addr.sin_port = htons(other.Port());
  packet->addr.sin_addr.s_addr = LoopbackIp();
  ASSERT_EQ(Zelkor::ConnSend(id_, packet), 0);
  Zelkor::PacketRelease(packet);
  ASSERT_EQ(SendBytes(id_, "to default"), 0);

  std::string got;
  uint16_t from = 0;
  ASSERT_TRUE(other.Recv(&got, &from));
  EXPECT_EQ(got, "to other");
  EXPECT_EQ(from, localPort_);
  ASSERT_TRUE(peer_.Recv(&got, &from));
  EXPECT_EQ(got, "to default");
}

TEST_F(UdpConnTest, ConnectionWithoutDefaultPeerSendsToNamedAddresses) {
  int id = CreateUdp(0);
  ASSERT_GT(id, 0);
  id_ = static_cast<uint32_t>(id);
  ASSERT_EQ(Zelkor::ConnConnect(id_), 0);
  ASSERT_TRUE(handler_.WaitFor(id_, EV_CONNECTED));
  Zelkor::Packet* packet = MakePacket("named");
  packet->addr.sin_family = AF_INET;
  packet->addr.sin_port = htons(peer_.Port());
  packet->addr.sin_addr.s_addr = LoopbackIp();
  ASSERT_EQ(Zelkor::ConnSend(id_, packet), 0);
  Zelkor::PacketRelease(packet);
  std::string got;
  ASSERT_TRUE(peer_.Recv(&got, nullptr));
  EXPECT_EQ(got, "named");
}

TEST_F(UdpConnTest, EachDatagramArrivesWithItsSender) {
  Open();
  UdpPeer other;
  ASSERT_TRUE(peer_.SendTo(localPort_, "from peer"));
  ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA));
  ASSERT_TRUE(other.SendTo(localPort_, std::string(3000, 'z')));
  ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA, 2));
  std::vector<RecordedEvent> data;
  for (const RecordedEvent& e : handler_.For(id_))
    if (e.event == EV_DATA) data.push_back(e);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].data, "from peer");
  EXPECT_EQ(data[0].port, peer_.Port());
  EXPECT_EQ(data[0].ip, ntohl(LoopbackIp()));
  EXPECT_EQ(data[1].data, std::string(3000, 'z'));
  EXPECT_EQ(data[1].port, other.Port());
  EXPECT_LT(logger_.FindPrefix("on net event, connId " + Id(id_) + " event 1 "), 0);
}

// The retry budget of failed datagram receives, driven by failing the next
// receive completions of the connection's socket (the datagram stays queued
// for the receive after).
struct BudgetCase {
  const char* name;
  uint32_t error;
  int failures;
  std::vector<int> decreases;  // budgets logged before each decrease
  bool endsInError;            // else the datagram is delivered after all
  int refilledFrom;            // "retset try times" old budget, or -1 for none
};
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class UdpBudgetTest : public UdpConnTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(UdpBudgetTest, FailedReceivesSpendTheBudget) {
#if !ZELKOR_HAVE_FAULTS
  GTEST_SKIP() << "needs the fault seam";
#else
  const BudgetCase& c = GetParam();
  Open();
  Zelkor::Fault::ArmRecvCompletion(id_, c.error, c.failures);
  ASSERT_TRUE(peer_.SendTo(localPort_, "payload"));
  int event = c.endsInError ? EV_ERROR : EV_DATA;
  ASSERT_TRUE(handler_.WaitFor(id_, event)) << logger_.Dump();

  std::vector<std::string> expected;
  for (int budget : c.decreases)
    expected.push_back("decrease recv try times " + Id(id_) + " " + std::to_string(budget));
  EXPECT_EQ(logger_.WithFormat("decrease recv try times %u %u"), expected) << logger_.Dump();
  std::string failure =
      "IOFailure, connId " + Id(id_) + ", evt 1003, error " + std::to_string(c.error);
  EXPECT_EQ(logger_.WithFormat("IOFailure, connId %u, evt %x, error %d"),
            std::vector<std::string>(static_cast<size_t>(c.failures), failure));
  size_t ignored = c.endsInError ? static_cast<size_t>(c.failures - 1)
                                 : static_cast<size_t>(c.failures);
  EXPECT_EQ(logger_.WithFormat("ignore error connId %u, error %d").size(), ignored);
  std::vector<std::string> refills = logger_.WithFormat("retset try times %u %u");
  if (c.refilledFrom < 0) {
    EXPECT_TRUE(refills.empty()) << logger_.Dump();
  } else {
    EXPECT_EQ(refills, std::vector<std::string>{"retset try times " + Id(id_) + " " +
                                                std::to_string(c.refilledFrom)});
  }
  std::vector<RecordedEvent> events = handler_.For(id_);
  if (c.endsInError) {
    EXPECT_EQ(events.back().value, static_cast<int>(c.error));
    EXPECT_EQ(handler_.Count(id_, EV_DATA), 0);
  } else {
    EXPECT_EQ(events.back().data, "payload");
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Budget, UdpBudgetTest,
    ::testing::Values(BudgetCase{"FourNetnameDeletedExhaust", 64, 4, {3, 2, 1}, true, -1},
                      BudgetCase{"TwoThenDataRefills", 64, 2, {3, 2}, false, 1},
                      BudgetCase{"PortUnreachableIsFree", 1234, 2, {}, false, -1},
                      BudgetCase{"HostUnreachableIsFree", 1232, 5, {}, false, -1}),
    [](const auto& param) { return std::string(param.param.name); });

// Datagrams that carry no data for the host to cut short: an empty one is
// delivered as a packet of length 0 (its data points to a zero byte) with its
// sender; one larger than the 0x8000-byte receive arrives cut
// (ERROR_MORE_DATA) and is dropped with one line naming its sender. Neither
// ends the receiving, whoever sent it, and a normal datagram after them is
// delivered. Each is awaited before the next goes out, so that none is lost
// to a full socket buffer.
constexpr size_t kLargestDatagram = 65507;

struct OddDatagram {
  bool fromStranger;
  size_t bytes;  // 0 or kLargestDatagram
};
struct OddCase {
  const char* name;
  std::vector<OddDatagram> sent;
};
void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

OddCase Repeated(const char* name, int n, OddDatagram d) {
  return OddCase{name, std::vector<OddDatagram>(static_cast<size_t>(n), d)};
}

class UdpOddDatagramTest : public UdpConnTest, public ::testing::WithParamInterface<OddCase> {
 protected:
  std::string DropLine(uint16_t port) {
    return "drop oversized datagram, connId " + Id(id_) + ", from 127.0.0.1:" +
           std::to_string(port);
  }
};

TEST_P(UdpOddDatagramTest, NoneEndsTheReceiving) {
  Open();
  std::atomic<int> emptyEndedByZero{0};
  handler_.SetHook([&](const Zelkor::ConnEvent& ev, Zelkor::Packet* packet) {
    if (ev.event == EV_DATA && packet->len == 0 && packet->data && packet->data[0] == 0)
      ++emptyEndedByZero;
  });
  UdpPeer stranger;
  std::vector<uint16_t> emptyFrom;
  std::vector<std::string> drops;
  for (const OddDatagram& d : GetParam().sent) {
    UdpPeer& sender = d.fromStranger ? stranger : peer_;
    ASSERT_TRUE(sender.SendTo(localPort_, std::string(d.bytes, 'o')));
    if (d.bytes == 0) {
      emptyFrom.push_back(sender.Port());
      ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA, static_cast<int>(emptyFrom.size())))
          << logger_.Dump() << handler_.Dump();
    } else {
      drops.push_back(DropLine(sender.Port()));
      ASSERT_TRUE(logger_.WaitFor(drops.back())) << logger_.Dump() << handler_.Dump();
    }
  }
  ASSERT_TRUE(peer_.SendTo(localPort_, "after"));
  ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA, static_cast<int>(emptyFrom.size()) + 1))
      << logger_.Dump() << handler_.Dump();

  std::vector<RecordedEvent> events = handler_.For(id_);
  ASSERT_EQ(events.size(), emptyFrom.size() + 2) << handler_.Dump();  // EV_CONNECTED first
  for (size_t i = 0; i < emptyFrom.size(); ++i) {
    const RecordedEvent& e = events[i + 1];
    EXPECT_EQ(e.event, EV_DATA) << i;
    EXPECT_TRUE(e.hadPacket) << i;
    EXPECT_EQ(e.data, "") << i;
    EXPECT_EQ(e.port, emptyFrom[i]) << i;
    EXPECT_EQ(e.ip, ntohl(LoopbackIp())) << i;
  }
  EXPECT_EQ(emptyEndedByZero.load(), static_cast<int>(emptyFrom.size()));
  EXPECT_EQ(events.back().data, "after");
  EXPECT_EQ(events.back().port, peer_.Port());
  EXPECT_EQ(logger_.WithFormat("drop oversized datagram, connId %u, from %s:%u"), drops);
  EXPECT_LT(logger_.FindPrefix("IOFailure, connId " + Id(id_)), 0) << logger_.Dump();
  EXPECT_LT(logger_.FindPrefix("decrease recv try times"), 0) << logger_.Dump();
  EXPECT_LT(logger_.FindPrefix("recv 0 bytes"), 0) << logger_.Dump();

  ASSERT_EQ(SendBytes(id_, "still sends"), 0);
  std::string got;
  ASSERT_TRUE(peer_.Recv(&got, nullptr));
  EXPECT_EQ(got, "still sends");
}

constexpr OddDatagram kEmptyFromPeer{false, 0};
constexpr OddDatagram kEmptyFromStranger{true, 0};
constexpr OddDatagram kLargeFromPeer{false, kLargestDatagram};
constexpr OddDatagram kLargeFromStranger{true, kLargestDatagram};

INSTANTIATE_TEST_SUITE_P(
    Datagrams, UdpOddDatagramTest,
    ::testing::Values(Repeated("OneEmptyFromPeer", 1, kEmptyFromPeer),
                      Repeated("FourEmptyFromPeer", 4, kEmptyFromPeer),
                      Repeated("TenEmptyFromPeer", 10, kEmptyFromPeer),
                      Repeated("OneEmptyFromStranger", 1, kEmptyFromStranger),
                      Repeated("FourEmptyFromStranger", 4, kEmptyFromStranger),
                      Repeated("TenEmptyFromStranger", 10, kEmptyFromStranger),
                      Repeated("OneOversized", 1, kLargeFromPeer),
                      Repeated("FourOversized", 4, kLargeFromPeer),
                      Repeated("TenOversized", 10, kLargeFromPeer),
                      Repeated("FourOversizedFromStranger", 4, kLargeFromStranger),
                      OddCase{"Mixed",
                              {kEmptyFromStranger, kLargeFromPeer, kEmptyFromPeer,
                               kLargeFromStranger, kLargeFromStranger, kEmptyFromStranger,
                               kLargeFromPeer, kEmptyFromPeer, kLargeFromPeer}}),
    [](const auto& param) { return std::string(param.param.name); });

// Cut datagrams in a burst, queued behind each other: the receives after the
// first find theirs already there at the call, which then fails with
// WSAEMSGSIZE and still completes. That is no failure to post: each is
// dropped with its line, and the datagram behind them is delivered.
TEST_F(UdpConnTest, ABurstOfOversizedDatagramsIsDroppedOneByOne) {
  Open();
  const std::string big(40000, 'b');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(peer_.SendTo(localPort_, big));
  ASSERT_TRUE(peer_.SendTo(localPort_, "after"));
  ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA)) << logger_.Dump();
  std::string drop =
      "drop oversized datagram, connId " + Id(id_) + ", from 127.0.0.1:" + Id(peer_.Port());
  EXPECT_EQ(logger_.WithFormat("drop oversized datagram, connId %u, from %s:%u"),
            std::vector<std::string>(4, drop))
      << logger_.Dump();
  EXPECT_EQ(handler_.For(id_).back().data, "after");
  EXPECT_EQ(handler_.Count(id_, EV_ERROR), 0);
  EXPECT_LT(logger_.FindPrefix("failed to call Zelkor::CConn::InitRecv"), 0) << logger_.Dump();
}

// An empty or a cut datagram is no sign that receiving works or fails: it
// neither spends the retry budget nor refills it; only data refills it.
TEST_F(UdpConnTest, OddDatagramsLeaveTheBudgetAlone) {
#if !ZELKOR_HAVE_FAULTS
  GTEST_SKIP() << "needs the fault seam";
#else
  Open();
  Zelkor::Fault::ArmRecvCompletion(id_, 64, 1);
  ASSERT_TRUE(peer_.SendTo(localPort_, ""));
  ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA)) << logger_.Dump();
  ASSERT_TRUE(peer_.SendTo(localPort_, std::string(kLargestDatagram, 'b')));
  ASSERT_TRUE(logger_.WaitFor("drop oversized datagram, connId " + Id(id_) +
                              ", from 127.0.0.1:" + Id(peer_.Port())))
      << logger_.Dump();
  EXPECT_EQ(logger_.WithFormat("decrease recv try times %u %u"),
            std::vector<std::string>{"decrease recv try times " + Id(id_) + " 3"});
  EXPECT_TRUE(logger_.WithFormat("retset try times %u %u").empty()) << logger_.Dump();
  ASSERT_TRUE(peer_.SendTo(localPort_, "data"));
  ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA, 2)) << logger_.Dump();
  EXPECT_EQ(logger_.WithFormat("retset try times %u %u"),
            std::vector<std::string>{"retset try times " + Id(id_) + " 2"});
  EXPECT_EQ(logger_.WithFormat("decrease recv try times %u %u").size(), 1u);
#endif
}

TEST_F(UdpConnTest, CloseIsASocketErrorAndRemovesAtOnce) {
  Open();
  EXPECT_EQ(Zelkor::ConnClose(id_), Zelkor::ERR_SOCKET);
  EXPECT_FALSE(IsRegistered(id_));
  // Destroyed when the last reference goes, which may be the loop thread's if
  // it is dispatching a completion of the connection right now.
  EXPECT_TRUE(logger_.WaitFor("delete CConn, connId " + Id(id_) + ", type 17"));
  EXPECT_TRUE(logger_.Has("set non block successfully mId " + Id(id_) + " type 17"));
  EXPECT_EQ(Zelkor::ConnClose(id_), Zelkor::ERR_NO_CONN);
  EXPECT_EQ(SendBytes(id_, "late"), Zelkor::ERR_NO_CONN);
}

TEST_F(UdpConnTest, DestroyingANeverConnectedConnectionCannotSetNonBlock) {
  int id = CreateUdp(peer_.Port());
  ASSERT_GT(id, 0);
  EXPECT_EQ(Zelkor::ConnClose(static_cast<uint32_t>(id)), Zelkor::ERR_SOCKET);
  EXPECT_GE(logger_.FindPrefix("failed to set non block, mId " + std::to_string(id) +
                               " type 17 error "),
            0)
      << logger_.Dump();
}

}  // namespace
}  // namespace ZelkorTest
