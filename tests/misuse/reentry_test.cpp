// ConnClose and UnregEvHandler from inside OnEvent, and ConnClose more than
// once. After the call has returned no event may reach the handler, not even
// for bytes that had already arrived, and every packet the host was not
// given must still be released.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "conn/conn.h"
#include "misuse_support.h"

namespace ZelkorTest {
namespace {

using namespace Zelkor;

constexpr uint32_t kUri = 0x4D495355;

// Three segments in one write, so that they arrive in one receive and are
// cut one after the other from the same accumulator.
std::vector<uint8_t> ThreeSegments(const std::string& tag) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 3; ++i) {
    std::string s = Segment(kUri, tag + " segment " + std::to_string(i));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// Sends three segments at once, waits until the client has hung up (or the
// bound has passed), and sends three more if it still can.
void SendAndLinger(int fd) {
  std::vector<uint8_t> burst = ThreeSegments("first");
  if (!WriteAll(fd, burst.data(), burst.size())) return;
  ReadToEnd(fd);
  burst = ThreeSegments("late");
  WriteAll(fd, burst.data(), burst.size());
}

using ReentryTest = MisuseTest;

TEST_F(ReentryTest, CloseInsideOnEventDeliversNothingMoreOfThatReceive) {
  TcpServer server(SendAndLinger);
  RecordingHandler handler;
  std::atomic<int> closeResult{1};
  std::atomic<bool> closed{false};
  std::atomic<int> eventsAfterClose{0};
  handler.react = [&](const ConnEvent& ev, Packet*, bool*) {
    if (closed.load()) {
      eventsAfterClose.fetch_add(1);
      return;
    }
    if (ev.event == EV_DATA) {
      closeResult.store(ConnClose(ev.connId));
      closed.store(true);
    }
  };
  ConnAttr attr = Attr(CONN_TYPE_TCP, server.Port(), &handler);
  const uint32_t id = static_cast<uint32_t>(ConnCreate(&attr));
  ASSERT_GT(id, 0u);
  ASSERT_EQ(ConnConnect(id), 0);
  ASSERT_TRUE(handler.WaitFor(id, EV_DATA));
  EXPECT_TRUE(WaitConnectionsGone());  // its next completion removed it
  EXPECT_EQ(closeResult.load(), 0);
  EXPECT_EQ(eventsAfterClose.load(), 0);
  EXPECT_EQ(handler.Count(id, EV_DATA), 1);
  EXPECT_EQ(ConnClose(id), ERR_NO_CONN);
}

TEST_F(ReentryTest, UnregisterInsideOnEventDetachesEveryConnectionOfTheHandler) {
  TcpServer server(SendAndLinger);
  RecordingHandler handler;
  std::atomic<int> unregResult{-99};
  std::atomic<bool> detached{false};
  std::atomic<int> eventsAfter{0};
  handler.react = [&](const ConnEvent& ev, Packet*, bool*) {
    if (detached.load()) {
      eventsAfter.fetch_add(1);
      return;
    }
    if (ev.event == EV_DATA) {
      unregResult.store(UnregEvHandler(&handler));
      detached.store(true);
    }
  };
  ConnAttr attr = Attr(CONN_TYPE_TCP, server.Port(), &handler);
  const uint32_t a = static_cast<uint32_t>(ConnCreate(&attr));
  const uint32_t b = static_cast<uint32_t>(ConnCreate(&attr));
  ASSERT_GT(a, 0u);
  ASSERT_GT(b, 0u);
  ASSERT_EQ(ConnConnect(a), 0);
  ASSERT_EQ(ConnConnect(b), 0);
  ASSERT_TRUE(handler.WaitUntil([](const RecordingHandler::Events& events) {
    for (const RecordedEvent& s : events)
      if (s.event == EV_DATA) return true;
    return false;
  }));
  EXPECT_TRUE(WaitConnectionsGone());
  EXPECT_EQ(unregResult.load(), 2);
  EXPECT_EQ(eventsAfter.load(), 0);
  int data = handler.Count(a, EV_DATA) + handler.Count(b, EV_DATA);
  EXPECT_EQ(data, 1);
  Packet* packet = PacketAlloc(10);
  for (uint32_t id : {a, b}) {
    EXPECT_EQ(ConnSend(id, packet), ERR_NO_CONN);
    EXPECT_EQ(ConnClose(id), ERR_NO_CONN);
  }
  PacketRelease(packet);
}

// ConnClose called again and again. The first call starts the close; a later
// one either finds the connection still closing (ERR_STATE, and removes it
// at once) or already gone (ERR_NO_CONN); from then on the id is unknown.
// No event follows the first call.
enum class CloseCase { kConnectedTcp, kNeverConnectedTcp, kFailedTcp, kUdp, kTwiceInsideOnEvent };

struct CloseExpect {
  CloseCase what;
  const char* name;
};

void PrintTo(const CloseExpect& c, std::ostream* os) { *os << c.name; }

class CloseAgainTest : public MisuseTest, public ::testing::WithParamInterface<CloseExpect> {};

TEST_P(CloseAgainTest, LaterCallsFindItClosingOrGone) {
  const CloseCase what = GetParam().what;
  TcpServer server([](int fd) { ReadToEnd(fd); });  // holds each connection until the client goes
  RecordingHandler handler;
  std::atomic<bool> closed{false};
  std::atomic<int> eventsAfterClose{0};
  std::vector<int> insideResults;  // written on the loop thread, read after it is done
  std::atomic<bool> insideDone{false};
  handler.react = [&](const ConnEvent& ev, Packet*, bool*) {
    if (closed.load()) eventsAfterClose.fetch_add(1);
    if (what == CloseCase::kTwiceInsideOnEvent && ev.event == EV_CONNECTED) {
      for (int i = 0; i < 3; ++i) insideResults.push_back(ConnClose(ev.connId));
      closed.store(true);
      insideDone.store(true);
    }
  };
  uint16_t port = server.Port();
  if (what == CloseCase::kFailedTcp) {
    TcpServer gone([](int) {});
    port = gone.Port();  // nothing listens there once `gone` is destroyed
  }
  ConnAttr attr = Attr(what == CloseCase::kUdp ? CONN_TYPE_UDP : CONN_TYPE_TCP, port, &handler);
  const uint32_t id = static_cast<uint32_t>(ConnCreate(&attr));
  ASSERT_GT(id, 0u);
  if (what != CloseCase::kNeverConnectedTcp) {
    ASSERT_EQ(ConnConnect(id), 0);
    const int awaited = what == CloseCase::kFailedTcp ? EV_ERROR : EV_CONNECTED;
    ASSERT_TRUE(handler.WaitFor(id, awaited));
  }

  if (what == CloseCase::kTwiceInsideOnEvent) {
    ASSERT_TRUE(handler.WaitUntil([&](const RecordingHandler::Events&) { return insideDone.load(); }));
    // On the loop thread nothing completes in between: the answers are exact.
    EXPECT_EQ(insideResults, (std::vector<int>{0, ERR_STATE, ERR_NO_CONN}));
  } else {
    const int first = ConnClose(id);
    closed.store(true);
    const int second = ConnClose(id);
    const int third = ConnClose(id);
    switch (what) {
      case CloseCase::kUdp:
        EXPECT_EQ(first, ERR_SOCKET);  // a UDP close is immediate
        EXPECT_EQ(second, ERR_NO_CONN);
        break;
      case CloseCase::kFailedTcp:
        EXPECT_TRUE(first == 0 || first == ERR_SOCKET) << first;
        EXPECT_TRUE(second == ERR_STATE || second == ERR_NO_CONN) << second;
        break;
      default:
        EXPECT_EQ(first, 0);
        EXPECT_TRUE(second == ERR_STATE || second == ERR_NO_CONN) << second;
        break;
    }
    EXPECT_EQ(third, ERR_NO_CONN);
  }
  EXPECT_TRUE(WaitConnectionsGone());
  EXPECT_EQ(eventsAfterClose.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseAgainTest,
                         ::testing::Values(CloseExpect{CloseCase::kConnectedTcp, "ConnectedTcp"},
                                           CloseExpect{CloseCase::kNeverConnectedTcp, "NeverConnectedTcp"},
                                           CloseExpect{CloseCase::kFailedTcp, "TcpAfterRefusedConnect"},
                                           CloseExpect{CloseCase::kUdp, "Udp"},
                                           CloseExpect{CloseCase::kTwiceInsideOnEvent, "TcpInsideOnEvent"}),
                         [](const ::testing::TestParamInfo<CloseExpect>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace ZelkorTest
