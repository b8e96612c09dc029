// One packet, many sends: a host that broadcasts one packet to many
// connections, sends it again before an earlier send of it completed, or
// sends it over TCP and then over UDP. Every send carries exactly the bytes
// the host wrote, and none disturbs another or changes the packet.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/host_fixture.h"
#include "support/loopback.h"

namespace ZelkorTest {
namespace {

using Zelkor::EV_DATA;
using Zelkor::EV_ERROR;

class SharedSendTest : public HostFixture {
 protected:
  void TearDown() override {
    for (uint32_t id : ids_) Zelkor::ConnClose(id);
    HostFixture::TearDown();
  }

  // `count` TCP connections to one echoing peer.
  void OpenEchoConnections(int count) {
    for (int i = 0; i < count; ++i) {
      uint32_t id = ConnectTcp(echo_.Port());
      ASSERT_NE(id, 0u) << logger_.Dump();
      ids_.push_back(id);
    }
  }

  // Waits until every connection has had `perConn` echoes back; each echo
  // must be exactly `bytes`, and no connection may have failed.
  void ExpectEchoes(const std::string& bytes, int perConn) {
    bool all = handler_.WaitUntil(
        [&](const RecordingHandler::Events& events) {
          for (uint32_t id : ids_) {
            if (CountOf(events, id, EV_DATA) < perConn) return false;
          }
          return true;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(all) << handler_.Dump();
    for (const RecordedEvent& ev : handler_.All()) {
      EXPECT_NE(ev.event, EV_ERROR) << "connId " << ev.connId << " value " << ev.value;
      if (ev.event == EV_DATA) {
        ASSERT_EQ(ev.data, bytes) << "connId " << ev.connId;
      }
    }
  }

  ThreadedTcpPeer echo_{ThreadedTcpPeer::Mode::kEcho};
  std::vector<uint32_t> ids_;
  std::atomic<bool> forwarded_{false};
  std::atomic<int> refusedInHook_{0};
};

TEST_F(SharedSendTest, OnePacketBroadcastToManyConnectionsArrivesWholeEverywhere) {
  constexpr int kConns = 8;
  constexpr int kRounds = 300;
  OpenEchoConnections(kConns);
  const std::string segment = SegmentOfSize(7, 100);
  Zelkor::Packet* packet = MakePacket(segment);
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (uint32_t id : ids_) refused += Zelkor::ConnSend(id, packet) != 0;
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(packet->data), packet->len), segment);
  Zelkor::PacketRelease(packet);
  ExpectEchoes(segment, kRounds);
}

// Several host threads send the same packet at once, each on its own
// connection (one thread per connection, as the library asks).
TEST_F(SharedSendTest, OnePacketSentFromManyThreadsAtOnce) {
  constexpr int kConns = 6;
  constexpr int kRounds = 200;
  OpenEchoConnections(kConns);
  const std::string segment = SegmentOfSize(9, 300);
  Zelkor::Packet* packet = MakePacket(segment);
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (uint32_t id : ids_) {
    senders.emplace_back([&, id] {
      for (int round = 0; round < kRounds; ++round) refused += Zelkor::ConnSend(id, packet) != 0;
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(refused.load(), 0);
  Zelkor::PacketRelease(packet);
  ExpectEchoes(segment, kRounds);
}

// A packet made of several blocks (a received segment re-sent by the host
// is one block; a packet the library gathers may be several) is described
// afresh for every send.
TEST_F(SharedSendTest, ReceivedPacketEchoedToEveryConnection) {
  constexpr int kConns = 4;
  OpenEchoConnections(kConns);
  // The first connection's first echo is re-sent, as received, to all of
  // them (the hook outlives the test body: it uses members only).
  handler_.SetHook([this](const Zelkor::ConnEvent& ev, Zelkor::Packet* packet) {
    if (ev.event != EV_DATA || ev.connId != ids_[0] || forwarded_.exchange(true)) return;
    for (int copy = 0; copy < 5; ++copy) {
      for (uint32_t id : ids_) refusedInHook_ += Zelkor::ConnSend(id, packet) != 0;
    }
  });
  const std::string segment = SegmentOfSize(3, 5000);
  ASSERT_EQ(SendBytes(ids_[0], segment), 0);
  ExpectEchoes(segment, 5);
  EXPECT_EQ(refusedInHook_.load(), 0);
}

TEST_F(SharedSendTest, SendLeavesTheHostsPacketUnchanged) {
  OpenEchoConnections(1);
  Zelkor::Packet* packet = MakePacket(SegmentOfSize(1, 40));
  const Zelkor::Packet before = *packet;
  ASSERT_EQ(Zelkor::ConnSend(ids_[0], packet), 0);
  ExpectEchoes(SegmentOfSize(1, 40), 1);
  EXPECT_EQ(memcmp(&packet->addr, &before.addr, sizeof(before.addr)), 0);
  EXPECT_EQ(packet->len, before.len);
  EXPECT_EQ(packet->data, before.data);
  Zelkor::PacketRelease(packet);
}

class SharedUdpSendTest : public HostFixture {
 protected:
  void TearDown() override {
    for (uint32_t id : ids_) Zelkor::ConnClose(id);
    HostFixture::TearDown();
  }
  uint32_t OpenUdp(uint16_t peerPort) {
    uint32_t id = ConnectUdp(peerPort);
    if (id) ids_.push_back(id);
    return id;
  }
  // Receives `count` datagrams at `peer`, each of which must be `bytes`.
  static void ExpectDatagrams(UdpPeer& peer, const std::string& bytes, int count) {
    for (int i = 0; i < count; ++i) {
      std::string got;
      uint16_t from = 0;
      ASSERT_TRUE(peer.Recv(&got, &from)) << "datagram " << i << " of " << count;
      ASSERT_EQ(got, bytes);
    }
  }
  std::vector<uint32_t> ids_;
};

TEST_F(SharedUdpSendTest, OnePacketToEveryDefaultPeer) {
  constexpr int kRounds = 50;
  UdpPeer peers[4];
  for (UdpPeer& peer : peers) ASSERT_NE(OpenUdp(peer.Port()), 0u) << logger_.Dump();
  const std::string bytes(512, 'u');
  Zelkor::Packet* packet = MakePacket(bytes);
  for (int round = 0; round < kRounds; ++round) {
    for (uint32_t id : ids_) ASSERT_EQ(Zelkor::ConnSend(id, packet), 0);
  }
  Zelkor::PacketRelease(packet);
  for (UdpPeer& peer : peers) ExpectDatagrams(peer, bytes, kRounds);
}

// The destination is taken when ConnSend is called: the host may point the
// packet at the next peer at once, while the first send may still be under way.
TEST_F(SharedUdpSendTest, ChangingTheAddressAfterSendAimsOnlyTheNextSend) {
  UdpPeer first;
  UdpPeer second;
  uint32_t id = OpenUdp(0);
  ASSERT_NE(id, 0u) << logger_.Dump();
  const std::string bytes = "to whom it may concern";
  Zelkor::Packet* packet = MakePacket(bytes);
  for (int round = 0; round < 20; ++round) {
    for (UdpPeer* peer : {&first, &second}) {
      packet->addr.sin_family = AF_INET;
      packet->addr.sin_port = htons(peer->Port());
      packet->addr.sin_addr.s_addr = LoopbackIp();
      ASSERT_EQ(Zelkor::ConnSend(id, packet), 0);
    }
  }
  Zelkor::PacketRelease(packet);
  ExpectDatagrams(first, bytes, 20);
  ExpectDatagrams(second, bytes, 20);
}

// A TCP send once wrote the TCP peer into addr (family left 0), so the same
// packet sent over UDP next went nowhere.
TEST_F(SharedUdpSendTest, PacketSentOverTcpThenUdpReachesTheUdpPeer) {
  ThreadedTcpPeer echo(ThreadedTcpPeer::Mode::kEcho);
  uint32_t tcp = ConnectTcp(echo.Port());
  ASSERT_NE(tcp, 0u) << logger_.Dump();
  ids_.push_back(tcp);
  UdpPeer peer;
  uint32_t udp = OpenUdp(peer.Port());
  ASSERT_NE(udp, 0u) << logger_.Dump();
  const std::string segment = SegmentOfSize(5, 64);
  Zelkor::Packet* packet = MakePacket(segment);
  ASSERT_EQ(Zelkor::ConnSend(tcp, packet), 0);
  ASSERT_EQ(Zelkor::ConnSend(udp, packet), 0);
  Zelkor::PacketRelease(packet);
  ExpectDatagrams(peer, segment, 1);
  ASSERT_TRUE(handler_.WaitFor(tcp, EV_DATA)) << handler_.Dump();
  EXPECT_EQ(handler_.Count(udp, EV_ERROR), 0) << handler_.Dump();
}

}  // namespace
}  // namespace ZelkorTest
