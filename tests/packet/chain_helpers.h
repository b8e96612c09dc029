// chain_helpers.h - building and inspecting packet block chains in the packet
// tests, through the library's own calls (AllocPacketIO, Append).
#ifndef ZELKOR_TESTS_PACKET_CHAIN_HELPERS_H
#define ZELKOR_TESTS_PACKET_CHAIN_HELPERS_H

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "packet/packet_io.h"
#include "packet/segment.h"

namespace ZelkorTest {

using namespace Zelkor;

using Bytes = std::vector<uint8_t>;

// A one-block packet holding `bytes` (at least one byte).
inline PacketIO* PacketWithBytes(const uint8_t* bytes, uint32_t size) {
  PacketIO* packet = AllocPacketIO(size);
  if (packet && size) memcpy(packet->firstBlock->data, bytes, size);
  return packet;
}

// Appends `stream` to `acc` cut into blocks of the given sizes, in order; the
// sizes must add up to the stream's size.
inline void AppendChunks(PacketIO* acc, const Bytes& stream, const std::vector<uint32_t>& chunks) {
  uint32_t at = 0;
  for (uint32_t size : chunks) {
    ASSERT_LE(at + size, stream.size());
    PacketIO* piece = PacketWithBytes(stream.data() + at, size);
    ASSERT_NE(piece, nullptr);
    acc->Append(piece);
    at += size;
  }
  ASSERT_EQ(at, stream.size()) << "chunk sizes must cover the stream";
}

// The held bytes of a chain, in chain order.
inline Bytes ChainBytes(const PacketIO* packet) {
  Bytes out;
  for (const BufferBlock* b = packet->firstBlock; b; b = b->next) out.insert(out.end(), b->data, b->data + b->len);
  return out;
}

inline std::vector<const BufferBlock*> ChainBlocks(const PacketIO* packet) {
  std::vector<const BufferBlock*> out;
  for (const BufferBlock* b = packet->firstBlock; b; b = b->next) out.push_back(b);
  return out;
}

// The accumulator's rules: blockCount = reachable blocks, totalLen = sum of
// len, no empty block, consistent links, every block's bytes inside its storage.
inline ::testing::AssertionResult ChainIsSound(const PacketIO* packet) {
  int count = 0;
  uint64_t total = 0;
  const BufferBlock* prev = nullptr;
  for (const BufferBlock* b = packet->firstBlock; b; prev = b, b = b->next) {
    ++count;
    total += b->len;
    if (b->len == 0) return ::testing::AssertionFailure() << "empty block #" << count;
    if (b->prev != prev) return ::testing::AssertionFailure() << "bad prev link at block #" << count;
    const uint8_t* storage = const_cast<BufferBlock*>(b)->Storage();
    if (b->data < storage || b->data + b->len > storage + b->capacity)
      return ::testing::AssertionFailure() << "block #" << count << " holds bytes outside its storage";
  }
  if (packet->lastBlock != prev) return ::testing::AssertionFailure() << "lastBlock is not the last block";
  if (packet->blockCount != count)
    return ::testing::AssertionFailure() << "blockCount " << packet->blockCount << ", reachable " << count;
  if (packet->totalLen != total)
    return ::testing::AssertionFailure() << "totalLen " << packet->totalLen << ", held " << total;
  return ::testing::AssertionSuccess();
}

// A segment of `length` bytes (length >= 10): the header, then a body whose
// bytes derive from `seed` so that neighbouring segments differ.
inline Bytes MakeSegment(uint32_t length, uint8_t seed) {
  Bytes s(length);
  for (uint32_t i = 0; i < length; ++i) s[i] = static_cast<uint8_t>(seed + i * 7);
  for (int i = 0; i < 4; ++i) s[i] = static_cast<uint8_t>(length >> (8 * i));
  return s;
}

// Four little-endian bytes of `value`, then `filler` more bytes.
inline Bytes LengthField(uint32_t value, uint32_t filler) {
  Bytes s(4 + filler, 0xAB);
  for (int i = 0; i < 4; ++i) s[i] = static_cast<uint8_t>(value >> (8 * i));
  return s;
}

inline void AppendBytes(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// Names parameterised cases after their `name` field.
struct CaseName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& case_) const {
    return case_.param.name;
  }
};

// Every test ends with the packets it made freed.
class PacketTest : public ::testing::Test {
 protected:
  void SetUp() override { livePackets_ = LivePacketCount(); }
  void TearDown() override {
    FailAllocationForTest(0);
    EXPECT_EQ(LivePacketCount(), livePackets_) << "packets leaked";
  }

 private:
  long livePackets_ = 0;
};

}  // namespace ZelkorTest

#endif  // ZELKOR_TESTS_PACKET_CHAIN_HELPERS_H
