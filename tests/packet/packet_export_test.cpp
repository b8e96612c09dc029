// packet_export_test.cpp - PacketAlloc and PacketRelease as a host calls them:
// the view handed out maps back to the packet that carries it.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "chain_helpers.h"
#include "packet/packet_io.h"
#include "zelkor.h"

namespace Zelkor {
namespace {

using ZelkorTest::PacketTest;

class PacketExportTest : public PacketTest {};

TEST_F(PacketExportTest, ViewDescribesTheBlockOfItsPacket) {
  Packet* view = PacketAlloc(300);
  ASSERT_NE(view, nullptr);
  PacketIO* packet = PacketIO::FromView(view);
  EXPECT_EQ(&packet->packet, view);
  EXPECT_EQ(packet->refCount, 1);
  ASSERT_NE(packet->firstBlock, nullptr);
  EXPECT_EQ(view->len, 300u);
  EXPECT_EQ(view->data, packet->firstBlock->data);
  const sockaddr_in zero{};
  EXPECT_EQ(memcmp(&view->addr, &zero, sizeof zero), 0);
  EXPECT_EQ(LivePacketCount(), 1);
  PacketRelease(view);
  EXPECT_EQ(LivePacketCount(), 0);
}

TEST_F(PacketExportTest, ReleaseDropsOneReferenceOfTheContainingPacket) {
  Packet* view = PacketAlloc(0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->len, 0u);
  EXPECT_EQ(view->data, nullptr);
  PacketIO::FromView(view)->AddRef();  // a send under way
  PacketRelease(view);
  EXPECT_EQ(LivePacketCount(), 1);
  PacketRelease(view);
  EXPECT_EQ(LivePacketCount(), 0);
}

TEST_F(PacketExportTest, SizeAboveTheLimitAndNullRelease) {
  EXPECT_EQ(PacketAlloc(0x4000001), nullptr);
  EXPECT_EQ(PacketAlloc(0xFFFFFFFFu), nullptr);
  PacketRelease(nullptr);
  EXPECT_EQ(LivePacketCount(), 0);
}

}  // namespace
}  // namespace Zelkor
