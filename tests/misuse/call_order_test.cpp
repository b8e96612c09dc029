// Calls out of order: before ZelkorInit, after ZelkorUninit, ZelkorUninit
// from the library's own thread, and ConnSend without a packet. Each must be
// refused with its documented code, leave the host's packets alone, and
// leave a library that still works.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "conn/conn.h"
#include "misuse_support.h"
#include "packet/packet_io.h"

namespace ZelkorTest {
namespace {

using namespace Zelkor;

// What every connection call must answer while no library is running; the
// packet passed to ConnSend must stay the host's, with one reference.
void ExpectRefusedWithoutLibrary(const char* when, uint32_t id, EvHandler* handler) {
  SCOPED_TRACE(when);
  ConnAttr attr{};
  attr.type = CONN_TYPE_UDP;
  attr.evHandler = handler;
  EXPECT_EQ(ConnCreate(&attr), ERR_STATE);
  EXPECT_EQ(ConnCreate(nullptr), ERR_STATE);
  EXPECT_EQ(ConnConnect(id), ERR_NO_CONN);
  Packet* packet = PacketAlloc(32);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(ConnSend(id, packet), ERR_NO_CONN);
  EXPECT_EQ(PacketIO::FromView(packet)->refCount, 1);
  EXPECT_EQ(ConnClose(id), ERR_NO_CONN);
  EXPECT_EQ(UnregEvHandler(handler), 0);
  EXPECT_EQ(UnregEvHandler(nullptr), 0);
  PacketRelease(packet);
  Packet* empty = PacketAlloc(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->len, 0u);
  PacketRelease(empty);
}

TEST(CallOrderTest, CallsBeforeInitAreRefusedAndPacketsWork) {
  const long packets = LivePacketCount();
  RecordingHandler handler;
  ExpectRefusedWithoutLibrary("before ZelkorInit", 1, &handler);
  EXPECT_EQ(LivePacketCount(), packets);
  // The refusals broke nothing: the library starts and makes connections.
  RecordingLogger log;
  ASSERT_EQ(ZelkorInit(&log), 0);
  ConnAttr attr{};
  attr.type = CONN_TYPE_UDP;
  attr.evHandler = &handler;
  EXPECT_GT(ConnCreate(&attr), 0);
  EXPECT_EQ(ZelkorUninit(), 1);
  EXPECT_EQ(CConn::LiveCount(), 0);
}

TEST(CallOrderTest, CallsAfterUninitAreRefusedSilently) {
  const long packets = LivePacketCount();
  RecordingLogger log;
  RecordingHandler handler;
  ASSERT_EQ(ZelkorInit(&log), 0);
  ConnAttr attr{};
  attr.type = CONN_TYPE_UDP;
  attr.evHandler = &handler;
  const int id = ConnCreate(&attr);
  ASSERT_GT(id, 0);
  Packet* kept = PacketAlloc(64);  // a packet the host still holds across the end
  EXPECT_EQ(ZelkorUninit(), 1);
  const size_t lines = log.Size();
  ExpectRefusedWithoutLibrary("after ZelkorUninit", static_cast<uint32_t>(id), &handler);
  EXPECT_EQ(log.Size(), lines);  // the old logger hears nothing more
  EXPECT_EQ(ZelkorUninit(), 0);  // a second end is harmless
  PacketRelease(kept);
  EXPECT_EQ(LivePacketCount(), packets);
  EXPECT_TRUE(handler.All().empty());
  EXPECT_EQ(CConn::LiveCount(), 0);
}

// ZelkorUninit while every connection is busy: it must return the number
// still registered, no event may follow its return, and every packet the
// library held (sends and receives in flight, segments not yet delivered)
// must be gone; the packets the host holds stay valid.
TEST(CallOrderTest, UninitWhileTrafficFlowsLeavesNothingBehind) {
  const long packets = LivePacketCount();
  TcpServer echo(EchoUntilEnd);
  RecordingLogger log;
  ASSERT_EQ(ZelkorInit(&log), 0);
  std::atomic<bool> ended{false};
  std::atomic<int> eventsAfterEnd{0};
  std::atomic<int> echoes{0};
  std::mutex heldMutex;
  std::vector<Packet*> held;  // EV_DATA packets the host keeps across the end
  RecordingHandler handler;
  handler.react = [&](const ConnEvent& ev, Packet* packet, bool* taken) {
    if (ended.load()) eventsAfterEnd.fetch_add(1);
    if (ev.event == EV_CONNECTED || ev.event == EV_DATA) {
      // Keep the stream full: every event sends another large segment.
      std::string s = Segment(5, std::string(60000, 'z'));
      Packet* out = PacketAlloc(static_cast<uint32_t>(s.size()));
      std::memcpy(out->data, s.data(), s.size());
      ConnSend(ev.connId, out);
      PacketRelease(out);
    }
    if (ev.event == EV_DATA && echoes.fetch_add(1) % 7 == 0) {
      std::lock_guard<std::mutex> lock(heldMutex);
      held.push_back(packet);
      *taken = true;
    }
  };
  constexpr int kConnections = 16;
  for (int i = 0; i < kConnections; ++i) {
    ConnAttr attr{};
    attr.type = CONN_TYPE_TCP;
    attr.remoteIp = LoopbackIp();
    attr.remotePort = echo.Port();
    attr.evHandler = &handler;
    const int id = ConnCreate(&attr);
    ASSERT_GT(id, 0);
    ASSERT_EQ(ConnConnect(static_cast<uint32_t>(id)), 0);
  }
  ASSERT_TRUE(handler.WaitUntil([&](const RecordingHandler::Events&) { return echoes.load() >= 10 * kConnections; }));
  EXPECT_EQ(ZelkorUninit(), kConnections);
  ended.store(true);
  EXPECT_EQ(eventsAfterEnd.load(), 0);
  EXPECT_EQ(CConn::LiveCount(), 0);
  std::lock_guard<std::mutex> lock(heldMutex);
  for (Packet* p : held) {
    EXPECT_EQ(p->len, 60010u);  // still the host's, still readable
    PacketRelease(p);
  }
  EXPECT_EQ(LivePacketCount(), packets);
}

using NullPacketTest = MisuseTest;

TEST_F(NullPacketTest, SendWithoutPacketIsRefusedAndTheConnectionStillSends) {
  UdpEcho echo;
  RecordingHandler handler;
  ConnAttr attr = Attr(CONN_TYPE_UDP, echo.Port(), &handler);
  const uint32_t id = static_cast<uint32_t>(ConnCreate(&attr));
  ASSERT_GT(id, 0u);
  EXPECT_EQ(ConnSend(id, nullptr), ERR_INVALID_ATTR);  // before it is up, too
  ASSERT_EQ(ConnConnect(id), 0);
  ASSERT_TRUE(handler.WaitFor(id, EV_CONNECTED));
  EXPECT_EQ(ConnSend(id, nullptr), ERR_INVALID_ATTR);
  EXPECT_EQ(ConnSend(id + 1000, nullptr), ERR_INVALID_ATTR);
  EXPECT_EQ(ConnSend(0, nullptr), ERR_INVALID_ATTR);
  Packet* packet = PacketAlloc(5);
  std::memcpy(packet->data, "hello", 5);
  EXPECT_EQ(ConnSend(id, packet), 0);
  PacketRelease(packet);
  ASSERT_TRUE(handler.WaitFor(id, EV_DATA));
  EXPECT_EQ(handler.Count(id, EV_ERROR), 0);
  EXPECT_EQ(ConnClose(id), ERR_SOCKET);
}

// ZelkorUninit waits for the loop thread; called on it, it would wait for
// itself. From inside OnEvent, and from inside Log on the loop thread, it is
// refused with ERR_STATE, and the library goes on as if nothing happened.
enum class UninitFrom { kOnEvent, kLog };

void PrintTo(UninitFrom from, std::ostream* os) { *os << (from == UninitFrom::kOnEvent ? "OnEvent" : "Log"); }

class UninitOnLoopThreadTest : public MisuseTest, public ::testing::WithParamInterface<UninitFrom> {};

TEST_P(UninitOnLoopThreadTest, IsRefusedAndTheLibraryKeepsWorking) {
  std::atomic<int> result{1};
  std::atomic<int> calls{0};
  auto tryUninit = [&] {
    if (calls.fetch_add(1) == 0) result.store(ZelkorUninit());
  };
  if (GetParam() == UninitFrom::kLog) {
    // "on net event ..." is written on the loop thread, just before OnEvent.
    logger_.onLine = [&](const char* fmt) {
      if (std::strncmp(fmt, "on net event", 12) == 0) tryUninit();
    };
  }
  UdpEcho echo;
  RecordingHandler handler;
  if (GetParam() == UninitFrom::kOnEvent) {
    handler.react = [&](const ConnEvent& ev, Packet*, bool*) {
      if (ev.event == EV_CONNECTED) tryUninit();
    };
  }
  ConnAttr attr = Attr(CONN_TYPE_UDP, echo.Port(), &handler);
  const uint32_t id = static_cast<uint32_t>(ConnCreate(&attr));
  ASSERT_GT(id, 0u);
  ASSERT_EQ(ConnConnect(id), 0);
  ASSERT_TRUE(handler.WaitFor(id, EV_CONNECTED));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(result.load(), ERR_STATE);

  Packet* packet = PacketAlloc(7);
  std::memcpy(packet->data, "still??", 7);
  EXPECT_EQ(ConnSend(id, packet), 0);
  PacketRelease(packet);
  ASSERT_TRUE(handler.WaitFor(id, EV_DATA));
  EXPECT_EQ(ConnClose(id), ERR_SOCKET);
  EXPECT_EQ(ZelkorUninit(), 0);  // from a host thread it ends the library
}

INSTANTIATE_TEST_SUITE_P(Places, UninitOnLoopThreadTest, ::testing::Values(UninitFrom::kOnEvent, UninitFrom::kLog),
                         [](const ::testing::TestParamInfo<UninitFrom>& p) {
                           return std::string(p.param == UninitFrom::kOnEvent ? "OnEvent" : "Log");
                         });

}  // namespace
}  // namespace ZelkorTest
