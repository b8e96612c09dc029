// soak_segment.h - the segments the soak exchanges: a SegmentHeader followed
// by the session's tag, the sequence number, a checksum and a payload that
// both ends can regenerate. Length and payload are functions of the session
// seed and the sequence number, so the receiver verifies every byte without
// keeping a copy of what it sent.
//
// Layout (little-endian): 0 length u32, 4 uri u32, 8 resCode u16,
// 10 tag u32, 14 seq u32, 18 checksum u32 (FNV-1a of every other byte),
// 22.. payload.
#ifndef ZELKOR_SOAK_SOAK_SEGMENT_H
#define ZELKOR_SOAK_SOAK_SEGMENT_H

#include <cstdint>

namespace ZelkorSoak {

constexpr uint32_t kSoakUri = 0x5A4B0001;
// The uri of the last segment of a stream the host closes right after it.
constexpr uint32_t kSoakLastUri = 0x5A4B00FF;
constexpr uint16_t kSoakResCode = 200;
// Bytes before the payload.
constexpr uint32_t kSegmentPrefix = 22;
// The tag of the segments the misbehaving peer's stranger socket sends to
// UDP connections (no session has it: session tags start at 1 and stay far
// below).
constexpr uint32_t kStrangerTag = 0x57A4CE00;

// Length of segment `seq` of a session: mostly small, some of a few
// kilobytes, now and then up to `maxLen` (at least kSegmentPrefix). With
// `minLen` above kSegmentPrefix: evenly spread over minLen..maxLen.
uint32_t SegmentLength(uint64_t seed, uint32_t seq, uint32_t maxLen, uint32_t minLen = 0);

// Writes segment `seq` (SegmentLength bytes) into `out`.
void FillSegment(uint8_t* out, uint32_t len, uint32_t tag, uint64_t seed, uint32_t seq, uint32_t uri = kSoakUri);

// The uri a segment carries.
uint32_t SegmentUri(const uint8_t* data);

enum class SegmentCheck {
  kOk,
  kBadLength,    // the length field or the packet length is not the expected one
  kBadHeader,    // uri or resCode changed
  kWrongTag,     // another session's segment
  kOutOfOrder,   // a sequence number other than the next one
  kBadChecksum,  // the checksum does not match the bytes
  kBadPayload,   // the checksum matches, the payload is not what was sent
};

// Checks a received segment against segment `expectedSeq` of the session
// (whose lengths SegmentLength gives with maxLen and minLen).
SegmentCheck VerifySegment(const uint8_t* data, uint32_t len, uint32_t tag, uint64_t seed,
                           uint32_t expectedSeq, uint32_t maxLen, uint32_t minLen = 0);

const char* SegmentCheckName(SegmentCheck check);

// The tag a segment carries, and whether its checksum matches its bytes
// (what can be known of another session's segment).
bool SegmentIntact(const uint8_t* data, uint32_t len, uint32_t* tag);

// Little-endian helpers shared by the soak's peers.
uint32_t LoadLe32(const uint8_t* p);
void StoreLe32(uint8_t* p, uint32_t v);
void StoreLe16(uint8_t* p, uint16_t v);

// A well-mixed 64-bit value of `x` (one splitmix64 step).
uint64_t Mix64(uint64_t x);

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_SOAK_SEGMENT_H
