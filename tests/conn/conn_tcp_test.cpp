// TCP connections end to end over loopback: connect, segments as they arrive
// in receives, framing errors, failures from the peer and the system, and the
// send path.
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
using Zelkor::EV_RECV_PARTIAL;
using Zelkor::Fault::Point;

// Shared by the tests below, plain and parameterized. A test works on one connection, kept in id_,
// where 0 means there is nothing to close. A test that closes the connection itself sets id_ back
// to 0.
class TcpConnTest : public TcpPeerFixture {
 protected:
  void TearDown() override {
    // The connection goes first, while the handler, logger and peer of the base fixture still
    // exist for its last events.
    if (id_) Zelkor::ConnClose(id_);
    TcpPeerFixture::TearDown();
  }
};

TEST_F(TcpConnTest, ConnectRaisesConnectedOnceAndLogsIt) {
  Open();
  // The log prints events by number: 0 is the connect here, and the tests below look for 1 (data),
  // 3 (error) and 4 (partial receive).
  EXPECT_TRUE(logger_.Has("on net event, connId " + Id(id_) + " event 0 val 0"));
  std::vector<RecordedEvent> events = handler_.For(id_);
  // Exactly one event also shows that the first posted receive raises nothing until bytes come.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, EV_CONNECTED);
  EXPECT_FALSE(events[0].hadPacket);
}

// How a stream reaches the host depends on how its bytes are cut into
// receives. Each step is written once the events of the step before arrived,
// so each step is one receive.
struct Step {
  std::string bytes;
  std::vector<int> events;  // what this receive raises, in order
};
// One way to cut a stream. The name becomes the test's suffix, so it may hold only letters and
// digits.
struct StreamCase {
  const char* name;
  std::vector<Step> steps;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// The rule behind the expected events: a receive raises EV_DATA for each segment it completes, and
// EV_RECV_PARTIAL only if it completes none. In OneAndAHalf the first receive brings 20 + 20
// bytes: segment a is whole, so it raises one EV_DATA and says nothing of the half of b left over.
// The sizes differ so that a segment cut at the wrong place shows up in the data.
std::vector<StreamCase> StreamCases() {
  std::string a = SegmentOfSize(1, 20);
  std::string b = SegmentOfSize(2, 40);
  std::string c = SegmentOfSize(3, 300);
  // 10 bytes is the smallest length accepted; TcpFramingTest shows 9 refused.
  std::string min = SegmentOfSize(4, 10);
  return {
      {"WholeSegment", {{a, {EV_DATA}}}},
      {"SmallestSegment", {{min, {EV_DATA}}}},
      {"SplitOverThreeReceives",
       {{b.substr(0, 5), {EV_RECV_PARTIAL}},
        {b.substr(5, 10), {EV_RECV_PARTIAL}},
        {b.substr(15), {EV_DATA}}}},
      {"HeaderSplitInsideLengthField",
       {{b.substr(0, 2), {EV_RECV_PARTIAL}}, {b.substr(2), {EV_DATA}}}},
      {"LengthFieldSplitOneThree",
       {{b.substr(0, 1), {EV_RECV_PARTIAL}}, {b.substr(1, 3), {EV_RECV_PARTIAL}}, {b.substr(4), {EV_DATA}}}},
      {"LengthFieldSplitThreeOne",
       {{b.substr(0, 3), {EV_RECV_PARTIAL}}, {b.substr(3, 1), {EV_RECV_PARTIAL}}, {b.substr(4), {EV_DATA}}}},
      {"NextLengthFieldSplitBehindASegment",
       {{a + b.substr(0, 1), {EV_DATA}}, {b.substr(1, 2), {EV_RECV_PARTIAL}}, {b.substr(3), {EV_DATA}}}},
      {"OneAndAHalf", {{a + b.substr(0, 20), {EV_DATA}}, {b.substr(20), {EV_DATA}}}},
      {"SeveralInOneReceive", {{a + min + c, {EV_DATA, EV_DATA, EV_DATA}}}},
      {"EndsOnBoundaryThenMore", {{a + b, {EV_DATA, EV_DATA}}, {c, {EV_DATA}}}},
  };
}

class TcpStreamTest : public TcpConnTest, public ::testing::WithParamInterface<StreamCase> {};

// Plays the steps one by one, then compares the whole history at once: the kinds of events in
// order, and the delivered bytes joined together against the bytes sent.
TEST_P(TcpStreamTest, RaisesOneEventPerSegmentAndPartialOnlyWhenNothingCut) {
  Open();
  // Open() has already raised EV_CONNECTED, so the history starts with it.
  std::vector<int> expected{EV_CONNECTED};
  std::string stream;
  for (const Step& step : GetParam().steps) {
    ASSERT_TRUE(peer_->Send(step.bytes));
    stream += step.bytes;
    expected.insert(expected.end(), step.events.begin(), step.events.end());
    // The wait is for the running total, not for this step's events alone. After the first step of
    // SplitOverThreeReceives that is 2: the connect and one partial. Without it TCP could join two
    // steps into one receive, and the expected partials would not come.
    size_t want = expected.size();
    ASSERT_TRUE(handler_.WaitUntil([&](const RecordingHandler::Events& ev) {
      // EV_ERROR is left out of the sum, so a stream that breaks makes the wait fail and dump the
      // events instead of passing as progress. Surplus events do pass here; the comparison of
      // kinds below catches them.
      return static_cast<size_t>(CountOf(ev, id_, EV_DATA) + CountOf(ev, id_, EV_RECV_PARTIAL) +
                                 CountOf(ev, id_, EV_CONNECTED)) >= want;
    })) << handler_.Dump();
  }
  std::vector<RecordedEvent> events = handler_.For(id_);
  std::vector<int> kinds;
  std::string delivered;
  for (const RecordedEvent& e : events) {
    kinds.push_back(e.event);
    if (e.event != EV_DATA) {
      EXPECT_FALSE(e.hadPacket);
      continue;
    }
    ASSERT_TRUE(e.hadPacket);
    // The length field counts the whole segment, its own four bytes included.
    EXPECT_EQ(e.data.size(), LengthOf(e.data)) << "one whole segment per packet";
    EXPECT_EQ(e.port, listener_.Port()) << "segments carry the peer's port";
    // LoopbackIp() is in network byte order, the recorded address in host order.
    EXPECT_EQ(e.ip, ntohl(LoopbackIp()));
    delivered += e.data;
  }
  // Compares order as well as number, so a partial raised before or after the wrong segment fails
  // too.
  EXPECT_EQ(kinds, expected) << handler_.Dump();
  EXPECT_EQ(delivered, stream) << "segments in stream order, header included";
  // Data and partial receives are not announced in the log.
  EXPECT_LT(logger_.FindPrefix("on net event, connId " + Id(id_) + " event 1 "), 0);
  EXPECT_LT(logger_.FindPrefix("on net event, connId " + Id(id_) + " event 4 "), 0);
}

INSTANTIATE_TEST_SUITE_P(Cuts, TcpStreamTest, ::testing::ValuesIn(StreamCases()),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(TcpConnTest, LargestSegmentArrivesWholeOverManyReceives) {
  Open();
  // 8 MiB is the upper limit itself: TcpFramingTest shows that 0x800001, one byte more, breaks the
  // stream.
  std::string big = SegmentOfSize(9, 0x800000);
  ASSERT_TRUE(peer_->Send(big));
  ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA)) << handler_.Dump();
  std::vector<RecordedEvent> events = handler_.For(id_);
  // Only the last event is looked at, since the number of partial receives before it depends on
  // how TCP cuts the bytes.
  ASSERT_EQ(events.back().event, EV_DATA);
  EXPECT_TRUE(events.back().data == big);
  EXPECT_EQ(handler_.Count(id_, EV_ERROR), 0);
}

// Length fields out of bounds break the stream: EV_ERROR with 0, not
// announced in the log, and nothing afterwards.
class TcpFramingTest : public TcpConnTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TcpFramingTest, BadLengthFieldRaisesSilentErrorZeroAndStopsTheStream) {
  Open();
  // 12 bytes in all, more than the lengths 5 and 9 announce. Those segments would be complete, so
  // it is the length itself that is refused, not a segment still waiting for bytes.
  std::string bytes = LengthField(GetParam()) + std::string(8, 'x');
  ASSERT_TRUE(peer_->Send(bytes));
  ASSERT_TRUE(handler_.WaitFor(id_, EV_ERROR)) << handler_.Dump();
  std::vector<RecordedEvent> events = handler_.For(id_);
  // The connect and the error: the bad receive raises no EV_DATA or EV_RECV_PARTIAL beside them.
  ASSERT_EQ(events.size(), 2u) << handler_.Dump();
  EXPECT_EQ(events[1].value, 0);
  EXPECT_LT(logger_.Find("on net event, connId " + Id(id_) + " event 3 val 0"), 0);

  // The receive already posted completes in CONN_ERROR: refused, no event.
  ASSERT_TRUE(peer_->Send(SegmentOfSize(1, 20)));
  // A refused receive raises no event to wait for, so its log line is the sign that it was
  // handled. Only after that does the unchanged count of events prove anything.
  EXPECT_TRUE(logger_.WaitFor("failed to call Zelkor::CConn::OnData, connId " + Id(id_) +
                              ", connStatus 3"));
  EXPECT_EQ(handler_.For(id_).size(), 2u);
  EXPECT_EQ(SendBytes(id_, SegmentOfSize(1, 10)), Zelkor::ERR_STATE);
  // Close is allowed after an error.
  EXPECT_EQ(Zelkor::ConnClose(id_), 0);
  // Keeps TearDown from closing the same id a second time.
  id_ = 0;
}

// 9 and 0x800001 lie just outside the accepted range of 10 to 0x800000. 0xFFFFFFFF would be -1 if
// the length were ever compared as a signed number, and so slip under the upper limit.
INSTANTIATE_TEST_SUITE_P(Lengths, TcpFramingTest,
                         ::testing::Values(5u, 0u, 9u, 0x800001u, 0xFFFFFFFFu));

// An orderly close arrives as a receive of 0 bytes. The test follows it through the log by index:
// the receive, then the failure, then the announced event.
TEST_F(TcpConnTest, PeerCloseRaisesSocketErrorAfterItsLogLines) {
  Open();
  peer_->Close();
  ASSERT_TRUE(handler_.WaitFor(id_, EV_ERROR)) << handler_.Dump();
  EXPECT_EQ(handler_.For(id_).back().value, Zelkor::ERR_SOCKET);
  int recv0 = logger_.FindPrefix("recv 0 bytes, connId " + Id(id_) + ", realSize 0, error ");
  ASSERT_GE(recv0, 0) << logger_.Dump();
  // -101 is ERR_SOCKET. Printed as an unsigned 32-bit number below, it becomes 4294967296 - 101 =
  // 4294967195.
  int failure = logger_.Find("IOFailure, connId " + Id(id_) + ", evt 1003, error -101");
  EXPECT_GT(failure, recv0) << logger_.Dump();
  // The value is announced as the format's unsigned number.
  EXPECT_GT(logger_.Find("on net event, connId " + Id(id_) + " event 3 val 4294967195", failure),
            failure)
      << logger_.Dump();
  // What a host does next: close, which CONN_ERROR allows.
  EXPECT_EQ(Zelkor::ConnClose(id_), 0);
  EXPECT_TRUE(WaitGone(id_));
  id_ = 0;
}

TEST_F(TcpConnTest, RefusedConnectRaisesErrorWithSystemNumber) {
  // Nothing accepts on this port, so the test creates and connects by hand instead of using
  // Open().
  RefusingPort refusing;
  int id = CreateTcp(refusing.Port());
  // Checked while still signed: a negative error code cast to uint32_t would look like a large
  // valid id.
  ASSERT_GT(id, 0);
  id_ = static_cast<uint32_t>(id);
  // The call itself succeeds; the refusal comes later, as an event.
  ASSERT_EQ(Zelkor::ConnConnect(id_), 0);
  ASSERT_TRUE(handler_.WaitFor(id_, EV_ERROR)) << logger_.Dump();
  std::vector<RecordedEvent> events = handler_.For(id_);
  ASSERT_EQ(events.size(), 1u);
  // The system's own error number reaches the host unchanged, unlike an orderly close, which is
  // reported as ERR_SOCKET.
  EXPECT_EQ(events[0].value, 1225);
  EXPECT_TRUE(logger_.Has("IOFailure, connId " + Id(id_) + ", evt 1000, error 1225"));
  EXPECT_EQ(SendBytes(id_, SegmentOfSize(1, 10)), Zelkor::ERR_STATE);
}

TEST_F(TcpConnTest, PeerResetRaisesNetnameDeleted) {
  Open();
  peer_->Reset();
  ASSERT_TRUE(handler_.WaitFor(id_, EV_ERROR)) << handler_.Dump();
  // A reset gives the system's number 64, so a host can tell it from an orderly close, which gives
  // ERR_SOCKET.
  EXPECT_EQ(handler_.For(id_).back().value, 64);
}

// Without ConnectEx (not fetched, or refusing at once) the plain connect
// gives the host the same EV_CONNECTED and a working stream.
struct FallbackCase {
  const char* name;
  Point point;
  // The number the armed call fails with; it must come back in the log line.
  uint32_t error;
  const char* line;  // prefix, followed by the connection id
};
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class TcpFallbackTest : public TcpConnTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(TcpFallbackTest, FallbackConnectBehavesLikeConnectEx) {
#if !ZELKOR_HAVE_FAULTS
  GTEST_SKIP() << "needs the fault seam";
#else
  // Armed before Open(), because the connect happens inside it.
  Zelkor::Fault::Arm(GetParam().point, GetParam().error);
  Open();
  int failed = logger_.Find(GetParam().line + Id(id_) + ", error " +
                            std::to_string(GetParam().error));
  ASSERT_GE(failed, 0) << logger_.Dump();
  // Searching from the failure's index proves the order: ConnectEx fails first, then the plain
  // connect is tried.
  EXPECT_GT(logger_.Find("try sync connect", failed), failed);
  EXPECT_EQ(handler_.For(id_).size(), 1u);
  // Bytes go both ways, since a connect that only raised the event could still leave sending or
  // receiving unusable.
  std::string out = SegmentOfSize(5, 33);
  ASSERT_EQ(SendBytes(id_, out), 0);
  std::string got;
  ASSERT_TRUE(peer_->ReadSegment(&got));
  EXPECT_EQ(got, out);
  ASSERT_TRUE(peer_->Send(out));
  ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA));
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Seams, TcpFallbackTest,
    ::testing::Values(FallbackCase{"NotFetched", Point::GetConnectEx, 10045,
                                   "failed to call wsaioctl, connId "},
                      FallbackCase{"Refused", Point::ConnectEx, 10055,
                                   "failed to call connectEx, connId "}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(TcpConnTest, SecondConnectIsRefusedAndMakesNoSecondSocket) {
  int id = CreateTcp(listener_.Port());
  ASSERT_GT(id, 0);
  id_ = static_cast<uint32_t>(id);
  ASSERT_EQ(Zelkor::ConnConnect(id_), 0);
  EXPECT_EQ(Zelkor::ConnConnect(id_), Zelkor::ERR_STATE);
  // The status number is left open: the first connect may or may not have completed by now, and
  // both states refuse a second one. After EV_CONNECTED it is surely 1, which the later check asks
  // for.
  EXPECT_GE(logger_.FindPrefix("failed to call Zelkor::CConn::Connect, connId " + Id(id_) +
                               ", connStatus "),
            0);
  ASSERT_TRUE(handler_.WaitFor(id_, EV_CONNECTED));
  peer_ = listener_.Accept();
  ASSERT_TRUE(peer_);
  EXPECT_EQ(Zelkor::ConnConnect(id_), Zelkor::ERR_STATE);
  EXPECT_TRUE(logger_.Has("failed to call Zelkor::CConn::Connect, connId " + Id(id_) +
                          ", connStatus 1"));
  EXPECT_EQ(handler_.Count(id_, EV_CONNECTED), 1);
}

TEST_F(TcpConnTest, ConnectAfterBindFailureIsRefused) {
  Zelkor::ConnAttr attr{};
  attr.type = Zelkor::CONN_TYPE_TCP;
  attr.localIp = LoopbackIp();
  attr.localPort = listener_.Port();  // taken by the listener
  attr.remoteIp = LoopbackIp();
  attr.remotePort = listener_.Port();
  attr.evHandler = &handler_;
  int id = Zelkor::ConnCreate(&attr);
  ASSERT_GT(id, 0);
  id_ = static_cast<uint32_t>(id);
  EXPECT_EQ(Zelkor::ConnConnect(id_), Zelkor::ERR_SOCKET);
  EXPECT_TRUE(logger_.Has("failed to bind socket, connId " + Id(id_) + ", port " +
                          std::to_string(listener_.Port()) + ", error 10048"))
      << logger_.Dump();
  // The socket exists: a second connect would replace it.
  EXPECT_EQ(Zelkor::ConnConnect(id_), Zelkor::ERR_STATE);
  // The status is still 0, as before any connect, so it is the existing socket that refuses the
  // call. ConnectMayBeRetriedWhenNoSocketWasMade shows the other side.
  EXPECT_TRUE(logger_.Has("failed to call Zelkor::CConn::Connect, connId " + Id(id_) +
                          ", connStatus 0"));
}

TEST_F(TcpConnTest, ConnectMayBeRetriedWhenNoSocketWasMade) {
#if !ZELKOR_HAVE_FAULTS
  GTEST_SKIP() << "needs the fault seam";
#else
  int id = CreateTcp(listener_.Port());
  ASSERT_GT(id, 0);
  id_ = static_cast<uint32_t>(id);
  // The fault fires once, so the second ConnConnect gets a real socket.
  Zelkor::Fault::Arm(Point::CreateSocket, 10024);
  EXPECT_EQ(Zelkor::ConnConnect(id_), Zelkor::ERR_SOCKET);
  EXPECT_TRUE(logger_.Has("failed to create wsasocket, connId " + Id(id_) + ", error 10024"));
  ASSERT_EQ(Zelkor::ConnConnect(id_), 0);
  EXPECT_TRUE(handler_.WaitFor(id_, EV_CONNECTED));
#endif
}

TEST_F(TcpConnTest, FailedAssociationIsASocketError) {
#if !ZELKOR_HAVE_FAULTS
  GTEST_SKIP() << "needs the fault seam";
#else
  int id = CreateTcp(listener_.Port());
  ASSERT_GT(id, 0);
  id_ = static_cast<uint32_t>(id);
  Zelkor::Fault::Arm(Point::Associate, 87);
  EXPECT_EQ(Zelkor::ConnConnect(id_), Zelkor::ERR_SOCKET);
  EXPECT_TRUE(logger_.Has("failed to associate with io port, connId " + Id(id_) + ", error 87"))
      << logger_.Dump();
  // The host learns of this failure from the return value alone; an event as well would report it
  // twice.
  EXPECT_EQ(handler_.For(id_).size(), 0u);
#endif
}

// The first receive is tried three times; only when all fail does the host
// get EV_ERROR instead of EV_CONNECTED.
class TcpFirstRecvTest : public TcpConnTest, public ::testing::WithParamInterface<int> {};

TEST_P(TcpFirstRecvTest, FirstReceiveGetsThreeAttempts) {
#if !ZELKOR_HAVE_FAULTS
  GTEST_SKIP() << "needs the fault seam";
#else
  int failures = GetParam();
  // The third argument is how many receives in a row fail. With 2, the third attempt succeeds and
  // the host sees a normal connect; with 3, no attempt is left.
  Zelkor::Fault::Arm(Point::Recv, 10055, failures);
  int id = CreateTcp(listener_.Port());
  ASSERT_GT(id, 0);
  id_ = static_cast<uint32_t>(id);
  ASSERT_EQ(Zelkor::ConnConnect(id_), 0);
  int expectedEvent = failures >= 3 ? EV_ERROR : EV_CONNECTED;
  ASSERT_TRUE(handler_.WaitFor(id_, expectedEvent)) << logger_.Dump();
  // The log shows the port in network byte order, hence htons: on a little-endian machine port
  // 8080 (0x1F90) is printed as 36895 (0x901F).
  std::string line = "failed to call Zelkor::CConn::InitRecv, connId " + Id(id_) +
                     ", 127.0.0.1 " + std::to_string(htons(listener_.Port())) + ", error 10055";
  std::vector<std::string> lines =
      logger_.WithFormat("failed to call %s, connId %u, %s %u, error %u");
  // Comparing the full list checks the text and the number of attempts together: one line for each
  // failure, at most three.
  EXPECT_EQ(lines, std::vector<std::string>(static_cast<size_t>(failures < 3 ? failures : 3), line));
  std::vector<RecordedEvent> events = handler_.For(id_);
  ASSERT_EQ(events.size(), 1u);
  if (expectedEvent == EV_ERROR) {
    EXPECT_EQ(events[0].value, Zelkor::ERR_SOCKET);
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Failures, TcpFirstRecvTest, ::testing::Values(1, 2, 3));

// ---- sending ----

TEST_F(TcpConnTest, SendBeforeConnectedIsRefusedAndLeavesThePacket) {
  int id = CreateTcp(listener_.Port());
  ASSERT_GT(id, 0);
  id_ = static_cast<uint32_t>(id);
  Zelkor::Packet* packet = MakePacket(SegmentOfSize(1, 10));
  EXPECT_EQ(Zelkor::ConnSend(id_, packet), Zelkor::ERR_STATE);
  // Only the host's reference is left, so the release below frees the packet once.
  EXPECT_EQ(RefsOf(packet), 1);
  EXPECT_TRUE(logger_.Has("failed to call Zelkor::CConn::Send, connId " + Id(id_) +
                          ", connStatus 0"));
  Zelkor::PacketRelease(packet);
}

// A send never writes the host's packet: the same packet may be on its way
// over other connections, UDP ones among them, which read its address.
TEST_F(TcpConnTest, SendLeavesThePacketAddressAsTheHostWroteIt) {
  Open();
  Zelkor::Packet* packet = MakePacket(SegmentOfSize(1, 16));
  ASSERT_EQ(Zelkor::ConnSend(id_, packet), 0);
  EXPECT_EQ(packet->addr.sin_port, 0);
  EXPECT_EQ(packet->addr.sin_addr.s_addr, 0u);
  Zelkor::PacketRelease(packet);
  std::string got;
  ASSERT_TRUE(peer_->ReadSegment(&got));
  EXPECT_EQ(got, SegmentOfSize(1, 16));
}

TEST_F(TcpConnTest, ReleasingRightAfterSendIsSafe) {
  Open();
  // 4 MiB takes the system a while to pass on, and the peer is read only after the release, so the
  // send is likely still under way when the host lets go.
  std::string big = SegmentOfSize(3, 4 << 20);
  Zelkor::Packet* packet = MakePacket(big);
  ASSERT_EQ(Zelkor::ConnSend(id_, packet), 0);
  Zelkor::PacketRelease(packet);  // the library's own reference carries the send
  std::string got;
  ASSERT_TRUE(peer_->ReadSegment(&got));
  EXPECT_TRUE(got == big);
}

TEST_F(TcpConnTest, ShorteningLenDoesNotShortenTheSend) {
  Open();
  std::string full = SegmentOfSize(2, 100);
  Zelkor::Packet* packet = MakePacket(full);
  // The packet still holds 100 bytes; the send goes by what it holds, not by this public field.
  packet->len = 10;
  ASSERT_EQ(Zelkor::ConnSend(id_, packet), 0);
  Zelkor::PacketRelease(packet);
  std::string got;
  ASSERT_TRUE(peer_->ReadExactly(100, &got));
  EXPECT_EQ(got, full);
}

TEST_F(TcpConnTest, RefusedSendDropsOnlyTheLibrarysReference) {
#if !ZELKOR_HAVE_FAULTS
  GTEST_SKIP() << "needs the fault seam";
#else
  Open();
  Zelkor::Fault::Arm(Point::Send, 10054);
  Zelkor::Packet* packet = MakePacket(SegmentOfSize(1, 10));
  EXPECT_EQ(Zelkor::ConnSend(id_, packet), Zelkor::ERR_SOCKET);
  // The reference taken for the send has to be dropped on the failure path too, as no completion
  // will come to drop it. A count of 2 would mean a leak; 0 would make the host's release below
  // one too many.
  EXPECT_EQ(RefsOf(packet), 1);
  EXPECT_TRUE(logger_.Has("failed to call Zelkor::CConn::DoSend, connId " + Id(id_) +
                          ", error 10054"));
  Zelkor::PacketRelease(packet);
  // The connection itself is fine.
  ASSERT_EQ(SendBytes(id_, SegmentOfSize(1, 12)), 0);
  std::string got;
  ASSERT_TRUE(peer_->ReadSegment(&got));
  EXPECT_EQ(got, SegmentOfSize(1, 12));
#endif
}

TEST_F(TcpConnTest, EchoedSegmentsComeBackInOrder) {
  Open();
  std::vector<std::string> sent;
  for (uint32_t i = 0; i < 50; ++i) {
    // Sizes run from 10 to 10 + 49 * 37 = 1823 bytes, and all 50 are sent before the peer reads
    // any, so the order must hold across queued sends.
    sent.push_back(SegmentOfSize(i, 10 + i * 37));
    ASSERT_EQ(SendBytes(id_, sent.back()), 0);
  }
  for (const std::string& s : sent) {
    std::string got;
    ASSERT_TRUE(peer_->ReadSegment(&got));
    ASSERT_EQ(got, s);
    ASSERT_TRUE(peer_->Send(got));
  }
  // Receives may join or split the echoes freely; the 50 EV_DATA events are what counts.
  ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA, 50));
  std::vector<std::string> back;
  for (const RecordedEvent& e : handler_.For(id_))
    if (e.event == EV_DATA) back.push_back(e.data);
  EXPECT_EQ(back, sent);
}

// Receive blocks are reused without a zero fill. Long segments leave their
// bytes in the blocks they arrived in; the short ones that arrive later in
// the same blocks must still be followed by a zero byte.
TEST_F(TcpConnTest, ReceivedBytesAreFollowedByZeroInReusedBlocks) {
  std::atomic<int> unterminated{0};
  handler_.SetHook([&](const Zelkor::ConnEvent& ev, Zelkor::Packet* packet) {
    // Looks one byte past the segment, which must be done in the hook while the packet is alive:
    // recorded events keep only a copy of the segment's bytes.
    if (ev.event == EV_DATA && packet->data[packet->len] != 0) ++unterminated;
  });
  Open();
  int delivered = 0;
  // Each segment is awaited before the next is sent, so the blocks can come round again. If a
  // 20-byte segment lands where 3000 bytes were, offset 20 still holds an old payload byte unless
  // the library writes the zero.
  for (uint32_t size : {3000u, 3000u, 3000u, 20u, 20u, 20u, 11u}) {
    ASSERT_TRUE(peer_->Send(SegmentOfSize(size, size)));
    ASSERT_TRUE(handler_.WaitFor(id_, EV_DATA, ++delivered)) << handler_.Dump();
  }
  EXPECT_EQ(unterminated.load(), 0);
}

}  // namespace
}  // namespace ZelkorTest
