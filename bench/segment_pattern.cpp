// segment_pattern.cpp - template, patch and check of benchmark segments.
#include "segment_pattern.h"

#include <string.h>

namespace bench {
namespace {

constexpr uint32_t kSeqOffset = 10;
constexpr uint32_t kCheckOffset = 18;

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Position-sensitive sum (two running sums over 64-bit words): catches
// corrupted, lost and reordered words, at a few cycles per word.
uint32_t FillerSum(const uint8_t* p, size_t n) {
  uint64_t a = 1, b = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    a += w;
    b += a;
  }
  for (; i < n; ++i) {
    a += p[i];
    b += a;
  }
  uint64_t h = a ^ (b * 0x9e3779b97f4a7c15ull);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

}  // namespace

uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

SegmentPattern::SegmentPattern(uint32_t size) : size_(size), bytes_(new uint8_t[size]) {
  PutLe32(bytes_.get(), size);
  PutLe32(bytes_.get() + 4, kSegmentUri);
  bytes_[8] = static_cast<uint8_t>(kSegmentResCode);
  bytes_[9] = static_cast<uint8_t>(kSegmentResCode >> 8);
  memset(bytes_.get() + kSeqOffset, 0, kPatternHeader - kSeqOffset);
  uint32_t x = 0x12345678u ^ size;  // xorshift filler: no byte pattern repeats early
  for (uint32_t i = kPatternHeader; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes_[i] = static_cast<uint8_t>(x);
  }
  fillerSum_ = FillerSum(bytes_.get() + kPatternHeader, size - kPatternHeader);
}

uint32_t SegmentPattern::CheckWord(uint64_t seq, uint32_t fillerSum) const {
  uint64_t h = (seq + 0x632be59bd9b4e019ull) * 0xbf58476d1ce4e5b9ull;
  return static_cast<uint32_t>(h ^ (h >> 31)) ^ fillerSum;
}

void SegmentPattern::Write(uint8_t* dst, uint64_t seq) const {
  memcpy(dst, bytes_.get(), size_);
  PutLe64(dst + kSeqOffset, seq);
  PutLe32(dst + kCheckOffset, CheckWord(seq, fillerSum_));
}

bool SegmentPattern::Check(const uint8_t* data, size_t len, uint64_t seq) const {
  if (len != size_ || SegmentLength(data) != size_) return false;
  if (memcmp(data + 4, bytes_.get() + 4, kSeqOffset - 4) != 0) return false;
  if (GetLe64(data + kSeqOffset) != seq) return false;
  uint32_t want = CheckWord(seq, FillerSum(data + kPatternHeader, size_ - kPatternHeader));
  return LoadLe32(data + kCheckOffset) == want;
}

uint64_t SegmentPattern::SeqOf(const uint8_t* data) { return GetLe64(data + kSeqOffset); }

}  // namespace bench
