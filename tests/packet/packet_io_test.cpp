// packet_io_test.cpp - packet allocation, blocks, reference counting, and the
// preparation of packets for socket calls and for the host.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <ostream>
#include <thread>
#include <vector>

#include "chain_helpers.h"
#include "core/clock.h"
#include "packet/buffer_block.h"
#include "packet/packet_io.h"

namespace Zelkor {
namespace {

using ZelkorTest::AppendChunks;
using ZelkorTest::Bytes;
using ZelkorTest::ChainBlocks;
using ZelkorTest::ChainBytes;
using ZelkorTest::ChainIsSound;
using ZelkorTest::PacketTest;
using ZelkorTest::PacketWithBytes;

// Reads all n bytes unless it meets a nonzero one first, and holds trivially for n = 0. Callers
// pass ranges that run past a block's len, so the range has to end within the kBlockSpareBytes
// behind its capacity.
bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Covers only the fields that start out the same for a packet of any size: one reference, no
// address, no descriptors, and IO_QUIT as the initial op. Block chain, totalLen and view depend on
// the size, so each test checks those itself.
bool RecordIsFresh(const PacketIO* p) {
  static const OVERLAPPED kZeroOverlapped{};
  static const sockaddr_in kZeroAddr{};
  return memcmp(&p->overlapped, &kZeroOverlapped, sizeof kZeroOverlapped) == 0 && p->refCount == 1 &&
         p->addrLen == 0 && p->op == IO_QUIT && p->bufCount == 0 &&
         memcmp(&p->packet.addr, &kZeroAddr, sizeof kZeroAddr) == 0;
}

class PacketAllocTest : public PacketTest {};

// Size zero is a valid request, not a failure: the record exists and counts as live, but owns no
// block. Later tests start their accumulators this way and then append blocks.
TEST_F(PacketAllocTest, SizeZeroMakesAPacketWithoutData) {
  PacketIO* p = AllocPacketIO(0);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(RecordIsFresh(p));
  EXPECT_EQ(p->blockCount, 0);
  EXPECT_EQ(p->totalLen, 0u);
  EXPECT_EQ(p->firstBlock, nullptr);
  EXPECT_EQ(p->lastBlock, nullptr);
  EXPECT_EQ(p->packet.len, 0u);
  EXPECT_EQ(p->packet.data, nullptr);
  EXPECT_EQ(LivePacketCount(), 1);
  ReleasePacketIO(p);
}

// One requested size and whether AllocPacketIO must return a packet for it.
struct SizeCase {
  uint32_t size;
  bool succeeds;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the case in failure
// messages instead of dumping the struct's bytes.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << "size " << c.size; }

class PacketAllocSizeTest : public PacketTest, public ::testing::WithParamInterface<SizeCase> {};

// 0x4000000 is 64 * 1024 * 1024 bytes and must still work, while one byte more must give null. The
// two largest sizes would turn negative as signed 32-bit values, or wrap to a small number once a
// header or spare bytes were added in 32 bits, so they catch a limit that is tested too late.
TEST_P(PacketAllocSizeTest, AcceptsUpTo64MiB) {
  const SizeCase c = GetParam();
  PacketIO* p = AllocPacketIO(c.size);
  if (!c.succeeds) {
    EXPECT_EQ(p, nullptr);
    return;
  }
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(RecordIsFresh(p));
  ASSERT_NE(p->firstBlock, nullptr);
  EXPECT_EQ(p->firstBlock, p->lastBlock);
  EXPECT_EQ(p->blockCount, 1);
  EXPECT_EQ(p->totalLen, c.size);
  EXPECT_EQ(p->firstBlock->len, c.size);
  EXPECT_EQ(p->firstBlock->capacity, c.size);
  EXPECT_EQ(p->firstBlock->data, p->firstBlock->Storage());
  // The host's view points straight into the block, so whatever is written through the view is
  // what the chain holds.
  EXPECT_EQ(p->packet.len, c.size);
  EXPECT_EQ(p->packet.data, p->firstBlock->data);
  // The last bytes and the spare bytes behind them are zero.
  EXPECT_TRUE(AllZero(p->firstBlock->data + c.size - 1, 1 + kBlockSpareBytes));
  ReleasePacketIO(p);
}

INSTANTIATE_TEST_SUITE_P(Bounds, PacketAllocSizeTest,
                         ::testing::Values(SizeCase{1, true}, SizeCase{0x4000000, true},
                                           SizeCase{0x4000001, false}, SizeCase{0x80000000u, false},
                                           SizeCase{0xFFFFFFFFu, false}));

// Allocates and scribbles over blocks of each size first, so that the heap
// (or the library's cache of freed blocks, for the larger sizes) hands the
// same memory back dirty: a missing zero fill then shows.
TEST_F(PacketAllocTest, BlocksAreZeroFilledIncludingTheSpareBytes) {
  for (uint32_t size : {5u, 64u, 1000u, 4096u, 0x8000u, 0x10000u}) {
    PacketIO* dirty = AllocPacketIO(size);
    ASSERT_NE(dirty, nullptr);
    // Dirties the spare bytes as well as the payload, since both are checked below. Whether the
    // same memory comes back is up to the allocator: if it does not, the test may miss a fault but
    // cannot fail wrongly.
    memset(dirty->firstBlock->Storage(), 0xEE, size + kBlockSpareBytes);
    ReleasePacketIO(dirty);

    PacketIO* p = AllocPacketIO(size);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllZero(p->firstBlock->Storage(), size + kBlockSpareBytes)) << "size " << size;
    ReleasePacketIO(p);
  }
}

// The second argument of Allocate selects the zero fill. Without it the payload's content is
// unspecified, so only the bytes from data + size onwards are checked; code that reads a
// terminating zero behind the payload relies on them.
TEST(BufferBlockTest, UnfilledBlockStillEndsInZeroSpareBytes) {
  for (uint32_t size : {3u, 200u, 5000u}) {
    BufferBlock* dirty = BufferBlock::Allocate(size, true);
    ASSERT_NE(dirty, nullptr);
    memset(dirty->Storage(), 0xEE, size + kBlockSpareBytes);
    BufferBlock::Free(dirty);

    BufferBlock* b = BufferBlock::Allocate(size, false);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->len, size);
    EXPECT_EQ(b->capacity, size);
    EXPECT_EQ(b->data, b->Storage());
    EXPECT_EQ(b->prev, nullptr);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_TRUE(AllZero(b->data + size, kBlockSpareBytes)) << "size " << size;
    BufferBlock::Free(b);
  }
}

// Either allocation of a packet with data may fail; neither leaves anything.
TEST_F(PacketAllocTest, FailedAllocationYieldsNullAndLeaksNothing) {
  // A packet with data takes two allocations, first the record and then its block. When the second
  // fails, the record already made has to be given back, which the live count of 0 shows.
  for (uint32_t nth : {1u, 2u}) {
    FailAllocationForTest(nth);
    EXPECT_EQ(AllocPacketIO(100), nullptr) << "allocation #" << nth;
    EXPECT_EQ(LivePacketCount(), 0);
  }
  // A packet of size zero has no block, so the record is the one allocation that can fail.
  FailAllocationForTest(1);
  EXPECT_EQ(AllocPacketIO(0), nullptr);
  PacketIO* p = AllocPacketIO(100);  // the seam has fired: back to normal
  ASSERT_NE(p, nullptr);
  ReleasePacketIO(p);
}

TEST_F(PacketAllocTest, ViewAndOverlappedMapBackToTheirPacket) {
  PacketIO* p = AllocPacketIO(32);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PacketIO::FromView(&p->packet), p);
  EXPECT_EQ(PacketIO::FromOverlapped(&p->overlapped), p);
  // The OVERLAPPED sits at offset zero, so the pointer that a finished socket call hands back has
  // the same address as the packet. The view lies further inside the record, and FromView has to
  // step back to its start.
  EXPECT_EQ(static_cast<void*>(&p->overlapped), static_cast<void*>(p));
  ReleasePacketIO(PacketIO::FromView(&p->packet));
  EXPECT_EQ(LivePacketCount(), 0);
}

class PacketRefTest : public PacketTest {};

TEST_F(PacketRefTest, LastOfTwoReferencesFrees) {
  PacketIO* p = AllocPacketIO(8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->AddRef(), 2);
  ReleasePacketIO(p);
  EXPECT_EQ(LivePacketCount(), 1);
  // Reading p here is valid only because one reference is left. After the next release the record
  // is gone and only the global count may be looked at.
  EXPECT_EQ(p->refCount, 1);
  ReleasePacketIO(p);
  EXPECT_EQ(LivePacketCount(), 0);
}

TEST_F(PacketRefTest, ReleasingNullDoesNothing) {
  ReleasePacketIO(nullptr);
  EXPECT_EQ(LivePacketCount(), 0);
}

// The host drops its reference on its own thread while another thread drops
// the send reference: exactly one of them frees, every time.
TEST_F(PacketRefTest, ConcurrentReleasesFreeEachPacketOnce) {
  // Every packet has two references and each thread releases each packet once, 4000 releases in
  // all. If the count were not atomic, both threads could take 2 to 1 and leak the packet, or both
  // could see zero and free it twice.
  constexpr int kPackets = 2000;
  std::vector<PacketIO*> packets;
  for (int i = 0; i < kPackets; ++i) {
    PacketIO* p = AllocPacketIO(16);
    ASSERT_NE(p, nullptr);
    p->AddRef();
    packets.push_back(p);
  }
  // Holds both threads back until they exist, so that they walk the list at the same time and meet
  // on the same packets.
  std::atomic<bool> go{false};
  auto releaser = [&] {
    while (!go.load()) std::this_thread::yield();
    for (PacketIO* p : packets) ReleasePacketIO(p);
  };
  std::thread a(releaser), b(releaser);
  go = true;
  a.join();
  b.join();
  EXPECT_EQ(LivePacketCount(), 0);
}

class PrepareForIOTest : public PacketTest {};

TEST_F(PrepareForIOTest, DescribesAtMostSixteenBlocks) {
  PacketIO* acc = AllocPacketIO(0);
  ASSERT_NE(acc, nullptr);
  Bytes stream;
  std::vector<uint32_t> chunks;
  // Block i holds i bytes of value i, so every block has its own length and a descriptor that is
  // skipped or out of order shows. All 17 blocks add up to 153 bytes.
  for (uint32_t i = 1; i <= 17; ++i) {
    chunks.push_back(i);
    stream.insert(stream.end(), i, static_cast<uint8_t>(i));
  }
  AppendChunks(acc, stream, chunks);
  ASSERT_EQ(acc->blockCount, 17);
  acc->PrepareForIO();
  ASSERT_EQ(acc->bufCount, 16u);
  std::vector<const BufferBlock*> blocks = ChainBlocks(acc);
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(acc->bufs[i].len, blocks[i]->len);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(acc->bufs[i].buf), blocks[i]->data);
  }
  // PrepareForIO sets totalLen to what the descriptors cover, so it drops from 153 to 136, while
  // blockCount stays at 17 because the last block remains in the chain.
  EXPECT_EQ(acc->totalLen, 16u * 17u / 2u);  // 1 + 2 + ... + 16; block 17 is not described
  EXPECT_EQ(acc->blockCount, 17);
  ReleasePacketIO(acc);
}

// A receive packet: its one block is the one descriptor; a second call
// starts the list afresh.
TEST_F(PrepareForIOTest, SingleBlockIsTheOnlyDescriptor) {
  PacketIO* p = AllocPacketIO(1500);
  ASSERT_NE(p, nullptr);
  p->PrepareForIO();
  p->PrepareForIO();
  // If the second call added to the first one's list, bufCount would be 2 and totalLen 3000.
  ASSERT_EQ(p->bufCount, 1u);
  EXPECT_EQ(p->bufs[0].len, 1500u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(p->bufs[0].buf), p->firstBlock->data);
  EXPECT_EQ(p->totalLen, 1500u);
  ReleasePacketIO(p);
}

// A constant tick lets the tests compare recvTick exactly instead of against a moving clock.
uint32_t FixedTick() { return 0xC0FFEE; }

class PrepareForRecvTest : public PacketTest {
 protected:
  void SetUp() override {
    PacketTest::SetUp();
    SetTickSourceForTest(&FixedTick);
  }
  // Takes the override out before the base teardown, in reverse order of SetUp, so that the fixed
  // tick does not carry over into other tests.
  void TearDown() override {
    SetTickSourceForTest(nullptr);
    PacketTest::TearDown();
  }
};

// A chain to build, given by its block lengths, and how much of its front is gone before the
// merge.
struct MergeCase {
  const char* name;
  std::vector<uint32_t> chunks;
  uint32_t consumedFront;  // bytes already consumed off the first block
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class PrepareForRecvMergeTest : public PrepareForRecvTest, public ::testing::WithParamInterface<MergeCase> {};

// The bytes count up from 0x41, so any lost, repeated or swapped piece changes the result. In
// FrontPartlyConsumed, blocks of 3, 4 and 5 bytes lose 2 at the front and hold 1, 4 and 5; the
// merged block must hold the 10 bytes from 0x43 on.
TEST_P(PrepareForRecvMergeTest, MergesHeldBytesIntoOneBlock) {
  const MergeCase& c = GetParam();
  PacketIO* p = AllocPacketIO(0);
  ASSERT_NE(p, nullptr);
  Bytes stream;
  for (uint32_t size : c.chunks)
    for (uint32_t i = 0; i < size; ++i) stream.push_back(static_cast<uint8_t>(0x41 + stream.size()));
  AppendChunks(p, stream, c.chunks);
  // Consuming bytes moves data, len and totalLen together, or the chain's sum no longer matches.
  // consumedFront has to stay below the first chunk's size, since a block in a chain may not be
  // empty.
  p->firstBlock->data += c.consumedFront;
  p->firstBlock->len -= c.consumedFront;
  p->totalLen -= c.consumedFront;
  Bytes expected(stream.begin() + c.consumedFront, stream.end());

  p->PrepareForRecv();
  ASSERT_TRUE(ChainIsSound(p));
  ASSERT_EQ(p->blockCount, 1);
  // The new block is sized by the bytes still held, 10 in the partly consumed case, not by the 12
  // the old blocks were made for.
  EXPECT_EQ(p->firstBlock->capacity, expected.size());
  EXPECT_EQ(ChainBytes(p), expected);
  EXPECT_EQ(p->packet.len, expected.size());
  EXPECT_EQ(p->packet.data, p->firstBlock->data);
  EXPECT_EQ(p->packet.recvTick, FixedTick());
  // Received text is followed by a zero byte even in a merged block.
  EXPECT_TRUE(AllZero(p->firstBlock->data + p->firstBlock->len, kBlockSpareBytes));
  ReleasePacketIO(p);
}

INSTANTIATE_TEST_SUITE_P(Chains, PrepareForRecvMergeTest,
                         ::testing::Values(MergeCase{"ThreeFourFive", {3, 4, 5}, 0},
                                           MergeCase{"FrontPartlyConsumed", {3, 4, 5}, 2},
                                           MergeCase{"TwoBlocks", {1, 1}, 0}),
                         ZelkorTest::CaseName());

TEST_F(PrepareForRecvTest, SingleBlockOnlyFillsTheView) {
  Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  PacketIO* p = PacketWithBytes(bytes.data(), 12);
  ASSERT_NE(p, nullptr);
  BufferBlock* block = p->firstBlock;
  block->data += 2;  // a segment handed over with its data pointer advanced
  block->len -= 2;
  p->totalLen -= 2;
  // Clears the view, so that the values checked below can only come from PrepareForRecv.
  p->packet.len = 0;
  p->packet.data = nullptr;

  p->PrepareForRecv();
  EXPECT_EQ(p->firstBlock, block);
  // The view follows the advanced data pointer, not the start of the storage: 12 bytes less the 2
  // skipped leave 10.
  EXPECT_EQ(p->packet.data, block->Storage() + 2);
  EXPECT_EQ(p->packet.len, 10u);
  EXPECT_EQ(p->packet.recvTick, FixedTick());
  ReleasePacketIO(p);
}

// Without memory for the merged block the chain keeps all 12 bytes in its three blocks, and the
// view shows just the first 3. In this state packet.len is smaller than totalLen, so the view
// alone does not describe the whole packet.
TEST_F(PrepareForRecvTest, FailedMergeKeepsTheChainAndShowsTheFirstBlock) {
  PacketIO* p = AllocPacketIO(0);
  ASSERT_NE(p, nullptr);
  Bytes stream = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  AppendChunks(p, stream, {3, 4, 5});
  std::vector<const BufferBlock*> before = ChainBlocks(p);

  FailAllocationForTest(1);
  p->PrepareForRecv();
  EXPECT_EQ(ChainBlocks(p), before);
  EXPECT_TRUE(ChainIsSound(p));
  EXPECT_EQ(ChainBytes(p), stream);
  EXPECT_EQ(p->packet.data, p->firstBlock->data);
  EXPECT_EQ(p->packet.len, 3u);
  EXPECT_EQ(p->packet.recvTick, FixedTick());
  ReleasePacketIO(p);
}

class AppendTest : public PacketTest {};

// Append moves the blocks over and empties the source before dropping its reference. Were the
// source still pointing at them, its last release would free blocks that the accumulator now owns.
TEST_F(AppendTest, TwoBlockPacketBecomesTheEmptyAccumulatorsChain) {
  PacketIO* other = AllocPacketIO(0);
  ASSERT_NE(other, nullptr);
  Bytes stream = {9, 8, 7, 6, 5, 4, 3};
  AppendChunks(other, stream, {4, 3});
  std::vector<const BufferBlock*> blocks = ChainBlocks(other);
  other->AddRef();  // keep it alive to look at it after Append

  PacketIO* acc = AllocPacketIO(0);
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->Append(other), 0);
  EXPECT_EQ(acc->firstBlock, blocks[0]);
  EXPECT_EQ(acc->lastBlock, blocks[1]);
  EXPECT_TRUE(ChainIsSound(acc));
  EXPECT_EQ(ChainBytes(acc), stream);

  EXPECT_EQ(other->refCount, 1) << "Append releases one reference";
  EXPECT_EQ(other->firstBlock, nullptr);
  EXPECT_EQ(other->lastBlock, nullptr);
  EXPECT_EQ(other->blockCount, 0);
  EXPECT_EQ(other->totalLen, 0u);
  ReleasePacketIO(other);
  ReleasePacketIO(acc);
}

TEST_F(AppendTest, LinksBehindExistingBlocksWithoutCopying) {
  PacketIO* acc = AllocPacketIO(0);
  ASSERT_NE(acc, nullptr);
  Bytes first = {1, 2, 3};
  AppendChunks(acc, first, {1, 2});
  Bytes second = {4, 5, 6, 7};
  PacketIO* other = PacketWithBytes(second.data(), 4);
  ASSERT_NE(other, nullptr);
  // Has to be read before Append: this packet has a single reference, so Append frees its record
  // and other may not be touched afterwards. The block itself lives on in the accumulator.
  BufferBlock* moved = other->firstBlock;

  acc->Append(other);
  EXPECT_EQ(acc->lastBlock, moved);
  EXPECT_EQ(moved->data, moved->Storage());
  EXPECT_TRUE(ChainIsSound(acc));
  EXPECT_EQ(ChainBytes(acc), (Bytes{1, 2, 3, 4, 5, 6, 7}));
  // Just the accumulator is left, as the appended record was freed by the call.
  EXPECT_EQ(LivePacketCount(), 1);
  ReleasePacketIO(acc);
}

// A receive block that ended up holding nothing must not enter the
// accumulator: no block there is ever empty.
TEST_F(AppendTest, DropsEmptyBlocks) {
  PacketIO* acc = AllocPacketIO(0);
  ASSERT_NE(acc, nullptr);
  PacketIO* empty = AllocPacketIO(8);
  ASSERT_NE(empty, nullptr);
  // The block keeps its capacity of 8 but holds no bytes, and totalLen is lowered with it. Append
  // still takes over the packet's reference, so the test releases nothing but acc.
  empty->firstBlock->len = 0;
  empty->totalLen = 0;
  acc->Append(empty);
  EXPECT_EQ(acc->firstBlock, nullptr);
  EXPECT_TRUE(ChainIsSound(acc));
  ReleasePacketIO(acc);
}

}  // namespace
}  // namespace Zelkor
