// segment_test.cpp - cutting length-prefixed segments off a receive
// accumulator, over block chains of every shape.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "chain_helpers.h"
#include "core/loop_thread.h"
#include "packet/packet_io.h"
#include "packet/segment.h"

namespace Zelkor {
namespace {

using ZelkorTest::AppendBytes;
using ZelkorTest::AppendChunks;
using ZelkorTest::Bytes;
using ZelkorTest::ChainBlocks;
using ZelkorTest::ChainBytes;
using ZelkorTest::ChainIsSound;
using ZelkorTest::LengthField;
using ZelkorTest::MakeSegment;
using ZelkorTest::PacketTest;

// What the accumulator looked like: blocks, their data pointers and lengths.
struct ChainShape {
  std::vector<const BufferBlock*> blocks;
  std::vector<const uint8_t*> data;
  std::vector<uint32_t> lens;
  int blockCount;
  uint32_t totalLen;
  bool operator==(const ChainShape&) const = default;
};

ChainShape ShapeOf(const PacketIO* p) {
  ChainShape s{ChainBlocks(p), {}, {}, p->blockCount, p->totalLen};
  for (const BufferBlock* b : s.blocks) {
    s.data.push_back(b->data);
    s.lens.push_back(b->len);
  }
  return s;
}

// A segment as GetSegment must return it: one block, exactly the segment.
::testing::AssertionResult IsSegmentPacket(const PacketIO* p, const Bytes& expected) {
  if (p == nullptr || p == kBadStream) return ::testing::AssertionFailure() << "no segment packet";
  if (p->refCount != 1) return ::testing::AssertionFailure() << "refCount " << p->refCount;
  if (p->blockCount != 1 || p->firstBlock == nullptr || p->firstBlock != p->lastBlock)
    return ::testing::AssertionFailure() << "not one block";
  if (p->totalLen != expected.size() || p->firstBlock->len != expected.size())
    return ::testing::AssertionFailure() << "length " << p->totalLen << "/" << p->firstBlock->len << ", want "
                                         << expected.size();
  if (p->firstBlock->prev || p->firstBlock->next) return ::testing::AssertionFailure() << "block still linked";
  if (ChainBytes(p) != expected) return ::testing::AssertionFailure() << "bytes differ";
  return ::testing::AssertionSuccess();
}

// The test thread works the accumulator in the loop's place.
class SegmentTest : public PacketTest {
 protected:
  void SetUp() override {
    PacketTest::SetUp();
    acc_ = AllocPacketIO(0);
    ASSERT_NE(acc_, nullptr);
  }
  void TearDown() override {
    ReleasePacketIO(acc_);
    PacketTest::TearDown();
  }
  PacketIO* acc_ = nullptr;
  LoopThreadStandIn asLoop_;
};

// ---- receives as the connection's completions leave them -------------------

constexpr uint32_t kRecvBlock = 0x10000;

// A received piece as the connection's receive completion leaves it.
PacketIO* ReceivedPiece(const uint8_t* bytes, uint32_t size) {
  PacketIO* piece = AllocUnfilledPacketIO(kRecvBlock);
  if (piece) {
    memcpy(piece->firstBlock->data, bytes, size);
    piece->SetReceivedLength(size);
  }
  return piece;
}

// A segment comes back in the block it lay in only when that block held
// exactly it and is not much larger than a small segment.
bool HandedOverInPlace(const BufferBlock* front, size_t length) {
  if (!front || front->len != length) return false;
  return length > kSmallSegmentCopy || front->capacity <= length + kPinSlack;
}

uint64_t CapacityHeld(const PacketIO* acc) {
  uint64_t capacity = 0;
  for (const BufferBlock* b = acc->firstBlock; b; b = b->next) capacity += b->capacity;
  return capacity;
}

// Every block's held bytes are followed by a zero byte.
::testing::AssertionResult EndsWithZero(const PacketIO* packet) {
  for (const BufferBlock* b = packet->firstBlock; b; b = b->next) {
    if (b->data[b->len] != 0) return ::testing::AssertionFailure() << "no zero behind a block's bytes";
  }
  return ::testing::AssertionSuccess();
}

// ---- chunkings of a byte stream, cut all at once ----------------------------

enum class End { kNothing, kBadStream };

struct CutCase {
  std::string name;
  Bytes stream;
  std::vector<uint32_t> chunks;
  std::vector<uint32_t> segments;  // lengths of the segments cut, in order
  End end;                         // what the call after the last segment gives
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) AppendBytes(out, p);
  return out;
}

Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

std::vector<uint32_t> Ones(uint32_t n) { return std::vector<uint32_t>(n, 1); }

std::vector<CutCase> CutCases() {
  const Bytes s10 = MakeSegment(10, 1), s12 = MakeSegment(12, 2), s22 = MakeSegment(22, 3);
  const Bytes s40 = MakeSegment(40, 4), s100 = MakeSegment(100, 5);
  return {
      {"Empty", {}, {}, {}, End::kNothing},
      {"NineBytesSayingNine", LengthField(9, 5), {9}, {}, End::kNothing},
      {"NineBytesSayingFive", LengthField(5, 5), {9}, {}, End::kNothing},
      {"TenInOneBlock", s10, {10}, {10}, End::kNothing},
      {"TwoSegmentsInOneBlock", Concat({s10, s12}), {22}, {10, 12}, End::kNothing},
      {"LengthFieldOverOneOneTwenty", s22, {1, 1, 20}, {22}, End::kNothing},
      {"LengthFieldOverTwoTwo", s22, {2, 2, 18}, {22}, End::kNothing},
      // Lengths whose higher field bytes are not zero: each byte counts.
      {"SecondFieldByteInSecondBlock", MakeSegment(0x20A, 10), {1, 0x209}, {0x20A}, End::kNothing},
      {"ThirdFieldByteInThirdBlock", MakeSegment(0x10010, 11), {1, 1, 0x1000E}, {0x10010}, End::kNothing},
      {"HighFieldByteInThirdBlockMakesItBad", LengthField(0x01000016, 18), {1, 1, 20}, {}, End::kBadStream},
      {"LengthFieldOverThreeOne", s22, {3, 1, 18}, {22}, End::kNothing},
      {"EveryByteItsOwnBlock", Concat({s12, s10}), Ones(22), {12, 10}, End::kNothing},
      {"SegmentOverThreeBlocksWithTrailing", Concat({s40, Prefix(s12, 7)}), {15, 15, 17}, {40}, End::kNothing},
      {"SegmentEndsOnBlockBoundary", Concat({s10, s12}), {5, 5, 12}, {10, 12}, End::kNothing},
      {"SecondLengthFieldStraddles", Concat({s10, s12}), {11, 2, 9}, {10, 12}, End::kNothing},
      {"CopiedSegmentEmptiesTheChain", s10, {5, 5}, {10}, End::kNothing},
      {"NotEnoughBytes", Prefix(s100, 50), {20, 30}, {}, End::kNothing},
      {"OneByteShort", Prefix(s100, 99), {99}, {}, End::kNothing},
      {"GoodThenNotEnough", Concat({s10, Prefix(s100, 60)}), {35, 35}, {10}, End::kNothing},
      {"LengthNine", LengthField(9, 20), {24}, {}, End::kBadStream},
      {"LengthZero", LengthField(0, 20), {4, 20}, {}, End::kBadStream},
      {"LengthJustAboveMax", LengthField(kMaxSegment + 1, 20), {1, 1, 1, 21}, {}, End::kBadStream},
      {"LengthAllOnes", LengthField(0xFFFFFFFFu, 6), {10}, {}, End::kBadStream},
      {"GoodThenBad", Concat({s10, LengthField(3, 10)}), {24}, {10}, End::kBadStream},
      {"GoodThenBadInNextBlock", Concat({s12, LengthField(kMaxSegment + 1, 6)}), {12, 10}, {12}, End::kBadStream},
      {"MaxSegmentInOneBlock", MakeSegment(kMaxSegment, 6), {kMaxSegment}, {kMaxSegment}, End::kNothing},
      {"MaxSegmentOverTwoBlocksThenTen",
       Concat({MakeSegment(kMaxSegment, 7), s10}),
       {kMaxSegment / 2, kMaxSegment / 2 + 10},
       {kMaxSegment, 10},
       End::kNothing},
  };
}

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class SegmentCutTest : public SegmentTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(SegmentCutTest, CutsTheExpectedSegments) {
  const CutCase& c = GetParam();
  AppendChunks(acc_, c.stream, c.chunks);
  ASSERT_TRUE(ChainIsSound(acc_));
  uint32_t offset = 0;
  for (uint32_t length : c.segments) {
    PacketIO* segment = acc_->GetSegment();
    Bytes expected(c.stream.begin() + offset, c.stream.begin() + offset + length);
    EXPECT_TRUE(IsSegmentPacket(segment, expected)) << "segment at offset " << offset;
    ASSERT_TRUE(ChainIsSound(acc_));
    if (segment != kBadStream) ReleasePacketIO(segment);
    offset += length;
  }
  ChainShape before = ShapeOf(acc_);
  PacketIO* last = acc_->GetSegment();
  EXPECT_EQ(last, c.end == End::kBadStream ? kBadStream : nullptr);
  if (last && last != kBadStream) ReleasePacketIO(last);
  // Neither "nothing" nor a bad stream consumes or moves anything.
  EXPECT_EQ(ShapeOf(acc_), before);
  EXPECT_EQ(ChainBytes(acc_), Bytes(c.stream.begin() + offset, c.stream.end()));
}

INSTANTIATE_TEST_SUITE_P(Chunkings, SegmentCutTest, ::testing::ValuesIn(CutCases()),
                         ZelkorTest::CaseName());

// ---- which paths copy and which move ----------------------------------------

TEST_F(SegmentTest, SegmentAloneInOneBlockIsMovedWithoutCopy) {
  AppendChunks(acc_, MakeSegment(10, 9), {10});
  const BufferBlock* block = acc_->firstBlock;
  PacketIO* segment = acc_->GetSegment();
  ASSERT_TRUE(IsSegmentPacket(segment, MakeSegment(10, 9)));
  EXPECT_EQ(segment->firstBlock, block);
  EXPECT_EQ(acc_->firstBlock, nullptr);
  EXPECT_EQ(acc_->lastBlock, nullptr);
  EXPECT_EQ(acc_->blockCount, 0);
  EXPECT_EQ(acc_->totalLen, 0u);
  ReleasePacketIO(segment);
}

TEST_F(SegmentTest, TwoSegmentsInOneReceiveCopyTheFirstAndMoveTheSecond) {
  Bytes s10 = MakeSegment(10, 1), s12 = MakeSegment(12, 2);
  AppendChunks(acc_, Concat({s10, s12}), {22});
  BufferBlock* block = acc_->firstBlock;

  PacketIO* first = acc_->GetSegment();
  ASSERT_TRUE(IsSegmentPacket(first, s10));
  EXPECT_NE(first->firstBlock, block);
  EXPECT_EQ(first->firstBlock->capacity, 10u);
  EXPECT_EQ(acc_->firstBlock, block);
  EXPECT_EQ(block->data, block->Storage() + 10);
  EXPECT_EQ(block->len, 12u);
  EXPECT_EQ(acc_->totalLen, 12u);

  PacketIO* second = acc_->GetSegment();
  ASSERT_TRUE(IsSegmentPacket(second, s12));
  EXPECT_EQ(second->firstBlock, block) << "the rest of the block is handed over";
  EXPECT_EQ(second->firstBlock->data, block->Storage() + 10);
  EXPECT_EQ(acc_->firstBlock, nullptr);
  EXPECT_EQ(acc_->GetSegment(), nullptr);
  ReleasePacketIO(first);
  ReleasePacketIO(second);
}

TEST_F(SegmentTest, SegmentOverThreeBlocksIsCopiedOnceAndLeavesTheTailInPlace) {
  Bytes s40 = MakeSegment(40, 4);
  Bytes stream = Concat({s40, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5}});
  AppendChunks(acc_, stream, {15, 15, 15});
  BufferBlock* tail = acc_->lastBlock;

  PacketIO* segment = acc_->GetSegment();
  ASSERT_TRUE(IsSegmentPacket(segment, s40));
  EXPECT_EQ(segment->firstBlock->capacity, 40u) << "a block of the segment's exact size";
  ASSERT_EQ(acc_->blockCount, 1);
  EXPECT_EQ(acc_->firstBlock, tail);
  EXPECT_EQ(tail->data, tail->Storage() + 10);
  EXPECT_EQ(ChainBytes(acc_), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
  EXPECT_TRUE(ChainIsSound(acc_));
  ReleasePacketIO(segment);
}

// The first block holds the segment's last bytes exactly: it is freed, and
// the next block becomes the front untouched (no empty block stays behind).
TEST_F(SegmentTest, BlockConsumedExactlyIsFreedAndTheNextIsUntouched) {
  Bytes s10 = MakeSegment(10, 1), s12 = MakeSegment(12, 2);
  AppendChunks(acc_, Concat({s10, s12}), {4, 6, 12});
  BufferBlock* next = acc_->lastBlock;

  PacketIO* first = acc_->GetSegment();
  ASSERT_TRUE(IsSegmentPacket(first, s10));
  ASSERT_TRUE(ChainIsSound(acc_));
  EXPECT_EQ(acc_->firstBlock, next);
  EXPECT_EQ(next->data, next->Storage());
  EXPECT_EQ(next->prev, nullptr);

  PacketIO* second = acc_->GetSegment();
  ASSERT_TRUE(IsSegmentPacket(second, s12));
  EXPECT_EQ(second->firstBlock, next);
  ReleasePacketIO(first);
  ReleasePacketIO(second);
}

// ---- memory running out -----------------------------------------------------

struct AllocFailCase {
  const char* name;
  std::vector<uint32_t> chunks;  // of one 30-byte segment and `trailing` bytes
  uint32_t trailing;             // bytes of a following segment
  uint32_t failingAllocation;    // 1 = the packet record, 2 = its block
};

void PrintTo(const AllocFailCase& c, std::ostream* os) { *os << c.name; }

class SegmentAllocFailTest : public SegmentTest, public ::testing::WithParamInterface<AllocFailCase> {};

TEST_P(SegmentAllocFailTest, ReportsBadStreamAndKeepsTheStream) {
  const AllocFailCase& c = GetParam();
  Bytes s30 = MakeSegment(30, 8);
  AppendChunks(acc_, Concat({s30, Prefix(MakeSegment(40, 9), c.trailing)}), c.chunks);
  ChainShape before = ShapeOf(acc_);
  long live = LivePacketCount();

  FailAllocationForTest(c.failingAllocation);
  EXPECT_EQ(acc_->GetSegment(), kBadStream);
  EXPECT_EQ(ShapeOf(acc_), before);
  EXPECT_EQ(LivePacketCount(), live);

  PacketIO* segment = acc_->GetSegment();  // memory is back: the same segment
  EXPECT_TRUE(IsSegmentPacket(segment, s30));
  if (segment != kBadStream) ReleasePacketIO(segment);
}

INSTANTIATE_TEST_SUITE_P(Paths, SegmentAllocFailTest,
                         ::testing::Values(AllocFailCase{"MoveRecord", {30}, 0, 1},
                                           AllocFailCase{"CopyRecord", {1, 2, 27}, 0, 1},
                                           AllocFailCase{"CopyBlock", {1, 2, 27}, 0, 2},
                                           AllocFailCase{"CopyFrontOfABlock", {35}, 5, 2},
                                           AllocFailCase{"CopyIntoATail", {20, 15}, 5, 2}),
                         ZelkorTest::CaseName());

// ---- random streams against a model ------------------------------------------

// A plain cutter over one contiguous buffer, written without any of the
// chain's cases: the reference for what GetSegment must yield.
class ModelCutter {
 public:
  enum Result { kNothing, kSegment, kBad };

  void Feed(const uint8_t* bytes, size_t n) { buffer_.insert(buffer_.end(), bytes, bytes + n); }

  Result Next(Bytes* segment) {
    if (buffer_.size() < 10) return kNothing;
    uint32_t length = buffer_[0] | buffer_[1] << 8 | buffer_[2] << 16 | static_cast<uint32_t>(buffer_[3]) << 24;
    if (length < 10 || length > 0x800000) return kBad;
    if (buffer_.size() < length) return kNothing;
    segment->assign(buffer_.begin(), buffer_.begin() + length);
    buffer_.erase(buffer_.begin(), buffer_.begin() + length);
    return kSegment;
  }

  const Bytes& Held() const { return buffer_; }

 private:
  Bytes buffer_;
};

uint32_t Pick(std::mt19937& rng, uint32_t lo, uint32_t hi) {
  return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
}

// Receives of one round are tiny, small or large; segments scale with them,
// so that the checks after every call (which walk the chain) stay cheap. The
// last style has segments that lack more than a receive's worth for many
// receives.
struct RoundStyle {
  uint32_t maxChunk;
  uint32_t maxSegment;
};

RoundStyle RandomStyle(std::mt19937& rng) {
  static const RoundStyle kStyles[] = {{3, 400}, {60, 4000}, {6000, 60000}, {3000, 400000}};
  return kStyles[Pick(rng, 0, 3)];
}

// A stream of valid segments, perhaps ending in a partial one or in a bad
// length field.
Bytes RandomStream(std::mt19937& rng, const RoundStyle& style) {
  Bytes stream;
  uint32_t count = Pick(rng, 1, 25);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t roll = Pick(rng, 0, 99);
    uint32_t length = roll < 70 ? Pick(rng, 10, 64) : roll < 95 ? Pick(rng, 65, style.maxSegment / 4)
                                                                : Pick(rng, 10, style.maxSegment);
    AppendBytes(stream, MakeSegment(length, static_cast<uint8_t>(rng())));
  }
  uint32_t tail = Pick(rng, 0, 9);
  if (tail < 2) {
    uint32_t bad = Pick(rng, 0, 1) ? Pick(rng, 0, 9) : Pick(rng, kMaxSegment + 1, 0xFFFFFFFFu);
    AppendBytes(stream, LengthField(bad, Pick(rng, 0, 20)));
  } else if (tail < 5) {
    Bytes partial = MakeSegment(Pick(rng, 10, style.maxSegment), 0x5A);
    AppendBytes(stream, Prefix(partial, Pick(rng, 1, static_cast<uint32_t>(partial.size()) - 1)));
  }
  return stream;
}

std::vector<uint32_t> RandomChunking(std::mt19937& rng, size_t total, const RoundStyle& style) {
  std::vector<uint32_t> chunks;
  for (size_t left = total; left > 0;) {
    uint32_t size = std::min<uint32_t>(Pick(rng, 1, style.maxChunk), static_cast<uint32_t>(left));
    chunks.push_back(size);
    left -= size;
  }
  return chunks;
}

// How receives reach the accumulator: as blocks of their own size through
// plain Append, or as the connection hands them over: each in a receive
// block of 64 KiB, through AppendReceived, with CompactRest after a cut.
enum class Feed { kPlainAppend, kAsConnection };

// Delivers the stream receive by receive, cutting after each as the
// connection does, and compares every call with the model.
void CheckAgainstModel(PacketIO* acc, const Bytes& stream, const std::vector<uint32_t>& chunks,
                       Feed feed = Feed::kPlainAppend) {
  ModelCutter model;
  size_t at = 0;
  for (uint32_t size : chunks) {
    if (feed == Feed::kPlainAppend) {
      PacketIO* piece = AllocPacketIO(size);
      ASSERT_NE(piece, nullptr);
      memcpy(piece->firstBlock->data, stream.data() + at, size);
      acc->Append(piece);
    } else {
      PacketIO* piece = ReceivedPiece(stream.data() + at, size);
      ASSERT_NE(piece, nullptr);
      acc->AppendReceived(piece);
    }
    model.Feed(stream.data() + at, size);
    at += size;
    ASSERT_TRUE(ChainIsSound(acc)) << "after append at " << at;
    for (bool cut = false;; cut = true) {
      Bytes want;
      ModelCutter::Result expected = model.Next(&want);
      bool inPlace = HandedOverInPlace(acc->firstBlock, want.size());
      const BufferBlock* front = acc->firstBlock;
      PacketIO* got = acc->GetSegment();
      ASSERT_TRUE(ChainIsSound(acc)) << "after a cut at " << at;
      if (expected == ModelCutter::kNothing) {
        ASSERT_EQ(got, nullptr) << "at " << at;
        if (cut && feed == Feed::kAsConnection) acc->CompactRest();
        break;
      }
      if (expected == ModelCutter::kBad) {
        ASSERT_EQ(got, kBadStream) << "at " << at;
        ASSERT_EQ(ChainBytes(acc), model.Held());
        return;  // the connection takes no more receives
      }
      ASSERT_TRUE(IsSegmentPacket(got, want)) << "at " << at;
      EXPECT_TRUE(EndsWithZero(got)) << "at " << at;
      if (inPlace) {
        EXPECT_EQ(got->firstBlock, front) << "a segment alone in its block must not be copied";
      } else {
        EXPECT_EQ(got->firstBlock->capacity, want.size());
      }
      ReleasePacketIO(got);
    }
    ASSERT_TRUE(ChainIsSound(acc)) << "after compacting at " << at;
    ASSERT_EQ(ChainBytes(acc), model.Held());
    if (feed == Feed::kAsConnection) {
      ASSERT_LE(CapacityHeld(acc), acc->totalLen + kGatherAhead) << "at " << at;
      ASSERT_TRUE(EndsWithZero(acc)) << "at " << at;
    }
  }
}

class SegmentModelTest : public SegmentTest, public ::testing::WithParamInterface<Feed> {};

TEST_P(SegmentModelTest, RandomStreamsUnderRandomChunkingsMatchTheModel) {
  constexpr int kRounds = 500;
  for (int round = 0; round < kRounds; ++round) {
    std::mt19937 rng(0x5E6 + round);
    RoundStyle style = RandomStyle(rng);
    Bytes stream = RandomStream(rng, style);
    std::vector<uint32_t> chunks = RandomChunking(rng, stream.size(), style);
    PacketIO* acc = AllocPacketIO(0);
    ASSERT_NE(acc, nullptr);
    SCOPED_TRACE("round " + std::to_string(round));
    CheckAgainstModel(acc, stream, chunks, GetParam());
    ReleasePacketIO(acc);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Feeds, SegmentModelTest, ::testing::Values(Feed::kPlainAppend, Feed::kAsConnection),
                         [](const ::testing::TestParamInfo<Feed>& feed) {
                           return std::string(feed.param == Feed::kPlainAppend ? "PlainAppend" : "AsConnection");
                         });

// ---- what the accumulator holds between receives -----------------------------

// Fed as the connection feeds it: AppendReceived of each receive, the cuts,
// CompactRest after a cut. CheckAgainstModel checks every segment, the bytes
// held after every receive, and that the blocks held add up to at most those
// bytes plus kGatherAhead.
struct StoreCase {
  std::string name;
  Bytes stream;
  std::vector<uint32_t> chunks;
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint32_t> Pieces(uint32_t total, uint32_t piece) {
  std::vector<uint32_t> out(total / piece, piece);
  if (total % piece) out.push_back(total % piece);
  return out;
}

std::vector<uint32_t> Then(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<StoreCase> StoreCases() {
  const Bytes s10 = MakeSegment(10, 1), s20 = MakeSegment(20, 2), s40 = MakeSegment(40, 3);
  const Bytes ahead = MakeSegment(kGatherAhead + 10, 4);      // its own block after 10 bytes
  const Bytes beyond = MakeSegment(kGatherAhead + 11, 5);     // packed blocks after 10 bytes
  const Bytes long200k = MakeSegment(200000, 6), long300k = MakeSegment(300000, 7);
  return {
      {"FieldSplitOneThree", s40, {1, 3, 36}},
      {"FieldSplitTwoTwo", s40, {2, 2, 36}},
      {"FieldSplitThreeOne", s40, {3, 1, 36}},
      {"FieldByteByByte", s40, Then({1, 1, 1, 1}, Ones(36))},
      {"HeaderThenBodyByteByByte", s40, Then({10}, Ones(30))},
      {"NextFieldSplitBehindASegment", Concat({s10, s40}), {11, 2, 37}},
      {"NextFieldOneByteBehindASegment", Concat({s10, s40}), {11, 39}},
      {"SegmentsStraddlingEveryReceive", Concat({s20, s40, s20, s40, s10}), Ones(130)},
      {"BadFieldSplitOneThree", LengthField(9, 6), {1, 3, 6}},
      {"BadFieldByteByByte", LengthField(kMaxSegment + 1, 6), Ones(10)},
      {"GatherAheadExactlyLeft", ahead, {10, kGatherAhead}},
      {"OneMoreThanGatherAheadLeft", beyond, {10, 1, kGatherAhead}},
      {"LongSegmentByteByByteAtFirst", long200k, Then(Ones(3000), Pieces(197000, 60000))},
      {"LongSegmentInEthernetPieces", Concat({long200k, s20}), Pieces(200020, 1448)},
      {"LongSegmentInFullReceives", Concat({long300k, s10}), Pieces(300010, kRecvBlock)},
      {"LongSegmentInUnevenReceives", Concat({long300k, s10}), Then({7, 40000, 65536, 3}, Pieces(194464, 50000))},
      {"LongThenShortInOneReceive", Concat({long200k, s20, Prefix(s40, 30)}), Then(Pieces(180000, 60000), {20050})},
  };
}

class SegmentStoreTest : public SegmentTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(SegmentStoreTest, CutsTheStreamAndHoldsNoMoreThanItsBytesAndOneReceive) {
  const StoreCase& c = GetParam();
  CheckAgainstModel(acc_, c.stream, c.chunks, Feed::kAsConnection);
}

INSTANTIATE_TEST_SUITE_P(Receives, SegmentStoreTest, ::testing::ValuesIn(StoreCases()),
                         ZelkorTest::CaseName());

// Feeds `bytes` as one receive, as the connection does; `failingAllocation`
// arms the allocation fault for the store.
void Receive(PacketIO* acc, const Bytes& bytes, uint32_t failingAllocation = 0) {
  PacketIO* piece = ReceivedPiece(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_NE(piece, nullptr);
  FailAllocationForTest(failingAllocation);
  acc->AppendReceived(piece);
  FailAllocationForTest(0);
}

Bytes Slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

TEST_F(SegmentTest, SegmentGatheredOverReceivesIsHandedOverInTheBlockItWasGatheredIn) {
  Bytes s30k = MakeSegment(30000, 8), s12 = MakeSegment(12, 9);
  Receive(acc_, Slice(s30k, 0, 1000));
  ASSERT_EQ(acc_->blockCount, 1);
  const BufferBlock* gathered = acc_->firstBlock;
  EXPECT_EQ(gathered->capacity, 30000u) << "a block of the segment's size once its length is known";
  Receive(acc_, Slice(s30k, 1000, 20000));
  EXPECT_EQ(acc_->firstBlock, gathered);
  EXPECT_EQ(acc_->blockCount, 1) << "the receive's bytes are copied in";
  Receive(acc_, Concat({Slice(s30k, 21000, 9000), s12}));
  PacketIO* segment = acc_->GetSegment();
  ASSERT_TRUE(IsSegmentPacket(segment, s30k));
  EXPECT_EQ(segment->firstBlock, gathered) << "handed over without another copy";
  PacketIO* next = acc_->GetSegment();
  EXPECT_TRUE(IsSegmentPacket(next, s12));
  EXPECT_EQ(acc_->GetSegment(), nullptr);
  ReleasePacketIO(segment);
  if (next != kBadStream) ReleasePacketIO(next);
}

// Whether a segment that is exactly the bytes of its block comes back in that
// block, by its size and the block's.
struct HandOverCase {
  const char* name;
  uint32_t length;
  uint32_t capacity;
  bool inPlace;
};

void PrintTo(const HandOverCase& c, std::ostream* os) { *os << c.name; }

class SegmentHandOverTest : public SegmentTest, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(SegmentHandOverTest, SmallSegmentsLeaveBlocksMuchLargerThanThem) {
  const HandOverCase& c = GetParam();
  Bytes segment = MakeSegment(c.length, 3);
  PacketIO* piece = AllocUnfilledPacketIO(c.capacity);
  ASSERT_NE(piece, nullptr);
  memcpy(piece->firstBlock->data, segment.data(), c.length);
  piece->SetReceivedLength(c.length);
  const BufferBlock* block = piece->firstBlock;
  acc_->AppendReceived(piece);
  int64_t before = LiveBlockBytes();
  PacketIO* got = acc_->GetSegment();
  ASSERT_TRUE(IsSegmentPacket(got, segment));
  EXPECT_TRUE(EndsWithZero(got));
  if (c.inPlace) {
    EXPECT_EQ(got->firstBlock, block);
  } else {
    EXPECT_EQ(got->firstBlock->capacity, c.length);
    EXPECT_LT(LiveBlockBytes(), before) << "the larger block is freed";
  }
  EXPECT_EQ(acc_->firstBlock, nullptr);
  ReleasePacketIO(got);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SegmentHandOverTest,
                         ::testing::Values(HandOverCase{"TwentyInAReceiveBlock", 20, kRecvBlock, false},
                                           HandOverCase{"TwentyInSlackMore", 20, 20 + kPinSlack, true},
                                           HandOverCase{"TwentyInOneMoreThanSlack", 20, 21 + kPinSlack, false},
                                           HandOverCase{"LargestCopiedInAReceiveBlock", kSmallSegmentCopy,
                                                        kRecvBlock, false},
                                           HandOverCase{"OneMoreInAReceiveBlock", kSmallSegmentCopy + 1, kRecvBlock,
                                                        true}),
                         ZelkorTest::CaseName());

// A receive that comes in several blocks (a filter may hand one up so) is
// packed like single ones: the blocks emptied into the ones before are freed.
TEST_F(SegmentTest, ReceiveInSeveralBlocksIsPackedIntoTheBlocksBefore) {
  Bytes s200k = MakeSegment(200000, 4);
  Receive(acc_, Slice(s200k, 0, 1000));
  PacketIO* several = AllocPacketIO(0);
  ASSERT_NE(several, nullptr);
  uint32_t at = 1000;
  for (uint32_t size : {10u, 20u, 30u}) {
    several->Append(ReceivedPiece(s200k.data() + at, size));
    at += size;
  }
  acc_->AppendReceived(several);
  ASSERT_TRUE(ChainIsSound(acc_));
  EXPECT_EQ(acc_->blockCount, 1);
  EXPECT_EQ(ChainBytes(acc_), Slice(s200k, 0, at));
  EXPECT_LE(CapacityHeld(acc_), acc_->totalLen + kGatherAhead);
}

// Without memory for the block that would store them, the bytes stay as
// they came; the next receive stores them.
TEST_F(SegmentTest, StoreWithoutMemoryKeepsTheBytesForTheNext) {
  Bytes s30 = MakeSegment(30, 5);
  Receive(acc_, Slice(s30, 0, 5), 1);
  EXPECT_EQ(ChainBytes(acc_), Slice(s30, 0, 5));
  EXPECT_EQ(acc_->firstBlock->capacity, kRecvBlock) << "still the receive block";
  Receive(acc_, Slice(s30, 5, 5));
  EXPECT_EQ(acc_->firstBlock->capacity, 30u);
  Receive(acc_, Slice(s30, 10, 20));
  PacketIO* segment = acc_->GetSegment();
  EXPECT_TRUE(IsSegmentPacket(segment, s30));
  if (segment != kBadStream) ReleasePacketIO(segment);
}

}  // namespace
}  // namespace Zelkor
