// soak_segment.cpp - building and verifying the soak's segments.
#include "soak_segment.h"

#include <cstring>

namespace ZelkorSoak {
namespace {

constexpr uint32_t kFnvOffset = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;
constexpr uint32_t kChecksumAt = 18;

uint32_t Fnv(uint32_t h, const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

// Checksum of a whole segment, the checksum field left out.
uint32_t Checksum(const uint8_t* seg, uint32_t len) {
  uint32_t h = Fnv(kFnvOffset, seg, kChecksumAt);
  return Fnv(h, seg + kSegmentPrefix, len - kSegmentPrefix);
}

uint64_t PayloadSeed(uint64_t seed, uint32_t seq) { return Mix64(seed ^ (uint64_t{seq} << 32 | 0x9E37u)); }

// Writes the next n payload bytes of the stream `state`. Every call but the
// last of a payload takes a multiple of 8 bytes, so the stream is the same
// however it is cut.
void PayloadChunk(uint64_t* state, uint8_t* out, uint32_t n) {
  uint32_t i = 0;
  while (i + 8 <= n) {
    *state = Mix64(*state);
    std::memcpy(out + i, state, 8);
    i += 8;
  }
  if (i == n) return;
  uint64_t tail = Mix64(*state);
  for (; i < n; ++i, tail >>= 8) out[i] = static_cast<uint8_t>(tail);
}

}  // namespace

uint64_t Mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint32_t SegmentLength(uint64_t seed, uint32_t seq, uint32_t maxLen, uint32_t minLen) {
  if (maxLen < kSegmentPrefix) maxLen = kSegmentPrefix;
  uint64_t r = Mix64(seed * 31 + seq);
  if (minLen > kSegmentPrefix) {
    if (minLen >= maxLen) return maxLen;
    return minLen + static_cast<uint32_t>((r >> 32) % (maxLen - minLen + 1));
  }
  uint32_t pick = static_cast<uint32_t>(r % 100);
  uint32_t span = static_cast<uint32_t>(r >> 32);
  uint32_t cap;
  if (pick < 80) {
    cap = 1024;  // most segments
  } else if (pick < 97) {
    cap = 16384;
  } else {
    cap = maxLen;  // now and then as large as allowed
  }
  if (cap > maxLen) cap = maxLen;
  return kSegmentPrefix + span % (cap - kSegmentPrefix + 1);
}

uint32_t SegmentUri(const uint8_t* data) { return LoadLe32(data + 4); }

void FillSegment(uint8_t* out, uint32_t len, uint32_t tag, uint64_t seed, uint32_t seq, uint32_t uri) {
  StoreLe32(out, len);
  StoreLe32(out + 4, uri);
  StoreLe16(out + 8, kSoakResCode);
  StoreLe32(out + 10, tag);
  StoreLe32(out + 14, seq);
  uint64_t state = PayloadSeed(seed, seq);
  PayloadChunk(&state, out + kSegmentPrefix, len - kSegmentPrefix);
  StoreLe32(out + kChecksumAt, Checksum(out, len));
}

SegmentCheck VerifySegment(const uint8_t* data, uint32_t len, uint32_t tag, uint64_t seed,
                           uint32_t expectedSeq, uint32_t maxLen, uint32_t minLen) {
  if (data == nullptr || len < kSegmentPrefix || LoadLe32(data) != len) return SegmentCheck::kBadLength;
  if (LoadLe32(data + 4) != kSoakUri || (data[8] | data[9] << 8) != kSoakResCode)
    return SegmentCheck::kBadHeader;
  if (LoadLe32(data + 10) != tag) return SegmentCheck::kWrongTag;
  if (LoadLe32(data + 14) != expectedSeq) return SegmentCheck::kOutOfOrder;
  if (LoadLe32(data + kChecksumAt) != Checksum(data, len)) return SegmentCheck::kBadChecksum;
  if (len != SegmentLength(seed, expectedSeq, maxLen, minLen)) return SegmentCheck::kBadLength;
  // Regenerate the payload piece by piece and compare.
  uint8_t expect[4096];
  uint64_t state = PayloadSeed(seed, expectedSeq);
  uint32_t n = len - kSegmentPrefix;
  const uint8_t* got = data + kSegmentPrefix;
  while (n > 0) {
    uint32_t chunk = n > sizeof(expect) ? static_cast<uint32_t>(sizeof(expect)) : n;
    PayloadChunk(&state, expect, chunk);
    if (std::memcmp(expect, got, chunk) != 0) return SegmentCheck::kBadPayload;
    got += chunk;
    n -= chunk;
  }
  return SegmentCheck::kOk;
}

bool SegmentIntact(const uint8_t* data, uint32_t len, uint32_t* tag) {
  if (data == nullptr || len < kSegmentPrefix || LoadLe32(data) != len) return false;
  *tag = LoadLe32(data + 10);
  return LoadLe32(data + kChecksumAt) == Checksum(data, len);
}

const char* SegmentCheckName(SegmentCheck check) {
  switch (check) {
    case SegmentCheck::kOk: return "ok";
    case SegmentCheck::kBadLength: return "bad length";
    case SegmentCheck::kBadHeader: return "bad header";
    case SegmentCheck::kWrongTag: return "another session's segment";
    case SegmentCheck::kOutOfOrder: return "out of order";
    case SegmentCheck::kBadChecksum: return "bad checksum";
    case SegmentCheck::kBadPayload: return "bad payload";
  }
  return "?";
}

}  // namespace ZelkorSoak
