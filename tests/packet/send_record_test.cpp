// send_record_test.cpp - the record that carries one send: borrowed from the
// packet while no other send holds it, a record of its own otherwise, and
// every reference given back on every path.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "chain_helpers.h"
#include "packet/buffer_block.h"
#include "packet/packet_io.h"
#include "packet/send_record.h"

namespace Zelkor {
namespace {

using ZelkorTest::PacketTest;
using ZelkorTest::PacketWithBytes;

class SendRecordTest : public PacketTest {
 protected:
  static PacketIO* Packet(const std::string& bytes) {
    return PacketWithBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                           static_cast<uint32_t>(bytes.size()));
  }
  // What a socket call would send from `record`.
  static std::string Described(const PacketIO* record) {
    std::string out;
    for (uint32_t i = 0; i < record->bufCount; ++i) out.append(record->bufs[i].buf, record->bufs[i].len);
    return out;
  }
};

TEST_F(SendRecordTest, AnIdlePacketCarriesItsOwnSend) {
  PacketIO* packet = Packet("once");
  packet->AddRef();  // the send's reference
  PacketIO* record = BeginSend(packet);
  ASSERT_EQ(record, packet);
  EXPECT_EQ(record->op, uint32_t{IO_SEND});
  EXPECT_EQ(record->totalLen, 4u);
  EXPECT_EQ(Described(record), "once");
  EndSend(record);
  EXPECT_EQ(packet->refCount, 1);
  ReleasePacketIO(packet);
}

TEST_F(SendRecordTest, ABusyPacketLendsItsBytesToARecordOfItsOwn) {
  PacketIO* packet = Packet("twice over");
  packet->AddRef();
  PacketIO* first = BeginSend(packet);
  packet->AddRef();
  PacketIO* second = BeginSend(packet);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second, first);
  EXPECT_EQ(SentPacket(second), packet);
  EXPECT_EQ(second->firstBlock, nullptr);  // no copy of the bytes
  EXPECT_EQ(Described(second), "twice over");
  EXPECT_EQ(second->totalLen, first->totalLen);
  // The host lets go at once; the two sends keep the packet alive.
  ReleasePacketIO(packet);
  EXPECT_EQ(packet->refCount, 2);
  EndSend(second);
  EXPECT_EQ(packet->refCount, 1);
  EndSend(first);  // the last reference: everything is freed (leak check)
}

TEST_F(SendRecordTest, TheOwnRecordIsFreeAgainOnceItsSendEnded) {
  PacketIO* packet = Packet("again");
  packet->AddRef();
  PacketIO* first = BeginSend(packet);
  EndSend(first);
  packet->AddRef();
  EXPECT_EQ(BeginSend(packet), packet);
  EndSend(packet);
  ReleasePacketIO(packet);
}

TEST_F(SendRecordTest, NoMemoryForARecordDropsTheSendsReference) {
  PacketIO* packet = Packet("busy");
  packet->AddRef();
  PacketIO* first = BeginSend(packet);
  packet->AddRef();
  FailAllocationForTest(1);
  EXPECT_EQ(BeginSend(packet), nullptr);
  EXPECT_EQ(packet->refCount, 2);  // the host's and the first send's
  EndSend(first);
  ReleasePacketIO(packet);
}

TEST_F(SendRecordTest, ReleaseOperationEndsSendsAndReleasesOthers) {
  PacketIO* packet = Packet("op");
  packet->AddRef();
  PacketIO* first = BeginSend(packet);
  packet->AddRef();
  PacketIO* second = BeginSend(packet);
  ReleaseOperation(second);
  ReleaseOperation(first);
  // The own record is free again, so the next send borrows it.
  packet->AddRef();
  EXPECT_EQ(BeginSend(packet), packet);
  ReleaseOperation(packet);
  PacketIO* receive = AllocPacketIO(16);
  receive->op = IO_RECV;
  ReleaseOperation(receive);
  ReleasePacketIO(packet);
}

}  // namespace
}  // namespace Zelkor
