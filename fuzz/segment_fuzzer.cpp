// segment_fuzzer.cpp - delivers a byte stream to a receive accumulator in the
// receives an input describes, cuts segments after every receive as the
// connection does, and checks each call against a plain model of the framing.
//
// Input: byte 0 holds the number of chunk codes (low 5 bits) and a fault
// period (high 3 bits); the chunk codes follow, one byte each; the rest is the
// stream. The codes give the receive sizes, in turn, until the stream is
// delivered: a code below 0xF0 means code + 1 bytes, above it (code - 0xEF) *
// 512 bytes; no code means one receive of the whole stream. Receives come as
// the connection hands them over (AppendReceived, the cuts, CompactRest after
// a cut): the even ones in blocks larger than they are, as receive blocks
// are, the odd ones in blocks of their own size. After each, the accumulator's blocks must hold at most
// its bytes plus 64 KiB. With a fault period p, every p-th cut that the model
// says yields a segment is made with one allocation failing (the packet
// record, or its block), which must yield the bad-stream marker and leave the
// stream as it was; and every p-th receive is stored with its allocation
// failing, which must leave the bytes as they were.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/loop_thread.h"
#include "packet/buffer_block.h"
#include "packet/packet_io.h"
#include "packet/segment.h"

namespace {

using Zelkor::BufferBlock;
using Zelkor::PacketIO;

#define FUZZ_CHECK(cond)                                                   \
  do {                                                                     \
    if (!(cond)) {                                                         \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                             \
    }                                                                      \
  } while (0)

// The framing written out over one contiguous buffer.
class Model {
 public:
  enum Result { kNothing, kSegment, kBad };

  void Feed(const uint8_t* bytes, size_t n) { buf_.insert(buf_.end(), bytes, bytes + n); }

  // What the next cut gives; a segment is returned in *segment but stays
  // held until Consume.
  Result Peek(std::vector<uint8_t>* segment) const {
    size_t held = buf_.size() - head_;
    if (held < 10) return kNothing;
    const uint8_t* p = buf_.data() + head_;
    uint32_t length = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                      static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    if (length < 10 || length > 0x800000) return kBad;
    if (held < length) return kNothing;
    segment->assign(p, p + length);
    return kSegment;
  }

  void Consume(size_t n) { head_ += n; }
  const uint8_t* Held() const { return buf_.data() + head_; }
  size_t HeldSize() const { return buf_.size() - head_; }

 private:
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
};

// Block count, total length and no empty block, by walking the chain.
void CheckChain(const PacketIO* acc) {
  int count = 0;
  uint64_t total = 0;
  const BufferBlock* prev = nullptr;
  for (const BufferBlock* b = acc->firstBlock; b; prev = b, b = b->next) {
    FUZZ_CHECK(b->len != 0);
    FUZZ_CHECK(b->prev == prev);
    ++count;
    total += b->len;
  }
  FUZZ_CHECK(acc->lastBlock == prev);
  FUZZ_CHECK(acc->blockCount == count);
  FUZZ_CHECK(acc->totalLen == total);
}

bool ChainHolds(const PacketIO* acc, const uint8_t* bytes, size_t n) {
  size_t at = 0;
  for (const BufferBlock* b = acc->firstBlock; b; b = b->next) {
    if (at + b->len > n || memcmp(b->data, bytes + at, b->len) != 0) return false;
    at += b->len;
  }
  return at == n;
}

uint32_t ChunkSize(uint8_t code) { return code < 0xF0 ? code + 1u : (code - 0xEFu) * 512u; }

// The even receives' blocks: larger than any receive here (at most 8 KiB),
// like the connection's receive blocks, but smaller than their 64 KiB, which
// would slow every run down.
constexpr uint32_t kRecvBlock = 0x2000;

// A segment comes back in the block it lay in only when that block held
// exactly it and is not much larger than a small segment.
bool HandedOverInPlace(const BufferBlock* front, size_t length) {
  if (!front || front->len != length) return false;
  return length > Zelkor::kSmallSegmentCopy || front->capacity <= length + Zelkor::kPinSlack;
}

// Capacities within the bound, and a zero byte behind every block's bytes.
void CheckStorage(const PacketIO* acc) {
  uint64_t capacity = 0;
  for (const BufferBlock* b = acc->firstBlock; b; b = b->next) {
    capacity += b->capacity;
    FUZZ_CHECK(b->data[b->len] == 0);
  }
  FUZZ_CHECK(capacity <= acc->totalLen + static_cast<uint64_t>(Zelkor::kGatherAhead));
}

class Run {
 public:
  explicit Run(uint32_t faultPeriod) : faultPeriod_(faultPeriod) {
    acc_ = Zelkor::AllocPacketIO(0);
    FUZZ_CHECK(acc_ != nullptr);
  }
  ~Run() { Zelkor::ReleasePacketIO(acc_); }

  // One receive: append, then cut until nothing. False once the stream is bad.
  bool Deliver(const uint8_t* bytes, uint32_t size) {
    bool receiveBlock = receives_++ % 2 == 0;
    PacketIO* piece = Zelkor::AllocUnfilledPacketIO(receiveBlock ? kRecvBlock : size);
    FUZZ_CHECK(piece != nullptr);
    memcpy(piece->firstBlock->data, bytes, size);
    piece->SetReceivedLength(size);
    bool storeFault = faultPeriod_ && receives_ % faultPeriod_ == 0;
    if (storeFault) Zelkor::FailAllocationForTest(1);
    FUZZ_CHECK(acc_->AppendReceived(piece) == 0);
    Zelkor::FailAllocationForTest(0);
    model_.Feed(bytes, size);
    CheckChain(acc_);
    bool cut = false;
    for (;;) {
      std::vector<uint8_t> want;
      Model::Result expected = model_.Peek(&want);
      if (expected == Model::kSegment && faultPeriod_ && ++segmentCuts_ % faultPeriod_ == 0) CutWithFault(want);
      bool movable = HandedOverInPlace(acc_->firstBlock, want.size());
      const BufferBlock* front = acc_->firstBlock;
      PacketIO* got = acc_->GetSegment();
      CheckChain(acc_);
      if (expected == Model::kNothing) {
        FUZZ_CHECK(got == nullptr);
        if (cut) {
          if (storeFault) Zelkor::FailAllocationForTest(1);
          acc_->CompactRest();
          Zelkor::FailAllocationForTest(0);
          CheckChain(acc_);
        }
        break;
      }
      if (expected == Model::kBad) {
        FUZZ_CHECK(got == Zelkor::kBadStream);
        CheckHeld();
        return false;
      }
      CheckSegment(got, want, movable ? front : nullptr);
      model_.Consume(want.size());
      Zelkor::ReleasePacketIO(got);
      cut = true;
    }
    // Comparing every byte after every receive would make long runs of tiny
    // receives quadratic; after each cut, after a failed store and at the end
    // is enough to see any byte lost, moved or kept.
    if (cut || storeFault) CheckHeld();
    // A store that could not allocate leaves the bytes as they came; the next
    // one stores them as it should.
    if (!storeFault) CheckStorage(acc_);
    return true;
  }

  // The accumulator holds exactly the bytes the model still holds.
  void CheckHeld() const { FUZZ_CHECK(ChainHolds(acc_, model_.Held(), model_.HeldSize())); }

 private:
  // A cut whose packet cannot be allocated: the marker, and nothing consumed.
  void CutWithFault(const std::vector<uint8_t>& want) {
    bool moves = HandedOverInPlace(acc_->firstBlock, want.size());
    uint32_t nth = moves ? 1 : 1 + segmentCuts_ / faultPeriod_ % 2;
    Zelkor::FailAllocationForTest(nth);
    PacketIO* got = acc_->GetSegment();
    Zelkor::FailAllocationForTest(0);
    FUZZ_CHECK(got == Zelkor::kBadStream);
    CheckChain(acc_);
    CheckHeld();
  }

  // One block holding exactly the segment: the accumulator's own block when it
  // held the segment alone (and is not much larger), otherwise a copy of
  // exactly its size. A zero byte follows it.
  static void CheckSegment(PacketIO* got, const std::vector<uint8_t>& want, const BufferBlock* moved) {
    FUZZ_CHECK(got != nullptr && got != Zelkor::kBadStream);
    FUZZ_CHECK(got->refCount == 1);
    FUZZ_CHECK(got->blockCount == 1 && got->firstBlock && got->firstBlock == got->lastBlock);
    FUZZ_CHECK(got->firstBlock->next == nullptr && got->firstBlock->prev == nullptr);
    FUZZ_CHECK(got->totalLen == want.size() && got->firstBlock->len == want.size());
    FUZZ_CHECK(memcmp(got->firstBlock->data, want.data(), want.size()) == 0);
    FUZZ_CHECK(got->firstBlock->data[want.size()] == 0);
    if (moved) {
      FUZZ_CHECK(got->firstBlock == moved);
    } else {
      FUZZ_CHECK(got->firstBlock->capacity == want.size());
    }
    got->PrepareForRecv();
    FUZZ_CHECK(got->packet.len == want.size() && got->packet.data == got->firstBlock->data);
  }

  PacketIO* acc_;
  Model model_;
  uint32_t faultPeriod_;
  uint32_t segmentCuts_ = 0;
  uint32_t receives_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Zelkor::LoopThreadStandIn asLoop;  // the accumulator is worked here in the loop's place
  uint32_t codeCount = data[0] & 0x1F;
  uint32_t faultPeriod = data[0] >> 5;
  if (size < 1 + codeCount) return 0;
  const uint8_t* codes = data + 1;
  const uint8_t* stream = codes + codeCount;
  size_t streamSize = size - 1 - codeCount;

  long livePackets = Zelkor::LivePacketCount();
  {
    Run run(faultPeriod);
    size_t at = 0;
    for (uint32_t i = 0; at < streamSize; ++i) {
      size_t chunk = codeCount ? ChunkSize(codes[i % codeCount]) : streamSize;
      if (chunk > streamSize - at) chunk = streamSize - at;
      if (!run.Deliver(stream + at, static_cast<uint32_t>(chunk))) break;
      at += chunk;
    }
    run.CheckHeld();
  }
  FUZZ_CHECK(Zelkor::LivePacketCount() == livePackets);
  return 0;
}
