// packet_export_test.cpp - PacketAlloc and PacketRelease as a host calls them:
// a release gives back one reference of the packet that carries the view, and
// the size limit. (What an allocated view holds is what every host send of
// the connection tests puts on the wire.)
#include <gtest/gtest.h>
#include <stdint.h>

#include "chain_helpers.h"
#include "packet/packet_io.h"
#include "zelkor.h"

namespace Zelkor {
namespace {

using ZelkorTest::PacketTest;

class PacketExportTest : public PacketTest {};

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
